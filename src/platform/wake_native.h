// The system's half of a WakeEvent: a lock and a condition variable kept in
// the event's native bytes. One file per OS defines these; wake_event.cpp
// builds the counting event on them. Only the platform layer includes this.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace orv::platform {

// pre: event->native holds no live lock. Sets up the lock and the condition
// variable; nothing is held on failure. 0 or the system's error.
int wake_native_init(WakeEvent* event);
// pre: the lock and condition are live and unused. Releases them.
void wake_native_destroy(WakeEvent* event);
void wake_native_lock(WakeEvent* event);
void wake_native_unlock(WakeEvent* event);
// pre: the caller holds the lock. Wakes every thread asleep on the condition.
void wake_native_wake_all(WakeEvent* event);
// pre: the caller holds the lock. Releases it while asleep, holds it again on
// return: after a wake, a spurious return, or timeout_ms milliseconds
// (WAIT_FOREVER: no limit).
void wake_native_sleep(WakeEvent* event, uint32_t timeout_ms);

}  // namespace orv::platform
