// Large pages for the epochs a command loads: what the reserve lacks for
// them, the hint when one would land on ordinary pages, and pages lent to
// the reserve for as long as a command runs (`bench`'s read bound,
// `search` and `mine` with --reserve-huge-pages).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tool_os.h"

namespace orvtool {

// What an epoch's storage takes of the reserve.
uint64_t huge_pages_of_epoch(uint64_t epoch);

// How far to raise the reserve so that needed pages are free in it.
struct ReserveRaise {
    uint64_t add = 0;     // 0: enough are free, or refused
    std::string refused;  // why it cannot be raised, in words that follow "cannot raise the reserve: "
};
// not_allowed: why this process may not set the reserve, empty when it may.
ReserveRaise plan_reserve_raise(const LargePages& pages, uint64_t needed,
                                const std::optional<MemoryHeadroom>& memory, const std::string& not_allowed);

// The one hint for an epoch on ordinary pages: what that costs the search
// and the reserve that would hold the epochs a command loads (needed pages)
// beside those already in use. landed: said after the load, else before.
std::string ordinary_pages_hint(uint64_t epoch, bool landed, const LargePages& pages, uint64_t needed);

// Large pages added to the system's reserve, given back when it goes: on a
// normal end by the destructor, at a stop that ends the process from the
// handler by give_back_lent_pages_now.
class ReserveLoan {
public:
    // purpose: "for the read bound", said when the pages cannot be given back.
    explicit ReserveLoan(std::string purpose) : purpose_(std::move(purpose)) {}
    ~ReserveLoan() { give_back(); }
    ReserveLoan(const ReserveLoan&) = delete;
    ReserveLoan& operator=(const ReserveLoan&) = delete;

    // Adds pages to the reserve: "" when all were granted, else why not,
    // with none of them left added (what earlier calls added stays).
    std::string take(uint64_t pages);
    // Takes back all it added; what another process added meanwhile stays.
    void give_back();

private:
    void lower_by(uint64_t pages);

    const std::string purpose_;
    std::mutex mutex_;
    uint64_t added_ = 0;
};

// Right before the load of epoch, needed pages being those of the epochs the
// command is to hold (epoch's, and the next one's with --preload-next): with
// a loan (--reserve-huge-pages) the reserve is raised so that they are free.
// What to say: why it could not be raised, and the hint when the epoch
// still lands on ordinary pages; either may be empty.
struct LargePagesBeforeLoad {
    std::string refused;
    std::string hint;
};
LargePagesBeforeLoad large_pages_before_load(uint64_t epoch, uint64_t needed, ReserveLoan* loan);

// "--reserve-huge-pages: cannot raise the reserve: <why>" when this process
// may not, else empty: said once, before anything is loaded.
std::string reserve_option_refusal();

// From a stop request's handler, before the process ends: gives back what
// every loan holds, with async-signal-safe calls only.
void give_back_lent_pages_now();

}  // namespace orvtool
