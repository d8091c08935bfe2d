// What a file read again on SIGHUP holds, for threads that read it while another swaps in a new reading.
#pragma once

#include <memory>
#include <mutex>

// get() hands out a reference that stays valid however long the reader keeps
// it; it is never null, an empty T standing for nothing read.
template <typename T>
class rp_slot {
public:
    using ref = std::shared_ptr<const T>;

    rp_slot() : cur_(std::make_shared<const T>()) {}
    ref get() const
    {
        const std::lock_guard<std::mutex> lock(mu_);
        return cur_;
    }
    void set(ref v)
    {
        if (!v)
            v = std::make_shared<const T>();
        const std::lock_guard<std::mutex> lock(mu_);
        cur_.swap(v);
    }

private:
    mutable std::mutex mu_;
    ref cur_;
};
