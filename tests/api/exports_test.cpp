// The built shared library as a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "orvandelix.h"

namespace {

// Checks the built library from outside in two ways. One test compares the names that nm lists in
// its dynamic symbol table with a fixed set, so a missing export fails as surely as an extra one.
// The others call exports through dlsym, with a fresh dlopen handle for each test.
const char* const LIBRARY = ORVANDELIX_LIBRARY_PATH;

// The exports this build defines; the header declares all thirteen and each
// arrives with the code behind it.
const std::set<std::string> ALL_EXPORTS = {
    "orvandelix_compat",          "orvandelix_get_all_seedhashes", "orvandelix_hash_one",
    "orvandelix_storage_load",    "orvandelix_storage_is_ok",      "orvandelix_storage_is_hugetlb",
    "orvandelix_storage_done",    "orvandelix_thread_init",        "orvandelix_thread_set_threads",
    "orvandelix_thread_update",   "orvandelix_thread_loop",        "orvandelix_thread_get_hashes",
    "orvandelix_thread_done",
};

// Keeps the third field of each "address type name" line; a line with fewer fields is skipped. The
// scan widths leave one byte for the terminator. If popen fails the set is empty, which the caller
// has to reject.
std::set<std::string> dynamic_symbols(const std::string& path) {
    std::set<std::string> names;
    FILE* nm = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (nm == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
    }
    pclose(nm);
    return names;
}

TEST(Exports, OnlyTheOrvandelixFunctionsLeaveTheLibrary) {
    const auto symbols = dynamic_symbols(LIBRARY);
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << LIBRARY;
    EXPECT_EQ(symbols, ALL_EXPORTS);
}

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved function fail here rather than at its first call. A failed
        // assertion skips the test body but not TearDown, hence the null check there.
        handle_ = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A missing name records a failure but still returns null, so callers assert on the pointer
    // before calling it.
    template <typename F>
    F resolve(const char* name) {
        void* p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    void* handle_ = nullptr;
};

TEST_F(LoadedLibrary, CompatReportsThisProcessor) {
    auto compat = resolve<decltype(&orvandelix_compat)>("orvandelix_compat");
    ASSERT_NE(compat, nullptr);
    // The machines this is built and tested on are Intel or AMD with AVX2.
    EXPECT_EQ(compat(), __builtin_cpu_supports("avx2") ? 1 : 0);
}

TEST_F(LoadedLibrary, SeedHashesFillExactly65536Bytes) {
    auto seeds = resolve<decltype(&orvandelix_get_all_seedhashes)>("orvandelix_get_all_seedhashes");
    ASSERT_NE(seeds, nullptr);
    // 2048 hashes of 32 bytes make 65,536; the 64 extra bytes keep 0x5a unless the call writes too
    // far.
    std::vector<uint8_t> buffer(65'536 + 64, 0x5a);
    seeds(reinterpret_cast<Hash256*>(buffer.data()));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 32, [](uint8_t b) { return b == 0; }));
    const uint8_t epoch1[4] = {0x29, 0x0d, 0xec, 0xd9};  // Keccak-256 of 32 zero bytes
    EXPECT_EQ(0, std::memcmp(buffer.data() + 32, epoch1, 4));
    EXPECT_TRUE(std::all_of(buffer.begin() + 65'536, buffer.end(), [](uint8_t b) { return b == 0x5a; }));
    // Had the last hash been left unwritten, this would be 0x5a | 0x5a = 0x5a.
    const uint8_t epoch2047_differs = buffer[65'536 - 32] | buffer[65'536 - 1];
    EXPECT_NE(epoch2047_differs, 0x5a);
}

}  // namespace
