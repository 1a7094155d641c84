// Loads liborvandelix_avx2_intel at run time, as a mining host does, and
// resolves its thirteen exports through the public header's prototypes.
#pragma once

#include <string>
#include <vector>

#include "orvandelix.h"

namespace orvtool {

// One pointer per export, typed from the header's own declarations so that
// a changed prototype breaks this build rather than a call at run time.
struct LibraryExports {
    decltype(&orvandelix_compat) compat = nullptr;
    decltype(&orvandelix_get_all_seedhashes) get_all_seedhashes = nullptr;
    decltype(&orvandelix_hash_one) hash_one = nullptr;
    decltype(&orvandelix_storage_load) storage_load = nullptr;
    decltype(&orvandelix_storage_is_ok) storage_is_ok = nullptr;
    decltype(&orvandelix_storage_is_hugetlb) storage_is_hugetlb = nullptr;
    decltype(&orvandelix_storage_done) storage_done = nullptr;
    decltype(&orvandelix_thread_init) thread_init = nullptr;
    decltype(&orvandelix_thread_set_threads) thread_set_threads = nullptr;
    decltype(&orvandelix_thread_update) thread_update = nullptr;
    decltype(&orvandelix_thread_loop) thread_loop = nullptr;
    decltype(&orvandelix_thread_get_hashes) thread_get_hashes = nullptr;
    decltype(&orvandelix_thread_done) thread_done = nullptr;
};

// The loaded library. It stays loaded until the process ends: worker
// threads and callbacks may outlive any scope we could give it.
struct Library {
    std::string path;
    LibraryExports fn;
};

// The places a library is looked for when --lib is not given: next to the
// executable, then the installed lib directory relative to it.
std::vector<std::string> default_library_paths();

// The check of a --lib value: why it names no library ("" when it may).
// Empty is refused: the default places are what an absent --lib means, and
// a variable that expanded to nothing should not quietly load another file.
std::string check_library_path(const std::string& path);

// Loads the library at path (or the first default that exists when path is
// empty) and resolves every export. On failure returns false with a
// one-line reason in error.
bool load_library(const std::string& path, Library* out, std::string* error);

// Directory holding the running executable, without a trailing separator.
std::string executable_directory();

// The SONAME a 64-bit little-endian ELF shared library at path declares, or
// "" for a file that declares none or is no such library (a Windows DLL).
// Read from the file, so that it names what was loaded, not what this build
// expects.
std::string library_soname(const std::string& path);

}  // namespace orvtool
