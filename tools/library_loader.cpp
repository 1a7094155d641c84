#include "library_loader.h"

#include <algorithm>
#include <filesystem>

#include "tool_os.h"

#ifndef ORVANDELIX_LIBRARY_NAME
#define ORVANDELIX_LIBRARY_NAME "liborvandelix_avx2_intel.so"
#endif
#ifndef ORVANDELIX_LIBRARY_SONAME
#define ORVANDELIX_LIBRARY_SONAME ORVANDELIX_LIBRARY_NAME
#endif
#ifndef ORVANDELIX_RELATIVE_LIBDIR
#define ORVANDELIX_RELATIVE_LIBDIR "../lib"
#endif

namespace orvtool {
namespace {

template <typename Fn>
bool resolve(void* library, const char* name, Fn* slot, std::string* missing) {
    void* address = library_symbol(library, name);
    if (address == nullptr) {
        if (!missing->empty()) *missing += ", ";
        *missing += name;
        return false;
    }
    *slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

std::string executable_directory() {
    const std::string self = executable_path();
    if (self.empty()) return ".";
    return std::filesystem::path(self).parent_path().string();
}

std::vector<std::string> default_library_paths() {
    const std::filesystem::path dir = executable_directory();
    const std::filesystem::path lib = dir / ORVANDELIX_RELATIVE_LIBDIR;
    // The development link first, then the versioned name a runtime-only
    // install may have alone.
    std::vector<std::string> paths;
    for (const std::filesystem::path& d : {dir, lib})
        for (const char* name : {ORVANDELIX_LIBRARY_NAME, ORVANDELIX_LIBRARY_SONAME}) {
            const std::string path = (d / name).lexically_normal().string();
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
    return paths;
}

bool load_library(const std::string& path, Library* out, std::string* error) {
    std::string chosen = path;
    if (chosen.empty()) {
        const std::vector<std::string> candidates = default_library_paths();
        for (const std::string& candidate : candidates) {
            std::error_code ec;
            if (std::filesystem::exists(candidate, ec)) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.empty()) {
            std::string tried;
            for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
            *error = "cannot find " ORVANDELIX_LIBRARY_NAME " (looked for " + tried + "); name it with --lib PATH";
            return false;
        }
    }

    std::string reason;
    void* const h = library_open(chosen, &reason);
    if (h == nullptr) {
        *error = "cannot load " + chosen + ": " + reason;
        return false;
    }

    LibraryExports fn;
    std::string missing;
    bool ok = true;
    ok &= resolve(h, "orvandelix_compat", &fn.compat, &missing);
    ok &= resolve(h, "orvandelix_get_all_seedhashes", &fn.get_all_seedhashes, &missing);
    ok &= resolve(h, "orvandelix_hash_one", &fn.hash_one, &missing);
    ok &= resolve(h, "orvandelix_storage_load", &fn.storage_load, &missing);
    ok &= resolve(h, "orvandelix_storage_is_ok", &fn.storage_is_ok, &missing);
    ok &= resolve(h, "orvandelix_storage_is_hugetlb", &fn.storage_is_hugetlb, &missing);
    ok &= resolve(h, "orvandelix_storage_done", &fn.storage_done, &missing);
    ok &= resolve(h, "orvandelix_thread_init", &fn.thread_init, &missing);
    ok &= resolve(h, "orvandelix_thread_set_threads", &fn.thread_set_threads, &missing);
    ok &= resolve(h, "orvandelix_thread_update", &fn.thread_update, &missing);
    ok &= resolve(h, "orvandelix_thread_loop", &fn.thread_loop, &missing);
    ok &= resolve(h, "orvandelix_thread_get_hashes", &fn.thread_get_hashes, &missing);
    ok &= resolve(h, "orvandelix_thread_done", &fn.thread_done, &missing);
    if (!ok) {
        *error = chosen + " is not a usable orvandelix library: it lacks " + missing;
        return false;
    }
    out->path = chosen;
    out->fn = fn;
    return true;
}

}  // namespace orvtool
