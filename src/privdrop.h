// Giving up every privilege once the capture is open (Linux credentials and capabilities).
#pragma once

// Account the probe runs as after the live open when started as root.
extern const char *kep_user;

// Sets the user identity to the real one; when that is root, switches group
// and user to account (supplementary groups cleared). Then clears every
// capability set and forbids gaining privileges through exec. Any failure,
// an unknown or privileged account included, is fatal.
void priv_drop(const char *account);
