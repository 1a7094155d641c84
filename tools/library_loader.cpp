#include "library_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>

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

#ifdef _WIN32
using Handle = HMODULE;

Handle open_library(const std::string& path, std::string* error) {
    Handle h = LoadLibraryA(path.c_str());
    if (h == nullptr) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return h;
}

void* find_symbol(Handle h, const char* name) { return reinterpret_cast<void*>(GetProcAddress(h, name)); }
#else
using Handle = void*;

Handle open_library(const std::string& path, std::string* error) {
    // RTLD_LOCAL: the library's symbols stay out of the tool's namespace,
    // which links the project's core for its own file checks.
    Handle h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    }
    return h;
}

void* find_symbol(Handle h, const char* name) { return dlsym(h, name); }
#endif

template <typename Fn>
bool resolve(Handle h, const char* name, Fn* slot, std::string* missing) {
    void* address = find_symbol(h, name);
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
#ifdef _WIN32
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return ".";
    return std::filesystem::path(std::string(buffer, n)).parent_path().string();
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return self.parent_path().string();
#endif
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

    const Handle h = open_library(chosen, error);
    if (h == nullptr) return false;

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
