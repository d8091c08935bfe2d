// A TCP relay between the collector and the engine that throws away the answers to the first few inserts.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Passes everything on, except that the answers to the first `lose` inserts
// are thrown away after the engine has sent them, as when a connection
// breaks at the wrong moment. Each connection is relayed on a thread of its
// own, as the collector's writers each keep one.
class answer_cutter {
public:
    answer_cutter(std::uint16_t upstream, int lose);
    ~answer_cutter();
    answer_cutter(const answer_cutter &) = delete;
    answer_cutter &operator=(const answer_cutter &) = delete;

    std::uint16_t port() const { return port_; }
    int lost() const { return lost_; }  // answers thrown away so far

private:
    void run();
    void serve(int c);

    std::uint16_t upstream_;
    int lose_;
    int lfd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> lost_{0};
    std::atomic<int> chosen_{0};  // inserts picked to lose their answer
    std::vector<std::thread> served_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};
