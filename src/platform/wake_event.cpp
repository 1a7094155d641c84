// The counting wake-up event, the same on every OS: the count and the waiter
// tally are atomics here, and only the lock, the sleep and the wake-all are
// the system's (wake_native.h).
#include <chrono>

#include "platform/platform.h"
#include "platform/wake_native.h"

namespace orv::platform {

int wake_event_init(WakeEvent* event) {
    event->signals.store(0, std::memory_order_relaxed);
    event->waiters.store(0, std::memory_order_relaxed);
    return wake_native_init(event);
}

void wake_event_destroy(WakeEvent* event) { wake_native_destroy(event); }

uint64_t wake_event_count(const WakeEvent* event) { return event->signals.load(std::memory_order_seq_cst); }

uint32_t wake_event_waiters(const WakeEvent* event) { return event->waiters.load(std::memory_order_seq_cst); }

void wake_event_signal(WakeEvent* event) {
    event->signals.fetch_add(1, std::memory_order_seq_cst);
    // A waiter counts itself before its look at the count (both sequentially
    // consistent): if none is counted here, any later one sees the new count.
    if (event->waiters.load(std::memory_order_seq_cst) == 0) return;
    // Taken and released once: a waiter that looked at the count before the
    // increment holds the lock until it sleeps, so the wake-up reaches it.
    wake_native_lock(event);
    wake_native_wake_all(event);
    wake_native_unlock(event);
}

bool wake_event_wait(WakeEvent* event, uint64_t seen, uint32_t timeout_ms) {
    if (event->signals.load(std::memory_order_seq_cst) != seen) return true;
    if (timeout_ms == 0) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    event->waiters.fetch_add(1, std::memory_order_seq_cst);
    wake_native_lock(event);
    bool moved = false;
    for (;;) {
        moved = event->signals.load(std::memory_order_seq_cst) != seen;
        if (moved) break;
        uint32_t left = WAIT_FOREVER;
        if (timeout_ms != WAIT_FOREVER) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            // Rounded up, so that a wake just short of the deadline sleeps again rather than spinning.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            left = static_cast<uint32_t>(rest);
        }
        wake_native_sleep(event, left);
    }
    wake_native_unlock(event);
    event->waiters.fetch_sub(1, std::memory_order_seq_cst);
    return moved;
}

}  // namespace orv::platform
