// The HTTP server's pool of answers that wait on something slow: threads, a bounded queue, one delivery per answer by its time, and what a stop delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Holds every make that waits on it until opened.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return open; });
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
};

// What one job was delivered, and when.
struct outcome {
    std::atomic<int> deliveries{0};
    std::atomic<int> status{0};
    std::atomic<double> after{0};  // seconds from submit
};

pc_http_job job_of(outcome &o, clock_type::time_point t0, gate *g, int status)
{
    pc_http_job t;
    t.make = [g, status](pc_http_clock::time_point) {
        if (g != nullptr)
            g->wait();
        pc_http_reply r;
        r.status = status;
        return r;
    };
    t.deliver = [&o, t0](pc_http_reply &&r) {
        o.status = r.status;
        o.after = std::chrono::duration<double>(clock_type::now() - t0).count();
        o.deliveries++;
    };
    t.late = pc_http_error(503, "late");
    return t;
}

bool wait_delivered(const std::vector<outcome> &all, int timeout_ms)
{
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool done = true;
        for (const outcome &o : all)
            done = done && o.deliveries.load() > 0;
        if (done)
            return true;
        if (clock_type::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

constexpr auto LIMIT = std::chrono::milliseconds(400);

// Opens the gate when it goes, so that a test that fails early leaves no thread waiting on it.
struct opener {
    gate &g;
    ~opener() { g.release(); }
};

TEST(HttpPool, TakesItsThreadsAndQueueRefusesMoreAndAnswersThoseNotMadeInTimeOnce)
{
    gate g;
    pc_http_pool pool(2, 3, LIMIT);
    const opener open_at_end{g};
    pool.start();
    const auto t0 = clock_type::now();
    std::vector<outcome> taken(5), refused(2);
    for (outcome &o : taken)
        EXPECT_TRUE(pool.submit(job_of(o, t0, &g, 200)));
    for (outcome &o : refused)
        EXPECT_FALSE(pool.submit(job_of(o, t0, &g, 200)));
    // Those running and those waiting alike get their late answer at their time.
    ASSERT_TRUE(wait_delivered(taken, 5000));
    for (const outcome &o : taken) {
        EXPECT_EQ(o.status.load(), 503);
        EXPECT_GE(o.after.load(), 0.4);
        EXPECT_LT(o.after.load(), 0.4 + 1.0);
    }
    // The two makes under way finish late: their answers are dropped. Three
    // more fit while those threads may still be on their way back.
    g.release();
    std::vector<outcome> next(3);
    const auto t1 = clock_type::now();
    for (outcome &o : next)
        EXPECT_TRUE(pool.submit(job_of(o, t1, nullptr, 200)));
    ASSERT_TRUE(wait_delivered(next, 5000));
    for (const outcome &o : next) {
        EXPECT_EQ(o.status.load(), 200);
        EXPECT_LT(o.after.load(), 0.4);
    }
    pool.stop();
    for (const outcome &o : taken)
        EXPECT_EQ(o.deliveries.load(), 1);
    for (const outcome &o : refused)
        EXPECT_EQ(o.deliveries.load(), 0);
    for (const outcome &o : next)
        EXPECT_EQ(o.deliveries.load(), 1);
}

TEST(HttpPool, AStopDeliversWhatIsPendingAndTakesNoMore)
{
    gate g;
    pc_http_pool pool(1, 4, std::chrono::seconds(60));
    pool.start();
    const auto t0 = clock_type::now();
    std::vector<outcome> pending(3);
    for (outcome &o : pending)
        ASSERT_TRUE(pool.submit(job_of(o, t0, &g, 200)));
    // The stop waits for the make under way; open its gate a little later.
    std::thread opener([&g] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g.release();
    });
    pool.stop();
    opener.join();
    for (const outcome &o : pending) {
        EXPECT_EQ(o.deliveries.load(), 1);
        EXPECT_EQ(o.status.load(), 503);
        EXPECT_LT(o.after.load(), 0.2);  // before the make under way was done
    }
    outcome after_stop;
    EXPECT_FALSE(pool.submit(job_of(after_stop, t0, nullptr, 200)));
    EXPECT_EQ(after_stop.deliveries.load(), 0);
}

} // namespace
