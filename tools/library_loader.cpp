/*
 * Finds the orvandelix shared library, opens it and hands the caller a table of its functions with
 * the path used. load_library takes the path it is given or, for an empty one, the first existing
 * entry of default_library_paths, then looks up the exports by name. Separately, library_soname
 * reads the soname from an ELF file's bytes without loading it. check_library_path reports an
 * empty path, which load_library would take as a request to search.
 */
#include "library_loader.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tool_os.h"

#ifndef ORVANDELIX_LIBRARY_NAME
#define ORVANDELIX_LIBRARY_NAME "liborvandelix_avx2_intel.so"
#endif
#ifndef ORVANDELIX_LIBRARY_SONAME
// Without a versioned name of its own this equals the link's name, and default_library_paths drops
// the resulting duplicates.
#define ORVANDELIX_LIBRARY_SONAME ORVANDELIX_LIBRARY_NAME
#endif
#ifndef ORVANDELIX_RELATIVE_LIBDIR
#define ORVANDELIX_RELATIVE_LIBDIR "../lib"
#endif

namespace orvtool {
namespace {

// Fn is deduced from the slot and the cast checks nothing, so the name must belong to a function
// of exactly that field's type. A missing symbol leaves the slot untouched and adds its name to
// the list.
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

// Little-endian fields of an ELF64 file, read by offset: the tool also
// builds where no <elf.h> exists.
class ElfFile {
public:
    // A file that cannot be opened raises no error here; the reads then fail, field returns
    // nothing and the soname comes out empty.
    explicit ElfFile(const std::string& path) : in_(path, std::ios::binary) {}

    // A field of width bytes at offset; nothing past the end.
    std::optional<uint64_t> field(uint64_t offset, unsigned width) {
        uint8_t bytes[8] = {};
        // An earlier read past the end leaves the stream failed, and without this the seek and
        // every later read would fail as well.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        if (!in_.read(reinterpret_cast<char*>(bytes), width)) return std::nullopt;
        uint64_t value = 0;
        // Starts from the last byte, the most significant, so the host's own byte order does not
        // matter: 34 12 with width 2 gives 0x1234. width must not exceed 8, the size of the
        // buffer.
        for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[i];
        return value;
    }

    // A NUL-terminated string of at most 255 bytes at offset.
    std::string text(uint64_t offset) {
        char buffer[256] = {};
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        // The last byte of the buffer is never read into. A short read near the end of the file is
        // fine, as the zeroed rest ends the string.
        in_.read(buffer, sizeof buffer - 1);
        return std::string(buffer, std::find(buffer, buffer + sizeof buffer - 1, '\0'));
    }

    bool is_elf64_le() {
        const std::optional<uint64_t> ident = field(0, 6);  // magic, class, data order
        return ident && *ident == 0x0102464c457full;  // 7f 'E' 'L' 'F', 64-bit, little-endian
    }

private:
    std::ifstream in_;
};

// Goes from the program headers to the dynamic table and from there to the string table. An empty
// result stands for every failure alike: not such an ELF file, a header that cannot be read, or no
// soname.
std::string soname_of(ElfFile& elf) {
    constexpr uint64_t PT_LOAD = 1, PT_DYNAMIC = 2, DT_NULL = 0, DT_STRTAB = 5, DT_SONAME = 14;
    // Both counts come from the file, so these caps bound the loops whatever a damaged header
    // claims.
    constexpr uint64_t MOST_HEADERS = 256, MOST_DYNAMIC = 4096;
    if (!elf.is_elf64_le()) return {};
    const std::optional<uint64_t> phoff = elf.field(0x20, 8), phentsize = elf.field(0x36, 2), phnum = elf.field(0x38, 2);
    // 56 bytes is the size of an ELF64 program header. A larger entry size is accepted and used as
    // the stride.
    if (!phoff || !phentsize || !phnum || *phentsize < 56) return {};

    struct Segment {
        uint64_t offset, vaddr, filesz;
    };
    std::vector<Segment> loads;
    std::optional<Segment> dynamic;
    for (uint64_t i = 0; i < std::min(*phnum, MOST_HEADERS); ++i) {
        const uint64_t at = *phoff + i * *phentsize;
        const std::optional<uint64_t> type = elf.field(at, 4), offset = elf.field(at + 8, 8),
                                      vaddr = elf.field(at + 16, 8), filesz = elf.field(at + 32, 8);
        if (!type || !offset || !vaddr || !filesz) return {};
        if (*type == PT_LOAD) loads.push_back({*offset, *vaddr, *filesz});
        if (*type == PT_DYNAMIC) dynamic = Segment{*offset, *vaddr, *filesz};
    }
    if (!dynamic) return {};

    // DT_STRTAB gives an address and DT_SONAME an offset into that table, so both are needed. With
    // strtab 0x1400, soname 0x20 and a segment at address 0x1000 and file offset 0x400, the name
    // is at 0x400 + 0x400 + 0x20 = 0x820.
    std::optional<uint64_t> strtab, soname;
    // Entries are 16 bytes, a tag and a value. A partial one at the end is not read: a filesz of
    // 40 gives two entries.
    for (uint64_t at = dynamic->offset; at + 16 <= dynamic->offset + std::min(dynamic->filesz, 16 * MOST_DYNAMIC);
         at += 16) {
        const std::optional<uint64_t> tag = elf.field(at, 8), value = elf.field(at + 8, 8);
        if (!tag || !value || *tag == DT_NULL) break;
        if (*tag == DT_STRTAB) strtab = value;
        if (*tag == DT_SONAME) soname = value;
    }
    if (!strtab || !soname) return {};
    // The string table is named by its address once loaded: back to the file.
    for (const Segment& s : loads)
        if (*strtab >= s.vaddr && *strtab - s.vaddr < s.filesz) return elf.text(*strtab - s.vaddr + s.offset + *soname);
    // Reached when the table's address lies in no segment's file-backed part.
    return {};
}

}  // namespace

std::string library_soname(const std::string& path) {
    ElfFile elf(path);
    return soname_of(elf);
}

std::string executable_directory() {
    const std::string self = executable_path();
    // With no known executable path the default places become relative to the current directory.
    if (self.empty()) return ".";
    return std::filesystem::path(self).parent_path().string();
}

std::vector<std::string> default_library_paths() {
    const std::filesystem::path dir = executable_directory();
    const std::filesystem::path lib = dir / ORVANDELIX_RELATIVE_LIBDIR;
    // The development link first, then the versioned name a runtime-only
    // install may have alone.
    std::vector<std::string> paths;
    // The order is the search order, since load_library takes the first that exists: both names
    // beside the executable, then both in the library directory.
    for (const std::filesystem::path& d : {dir, lib})
        for (const char* name : {ORVANDELIX_LIBRARY_NAME, ORVANDELIX_LIBRARY_SONAME}) {
            // Normalising works on the text alone, turning "/x/bin/../lib" into "/x/lib", so that
            // equal places compare equal below.
            const std::string path = (d / name).lexically_normal().string();
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
    return paths;
}

std::string check_library_path(const std::string& path) {
    if (path.empty()) return "expected the path of the library, got '' (leave --lib out for the default places)";
    return {};
}

bool load_library(const std::string& path, Library* out, std::string* error) {
    std::string chosen = path;
    if (chosen.empty()) {
        const std::vector<std::string> candidates = default_library_paths();
        for (const std::string& candidate : candidates) {
            // With an error code exists does not throw, and a candidate that cannot be examined
            // counts as absent.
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
    // The pointers gathered below are usable only while this library stays loaded; closing it
    // after success would leave out->fn dangling.
    void* const h = library_open(chosen, &reason);
    if (h == nullptr) {
        *error = "cannot load " + chosen + ": " + reason;
        return false;
    }

    LibraryExports fn;
    std::string missing;
    bool ok = true;
    // &= rather than && makes each lookup run even after a failure, so the message names all the
    // missing functions at once.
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
    // out is written only here, so a failed load leaves the caller's Library as it was.
    out->path = chosen;
    out->fn = fn;
    return true;
}

}  // namespace orvtool
