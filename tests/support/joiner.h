// A thread of a test that generates load, told to stop and joined however the test ends:
// a failed assertion returns early, and the thread must not outlive what it uses.
#pragma once

#include <atomic>
#include <thread>

struct stop_and_join {
    std::atomic<bool> &stop;
    std::thread &t;
    ~stop_and_join()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
};
