// What the reserve of large pages lacks for the epochs a command holds, and
// the nr_hugepages the hint names: plain arithmetic over the pool's figures.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "large_page_reserve.h"

namespace orvtool {
namespace {

constexpr uint64_t kPage = uint64_t{2} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct RaiseCase {
    const char* name;
    LargePages pages;
    uint64_t needed;
    uint64_t memory_bytes;    // MemAvailable
    const char* not_allowed;  // why this process may not set the pool
    uint64_t add;
    const char* refused_with;  // part of the refusal, "" for none
};
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }

const RaiseCase kRaises[] = {
    {"none_set", {true, kPage, 0, 0}, 520, 16 * kGiB, "", 520, ""},
    // Pages another process holds are not free: only the shortfall of the free ones is added.
    {"some_set_by_others_in_use", {true, kPage, 600, 100}, 520, 16 * kGiB, "", 420, ""},
    {"some_set_by_others_free", {true, kPage, 1000, 800}, 520, 16 * kGiB, "", 0, ""},
    {"exactly_enough_free", {true, kPage, 520, 520}, 520, 16 * kGiB, "", 0, ""},
    {"two_epochs", {true, kPage, 520, 0}, 520 + 522, 16 * kGiB, "", 1042, ""},
    // 520 pages are 1040 MiB: 1 GiB available cannot hold them.
    {"not_enough_memory", {true, kPage, 0, 0}, 520, kGiB, "", 0, "MemAvailable allows 1.00 GiB"},
    {"memory_for_the_shortfall_only", {true, kPage, 500, 500}, 520, 50 * kPage, "", 20, ""},
    {"refused", {true, kPage, 0, 0}, 520, 16 * kGiB, "only root may set", 0, "only root may set"},
    // Nothing to raise: no refusal to say.
    {"refused_with_enough_free", {true, kPage, 600, 600}, 520, 16 * kGiB, "only root may set", 0, ""},
    {"no_pool", {false, 0, 0, 0}, 520, 16 * kGiB, "", 0, "no reserve of large pages"},
};

class ReserveRaises : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(ReserveRaises, AddWhatTheFreePagesLack) {
    const RaiseCase& c = GetParam();
    const ReserveRaise raise =
        plan_reserve_raise(c.pages, c.needed, MemoryHeadroom{c.memory_bytes, "MemAvailable"}, c.not_allowed);
    EXPECT_EQ(raise.add, c.add);
    if (std::string(c.refused_with).empty())
        EXPECT_EQ(raise.refused, "");
    else
        EXPECT_NE(raise.refused.find(c.refused_with), std::string::npos) << raise.refused;
}

INSTANTIATE_TEST_SUITE_P(, ReserveRaises, ::testing::ValuesIn(kRaises),
                         [](const ::testing::TestParamInfo<RaiseCase>& info) { return info.param.name; });

TEST(ReserveRaise, UnknownMemoryDoesNotRefuse) {
    EXPECT_EQ(plan_reserve_raise({true, kPage, 0, 0}, 520, std::nullopt, "").add, 520u);
}

struct HintCase {
    const char* name;
    LargePages pages;
    uint64_t needed;
    const char* command;
};
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

// The pages in use by others stay theirs: N is those plus what the epochs need,
// not the reserve plus it (which would count the free pages twice).
const HintCase kHints[] = {
    {"none_set", {true, kPage, 0, 0}, 520, "echo 520 > /proc/sys/vm/nr_hugepages"},
    {"some_in_use", {true, kPage, 600, 100}, 520, "echo 1020 > /proc/sys/vm/nr_hugepages"},
    {"some_free_too_few", {true, kPage, 300, 300}, 520, "echo 520 > /proc/sys/vm/nr_hugepages"},
    {"two_epochs", {true, kPage, 0, 0}, 1042, "echo 1042 > /proc/sys/vm/nr_hugepages"},
};

class OrdinaryPagesHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(OrdinaryPagesHint, NamesTheReserveThatHoldsTheEpochs) {
    const HintCase& c = GetParam();
    const std::string hint = ordinary_pages_hint(0, false, c.pages, c.needed);
    EXPECT_EQ(hint.rfind("hint: epoch 0 lands on ordinary pages", 0), 0u) << hint;
    EXPECT_NE(hint.find("17-19 % at epoch 0 and 44-57 % at epoch 400"), std::string::npos) << hint;
    EXPECT_EQ(hint.substr(hint.size() - std::string(c.command).size()), c.command) << hint;
}

INSTANTIATE_TEST_SUITE_P(, OrdinaryPagesHint, ::testing::ValuesIn(kHints),
                         [](const ::testing::TestParamInfo<HintCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvtool
