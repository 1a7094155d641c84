#include "large_page_reserve.h"

#include <atomic>
#include <cstdio>

#include "dag_directory.h"
#include "hex.h"
#include "read_bound.h"

namespace orvtool {
namespace {

// What all loans hold: a handler reads it without a lock.
std::atomic<uint64_t> g_lent{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace

uint64_t huge_pages_of_epoch(uint64_t epoch) { return huge_pages_for(dag_file_bytes(epoch)); }

ReserveRaise plan_reserve_raise(const LargePages& pages, uint64_t needed,
                                const std::optional<MemoryHeadroom>& memory, const std::string& not_allowed) {
    ReserveRaise raise;
    if (!pages.known || pages.page_bytes == 0) {
        raise.refused = "the system keeps no reserve of large pages";
        return raise;
    }
    if (pages.free >= needed) return raise;
    const uint64_t add = needed - pages.free;
    if (!not_allowed.empty()) {
        raise.refused = not_allowed;
        return raise;
    }
    // Reserved pages leave the memory at once: a raise the memory cannot
    // hold would only push the rest of the system out.
    if (memory && add > memory->bytes / pages.page_bytes) {
        raise.refused = with_thousands(add) + " more large pages take " + human_bytes(add * pages.page_bytes) + ", " +
                        memory->source + " allows " + human_bytes(memory->bytes);
        return raise;
    }
    raise.add = add;
    return raise;
}

std::string ordinary_pages_hint(uint64_t epoch, bool landed, const LargePages& pages, uint64_t needed) {
    const uint64_t in_use = pages.reserved > pages.free ? pages.reserved - pages.free : 0;
    return "hint: epoch " + std::to_string(epoch) + (landed ? " is" : " lands") + " on ordinary pages (it needs " +
           with_thousands(huge_pages_of_epoch(epoch)) + " large pages, " + with_thousands(pages.free) +
           " are free), which costs the search 17-19 % at epoch 0 and 44-57 % at epoch 400; reserve large pages as "
           "root first, e.g. echo " +
           std::to_string(in_use + needed) + " > /proc/sys/vm/nr_hugepages";
}

LargePagesBeforeLoad large_pages_before_load(uint64_t epoch, uint64_t needed, ReserveLoan* loan) {
    LargePagesBeforeLoad said;
    LargePages pages = large_pages();
    if (!pages.known || pages.page_bytes == 0) return said;
    if (loan != nullptr) {
        const ReserveRaise raise = plan_reserve_raise(pages, needed, memory_headroom(), "");
        std::string why = raise.refused;
        if (raise.add != 0) why = loan->take(raise.add);
        if (!why.empty())
            said.refused = "cannot raise the large-page reserve for epoch " + std::to_string(epoch) + ": " + why;
        pages = large_pages();
    }
    if (pages.free < huge_pages_of_epoch(epoch)) said.hint = ordinary_pages_hint(epoch, false, pages, needed);
    return said;
}

std::string reserve_option_refusal() {
    std::string why;
    if (may_set_large_page_reserve(&why)) return {};
    return "--reserve-huge-pages: cannot raise the reserve: " + why;
}

std::string ReserveLoan::take(uint64_t pages) {
    const std::lock_guard lock(mutex_);
    // A stop's handler gives back what g_lent holds: none comes between the
    // pool's change and the count of it.
    const StopSignalsHeld held;
    const LargePages before = large_pages();
    if (!before.known) return "the system keeps no reserve of large pages to raise";
    std::string reason;
    const std::optional<uint64_t> now = set_large_page_reserve(before.reserved + pages, &reason);
    if (!now) return "raising it by " + with_thousands(pages) + " pages failed: " + reason;
    const uint64_t granted = *now > before.reserved ? *now - before.reserved : 0;
    added_ += granted;
    g_lent.fetch_add(granted);
    if (granted < pages) {
        lower_by(granted);
        return "the system granted " + with_thousands(granted) + " of the " + with_thousands(pages) +
               " pages it was asked to add (too little free memory in 2 MiB blocks)";
    }
    return {};
}

void ReserveLoan::give_back() {
    const std::lock_guard lock(mutex_);
    const StopSignalsHeld held;
    lower_by(added_);
}

void ReserveLoan::lower_by(uint64_t pages) {
    if (pages == 0) return;
    added_ -= pages;
    g_lent.fetch_sub(pages);
    const LargePages now = large_pages();
    const uint64_t target = now.reserved > pages ? now.reserved - pages : 0;
    std::string reason;
    if (!now.known || !set_large_page_reserve(target, &reason))
        std::fprintf(stderr, "orvandelix: warning: the %s large pages added %s stay reserved: %s\n",
                     with_thousands(pages).c_str(), purpose_.c_str(),
                     now.known ? reason.c_str() : "the reserve cannot be read");
}

void give_back_lent_pages_now() {
    const uint64_t pages = g_lent.exchange(0);
    if (pages != 0) lower_large_page_reserve_now(pages);
}

}  // namespace orvtool
