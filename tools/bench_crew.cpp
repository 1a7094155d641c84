/*
 * Keeps a fixed set of threads parked on an atomic generation counter and wakes them together for
 * each timed slice. run() publishes the task, clears the stop flag and the return count, bumps the
 * counter, sleeps for the span, raises the stop flag and waits until the return count reaches the
 * crew's size. Each thread fills its own seat before counting itself returned, so run() reads the
 * seats without a lock. Calls to run() must not overlap, since they share one task pointer, stop
 * flag and return count.
 */
#include "bench_crew.h"

#include <algorithm>
#include <system_error>

#include "session.h"

namespace orvtool {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for span in steps short enough that a stop is seen at once.
void sleep_unless_stopped(std::chrono::duration<double> span, const std::atomic<int>* stop_requests) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
    constexpr std::chrono::milliseconds kStep{20};
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        if (stop_requests != nullptr && stop_requests->load() != 0) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kStep));
    }
}

}  // namespace

Crew::Crew(unsigned threads) : count_(threads), seats_(std::make_unique<Seat[]>(threads)) {
    threads_.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t) threads_.emplace_back(&Crew::sit, this, t);
    } catch (const std::system_error& e) {
        // A constructor that throws gets no destructor call, and destroying a joinable std::thread
        // ends the process, so the threads already started are joined here.
        dismiss();
        throw ToolError("cannot start the measuring threads (" + std::to_string(threads) + "): " + e.what());
    }
}

Crew::~Crew() { dismiss(); }

void Crew::dismiss() {
    quit_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void Crew::sit(unsigned index) {
    uint32_t seen = 0;
    for (;;) {
        generation_.wait(seen, std::memory_order_acquire);
        // seen starts at 0, so a thread that gets here only after the first bump does not block
        // and still works slice 0.
        seen = generation_.load(std::memory_order_acquire);
        if (quit_) return;
        const Clock::time_point start = Clock::now();
        // Slices are numbered from 0; generation 1 starts the first.
        const uint64_t units = (*task_)(index, seen - 1, stop_);
        seats_[index] = {units, std::chrono::duration<double>(Clock::now() - start).count()};
        if (returned_.fetch_add(1, std::memory_order_acq_rel) + 1 == size()) returned_.notify_one();
    }
}

double Crew::run(const SliceTask& task, std::chrono::duration<double> span,
                 const std::atomic<int>* stop_requests) {
    task_ = &task;
    stop_.store(false, std::memory_order_relaxed);
    returned_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    sleep_unless_stopped(span, stop_requests);
    stop_.store(true, std::memory_order_relaxed);
    for (unsigned n = returned_.load(std::memory_order_acquire); n != size();
         n = returned_.load(std::memory_order_acquire))
        returned_.wait(n, std::memory_order_acquire);
    double rate = 0;
    // Rates are added, not averaged: 100 units in 2 s and 90 in 1.5 s give 50 + 60 = 110.
    for (unsigned t = 0; t < size(); ++t)
        if (seats_[t].seconds > 0) rate += static_cast<double>(seats_[t].units) / seats_[t].seconds;
    return rate;
}

}  // namespace orvtool
