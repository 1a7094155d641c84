// The parallel build on a processor without AVX2, run under an emulated one
// (tests/tools/refusals_without_avx2.sh): it refuses before it looks at the
// DAG directory, so nothing is made there and no kernel runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host_support/host_support.h"
#include "support/temp_dir.h"

namespace orv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(BuildWithoutAvx2, RefusesAndLeavesTheHomeEmpty) {
    if (avx2_flag() == 1) GTEST_SKIP() << "this processor has AVX2; run under qemu-x86_64 -cpu SandyBridge";
    ASSERT_FALSE(processor_problem().empty());
    const std::function<int32_t(bool*)> builds[] = {
        [](bool* was_valid) { return dag_file_build(0, 2, nullptr, was_valid); },
        [](bool* was_valid) { return dag_file_build_sized(0, 16'776'896, 128 * 1024, 2, nullptr, was_valid); },
    };
    for (const auto& build : builds) {
        TempDir home;
        ASSERT_TRUE(home.ok());
        const ScopedEnv profile("USERPROFILE", home.path().c_str());
        bool was_valid = true;
        EXPECT_EQ(build(&was_valid), STORAGE_PROCESSOR_REFUSED);
        EXPECT_FALSE(was_valid);
        EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    }
}

}  // namespace
}  // namespace orv
