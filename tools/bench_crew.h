// The tool's own measuring threads for `orvandelix bench`: started once per
// thread count, they run one task together for a slice at a time and are
// parked in between, so that the measurement of the next slice has the
// cores to itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace orvtool {

// What one thread does in a slice: works until stop reads true, then returns
// the units it finished (pages read, hashes). slice numbers the crew's
// slices from 0, so that a task can start each one somewhere new.
using SliceTask = std::function<uint64_t(unsigned thread, uint32_t slice, const std::atomic<bool>& stop)>;

class Crew {
public:
    // Raises ToolError when a thread cannot be started.
    explicit Crew(unsigned threads);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    unsigned size() const { return count_; }

    // Runs task on every thread for span, ended early once *stop_requests
    // (a count of requests to stop) is not zero, and waits until each has returned. The rate is the sum of
    // each thread's units per second over its own run, timed by the thread
    // from its wake-up to its return: neither the wake-up of the others nor
    // the unit a thread finishes after the stop skews it.
    double run(const SliceTask& task, std::chrono::duration<double> span, const std::atomic<int>* stop_requests);

private:
    // One thread's figures of the last slice, on a line of its own.
    struct alignas(64) Seat {
        uint64_t units = 0;
        double seconds = 0;
    };

    void sit(unsigned index);
    void dismiss();

    const unsigned count_;
    std::vector<std::thread> threads_;
    std::unique_ptr<Seat[]> seats_;
    const SliceTask* task_ = nullptr;
    bool quit_ = false;
    // Bumped to start a slice (or, with quit_, to end the threads); task_,
    // quit_ and the slice number are written before it.
    std::atomic<uint32_t> generation_{0};
    std::atomic<unsigned> returned_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace orvtool
