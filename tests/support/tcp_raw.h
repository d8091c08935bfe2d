// Raw TCP clients of a loopback server for tests: from any address of 127.0.0.0/8, with exact bytes, watching for the server's close.
#pragma once

#include <cstdint>
#include <string>

// A connection to 127.0.0.1:port from the source address src (any of
// 127.0.0.0/8 is this host's). -1 when it cannot be made.
int tcp_connect_from(const char *src, std::uint16_t port);

// Waits up to timeout_ms for the server to end the stream (end of file or
// a reset), reading and dropping what comes before. True when it did.
bool tcp_wait_closed(int fd, int timeout_ms);

// What a server answered to bytes sent on a fresh connection.
struct raw_answer {
    int status = 0;       // of the status line; 0 when none came
    std::string text;     // all that came, head and body
    bool closed = false;  // the server ended the stream within the time
};
// Sends bytes on a new connection from src and reads until the server
// closes it or timeout_ms passes. A server may close before all is sent;
// what it answered is kept.
raw_answer tcp_exchange(std::uint16_t port, const std::string &bytes, int timeout_ms,
                        const char *src = "127.0.0.1");

// Reads what the server answers on fd until it closes the connection or
// timeout_ms passes.
raw_answer tcp_read_answer(int fd, int timeout_ms);

// The value of a header of an answer's head ("" when absent), name matched
// without regard to case.
std::string raw_header(const raw_answer &a, const std::string &name);
// What follows an answer's head ("" when no head came whole).
std::string raw_body(const raw_answer &a);

// Raises this process's soft open-file limit to at least want (and the hard
// one, where allowed). Returns the soft limit in force afterwards.
unsigned long raise_open_files(unsigned long want);

// Descriptors that the process pid holds open (its /proc/PID/fd), only
// its sockets or all. -1 when it cannot be read.
int files_of(int pid, bool sockets_only);
