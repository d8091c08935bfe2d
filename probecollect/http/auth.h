// The users the HTTP server lets in: their bcrypt hashes checked off the server's threads, each right password once, and addresses that keep failing made to wait.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr unsigned PC_AUTH_CHECKERS = 2;        // bcrypt checks at once, so the server keeps its cores
constexpr std::size_t PC_AUTH_QUEUE = 256;      // checks waiting at once; past it a client is told to come back
constexpr std::size_t PC_AUTH_KNOWN = 4096;     // right user and password pairs remembered
constexpr std::size_t PC_AUTH_ADDRESSES = 4096; // failing addresses remembered
constexpr unsigned PC_AUTH_FREE_FAILURES = 3;   // failures an address has before it waits
constexpr auto PC_AUTH_DELAY_MIN = std::chrono::milliseconds(250);
constexpr auto PC_AUTH_DELAY_MAX = std::chrono::seconds(30);

enum pc_auth_verdict : int { PC_AUTH_OK, PC_AUTH_BAD, PC_AUTH_BUSY };

class pc_auth {
public:
    pc_auth();
    ~pc_auth();
    pc_auth(const pc_auth &) = delete;
    pc_auth &operator=(const pc_auth &) = delete;

    // The users in force (user: bcrypt hash); what was learnt of the old ones is forgotten.
    void set_users(const std::map<std::string, std::string> &users);
    bool any_users() const;

    struct job;
    // An Authorization header's value. When it can be told at once, true
    // with *v; otherwise false with *later, to be handed to wait() once the
    // request is ready to be told later.
    bool check(const std::string &header, const std::string &address, pc_auth_verdict *v,
               std::unique_ptr<job> *later);
    // Checks *j on the checkers' threads, after a wait when its address keeps
    // failing, and calls done there with the verdict.
    void wait(std::unique_ptr<job> j, std::function<void(pc_auth_verdict)> done);

    std::uint64_t failures() const { return failures_.load(); }

    void start();
    void stop();

    using digest = std::array<unsigned char, 32>;
    struct job {
        std::string user;
        std::string password;
        std::string address;
        digest id;
        std::function<void(pc_auth_verdict)> done;
    };

private:
    struct digest_hash {
        std::size_t operator()(const digest &d) const;
    };
    struct failing {
        unsigned count = 0;
        std::chrono::steady_clock::time_point until;  // no check before this
        std::chrono::steady_clock::time_point last;
    };

    digest id_of(const std::string &user, const std::string &password) const;
    void run();
    void failed(const std::string &address);

    unsigned char key_[32];  // for the digests of pairs, drawn at the start
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, std::string> users_;
    std::unordered_set<digest, digest_hash> known_;
    std::unordered_map<std::string, failing> failing_;
    std::multimap<std::chrono::steady_clock::time_point, job> jobs_;  // by when each may be checked
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> failures_{0};
};

// "Basic BASE64" as user and password; false when it is not that.
bool pc_auth_basic(const std::string &header, std::string *user, std::string *password);
