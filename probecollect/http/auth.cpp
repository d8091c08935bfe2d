// The users the HTTP server lets in: their bcrypt hashes checked off the server's threads, each right password once, and addresses that keep failing made to wait.
#include "http/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <strings.h>

#include <cstring>
#include <stdexcept>

namespace {

using clock_type = std::chrono::steady_clock;

// A bcrypt hash of no password anyone has, checked for an unknown user so
// that a wrong user costs what a wrong password does.
constexpr const char NOBODY[] = "$2y$10$abcdefghijklmnopqrstuuqflPDzB6gcMhKa1rZqKiun2YGL5sa2u";

int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool bcrypt_ok(const std::string &password, const std::string &hash)
{
    auto data = std::make_unique<crypt_data>();
    const char *h = crypt_r(password.c_str(), hash.c_str(), data.get());
    const bool ok = h != nullptr && std::strlen(h) == hash.size() && CRYPTO_memcmp(h, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return ok;
}

} // namespace

bool pc_auth_basic(const std::string &header, std::string *user, std::string *password)
{
    if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
        return false;
    std::size_t i = 6;
    while (i < header.size() && header[i] == ' ')
        i++;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (; i < header.size() && header[i] != '='; i++) {
        const int v = b64_value(header[i]);
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    for (; i < header.size(); i++)
        if (header[i] != '=')
            return false;
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos)
        return false;
    *user = out.substr(0, colon);
    *password = out.substr(colon + 1);
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

std::size_t pc_auth::digest_hash::operator()(const digest &d) const
{
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

pc_auth::pc_auth()
{
    if (RAND_bytes(key_, sizeof key_) != 1)
        throw std::runtime_error("no random bytes for the password cache");
}

pc_auth::~pc_auth()
{
    stop();
    OPENSSL_cleanse(key_, sizeof key_);
}

pc_auth::digest pc_auth::id_of(const std::string &user, const std::string &password) const
{
    // Keyed, so that what is kept in memory says nothing of a password to
    // one who reads it without the key.
    std::string both = user;
    both += '\0';
    both += password;
    digest d{};
    unsigned n = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char *>(both.data()), both.size(), d.data(),
         &n);
    OPENSSL_cleanse(both.data(), both.size());
    return d;
}

void pc_auth::set_users(const std::map<std::string, std::string> &users)
{
    std::lock_guard<std::mutex> l(mu_);
    users_ = users;
    known_.clear();
}

bool pc_auth::any_users() const
{
    std::lock_guard<std::mutex> l(mu_);
    return !users_.empty();
}

bool pc_auth::check(const std::string &header, const std::string &address, pc_auth_verdict *v,
                    std::unique_ptr<job> *later)
{
    auto j = std::make_unique<job>();
    if (!pc_auth_basic(header, &j->user, &j->password)) {
        *v = PC_AUTH_BAD;  // no credentials: not a failed login, just the question
        return true;
    }
    j->id = id_of(j->user, j->password);
    std::lock_guard<std::mutex> l(mu_);
    if (known_.count(j->id) != 0) {
        *v = PC_AUTH_OK;
        return true;
    }
    if (stopping_ || jobs_.size() >= PC_AUTH_QUEUE) {
        *v = PC_AUTH_BUSY;
        return true;
    }
    j->address = address;
    *later = std::move(j);
    return false;
}

void pc_auth::wait(std::unique_ptr<job> j, std::function<void(pc_auth_verdict)> done)
{
    j->done = std::move(done);
    {
        std::lock_guard<std::mutex> l(mu_);
        if (!stopping_) {
            auto when = clock_type::now();
            if (const auto it = failing_.find(j->address); it != failing_.end() && it->second.until > when)
                when = it->second.until;
            jobs_.emplace(when, std::move(*j));
            wake_.notify_one();
            return;
        }
    }
    j->done(PC_AUTH_BUSY);
}

void pc_auth::failed(const std::string &address)
{
    failures_++;
    const auto now = clock_type::now();
    if (failing_.size() >= PC_AUTH_ADDRESSES && failing_.count(address) == 0) {
        // The one that failed longest ago makes room.
        auto oldest = failing_.begin();
        for (auto it = failing_.begin(); it != failing_.end(); ++it)
            if (it->second.last < oldest->second.last)
                oldest = it;
        failing_.erase(oldest);
    }
    failing &f = failing_[address];
    f.count++;
    f.last = now;
    if (f.count > PC_AUTH_FREE_FAILURES) {
        const unsigned doublings = std::min(f.count - PC_AUTH_FREE_FAILURES - 1, 16u);
        auto d = std::chrono::duration_cast<clock_type::duration>(PC_AUTH_DELAY_MIN) * (1u << doublings);
        d = std::min<clock_type::duration>(d, PC_AUTH_DELAY_MAX);
        f.until = now + d;
    }
}

void pc_auth::run()
{
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        if (stopping_)
            return;
        if (jobs_.empty()) {
            wake_.wait(l);
            continue;
        }
        // A copy: the other checker may take that job while this one sleeps.
        const clock_type::time_point first = jobs_.begin()->first;
        if (first > clock_type::now()) {
            wake_.wait_until(l, first);
            continue;
        }
        job j = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        pc_auth_verdict v = PC_AUTH_BAD;
        if (known_.count(j.id) != 0) {
            v = PC_AUTH_OK;  // checked by another request meanwhile
        } else {
            const auto u = users_.find(j.user);
            const std::string hash = u == users_.end() ? NOBODY : u->second;
            const bool real = u != users_.end();
            l.unlock();
            const bool ok = bcrypt_ok(j.password, hash) && real;
            OPENSSL_cleanse(j.password.data(), j.password.size());
            l.lock();
            // The users may have changed during the check: only a pair still
            // of a user with that hash is remembered.
            const auto now_u = users_.find(j.user);
            if (ok && now_u != users_.end() && now_u->second == hash) {
                if (known_.size() >= PC_AUTH_KNOWN)
                    known_.clear();
                known_.insert(j.id);
                failing_.erase(j.address);
                v = PC_AUTH_OK;
            } else {
                failed(j.address);
            }
        }
        l.unlock();
        j.done(v);
        l.lock();
    }
}

void pc_auth::start()
{
    for (unsigned i = 0; i < PC_AUTH_CHECKERS; i++)
        threads_.emplace_back([this] { run(); });
}

void pc_auth::stop()
{
    std::multimap<clock_type::time_point, job> left;
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
        left.swap(jobs_);
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
    // A suspended request is answered, so the daemon can end it.
    for (auto &[when, j] : left)
        j.done(PC_AUTH_BUSY);
}
