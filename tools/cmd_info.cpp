// orvandelix info: what this machine offers a mining run.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_kernels.h"
#include "commands.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "mine/tls_context.h"
#include "tool_os.h"

namespace orvtool {
namespace {

// Filled once by the command's callback and then only read, by print_text or print_json. An
// optional without a value means the figure could not be found, and its line or JSON key is left
// out.
struct InfoReport {
    std::string library;
    std::string library_error;
    int compat = -1;  // -1 when the library could not be loaded
    std::string directory;
    std::string directory_problem;  // why every load stops at the directory; "" when none does
    std::optional<uint64_t> disk_free;
    std::optional<MemoryHeadroom> memory;
    LargePages pages;
    std::vector<DagFile> files;
};

// Large pages the epoch 0 file would take, for the advice line.
uint64_t epoch0_pages(const LargePages& pages) {
    // Rounds up, as a partly filled page is still a whole page: 10 bytes on pages of 4 give (10 +
    // 3) / 4 = 3. An unknown page size of 0 gives 0 instead of a division by zero.
    return pages.page_bytes != 0 ? (dag_file_bytes(0) + pages.page_bytes - 1) / pages.page_bytes : 0;
}

// In a directory every load refuses, no file is used, replaced or rewritten,
// whatever the library would make of it elsewhere.
const char* file_state_text(const InfoReport& r, const DagFile& f) {
    return r.directory_problem.empty() ? dag_state_name(f.state) : "unused (directory refused)";
}

size_t file_state_width(const InfoReport& r) {
    // In a refused directory every row carries the same text, so the first file's width fits all.
    // That branch reads files[0] and needs at least one file; print_text returns before this call
    // when there are none.
    return r.directory_problem.empty() ? dag_state_width(r.files) : std::strlen(file_state_text(r, r.files[0]));
}

// On standard error, after what standard output holds so far, so that on a
// terminal it follows the line it is about.
void warn_of_directory(const InfoReport& r) {
    if (r.directory_problem.empty()) return;
    // Standard output may be buffered while standard error is not, so without the flush the
    // warning could appear ahead of the line it belongs to.
    std::fflush(stdout);
    std::fprintf(stderr, "orvandelix: warning: %s; loads will fail until that is mended\n", r.directory_problem.c_str());
}

void print_text(const InfoReport& r) {
    if (r.library_error.empty())
        std::printf("library      %s\n", r.library.c_str());
    else
        std::printf("library      not loaded: %s\n", r.library_error.c_str());
    std::printf("processor    %s\n", processor_support_text(r.compat).c_str());
    std::printf("%s\n", tool_kernels_line().c_str());
    std::printf("pool TLS     %s\n", mine::tls_build_text().c_str());
    std::printf("DAG files    %s (%s)\n", r.directory.c_str(), dag_directory_origin().c_str());
    // Called right after the line that names the directory, which is the line the warning is
    // about.
    warn_of_directory(r);
    if (r.disk_free) std::printf("disk free    %s\n", human_bytes(*r.disk_free).c_str());
    if (r.memory) std::printf("memory       %s (%s)\n", human_bytes(r.memory->bytes).c_str(), r.memory->source.c_str());
    // Three cases: no figures at all, nothing reserved, which gets the command to reserve enough,
    // and some reserved, which gets a verdict.
    if (!r.pages.known) {
        std::printf("large pages  unknown\n");
    } else if (r.pages.reserved == 0) {
        std::printf("large pages  none reserved (%s each); as root, e.g. echo %llu > /proc/sys/vm/nr_hugepages "
                    "for epoch 0\n",
                    human_bytes(r.pages.page_bytes).c_str(), static_cast<unsigned long long>(epoch0_pages(r.pages)));
    } else {
        // The verdict compares the free pages, since those reserved but in use cannot serve a new
        // load: with 800 reserved, 500 free and 600 needed, it says too few.
        std::printf("large pages  %llu reserved, %llu free (%s each): %s\n",
                    static_cast<unsigned long long>(r.pages.reserved), static_cast<unsigned long long>(r.pages.free),
                    human_bytes(r.pages.page_bytes).c_str(),
                    r.pages.free >= epoch0_pages(r.pages) ? "an epoch 0 load gets them"
                                                          : "too few for an epoch 0 load");
    }
    // The early return also keeps file_state_width from being called with an empty list.
    if (r.files.empty()) {
        std::printf("DAG files present: none\n");
        return;
    }
    std::printf("DAG files present:\n");
    const int state_width = static_cast<int>(file_state_width(r));
    for (const DagFile& f : r.files)
        std::printf("  epoch %-5llu %-10s %-*s  %s\n", static_cast<unsigned long long>(f.epoch),
                    human_bytes(f.size).c_str(), state_width, file_state_text(r, f), f.name.c_str());
}

// Builds the whole object in one string and prints it once at the end. A warning about the
// directory goes to standard error first, so it does not mix with the JSON, which carries the same
// problem under its own key.
void print_json(const InfoReport& r) {
    warn_of_directory(r);
    std::string out = "{\"library\":" + json_quote(r.library);
    if (!r.library_error.empty()) out += ",\"library_error\":" + json_quote(r.library_error);
    // Tested in this order because -1 means the library was not loaded: that gives null, 1 gives
    // true, and any other value from 0 up gives false.
    out += ",\"processor_supported\":" + std::string(r.compat < 0 ? "null" : r.compat == 1 ? "true" : "false");
    out += ",\"tool_kernels\":" + json_quote(tool_kernel_set());
    out += ",\"tls_to_pools\":" + std::string(mine::tls_built_in() ? "true" : "false");
    out += ",\"dag_directory\":" + json_quote(r.directory);
    if (!r.directory_problem.empty()) out += ",\"dag_directory_problem\":" + json_quote(r.directory_problem);
    if (r.disk_free) out += ",\"disk_free_bytes\":" + std::to_string(*r.disk_free);
    if (r.memory) out += ",\"memory_available_bytes\":" + std::to_string(r.memory->bytes);
    if (r.pages.known)
        out += ",\"large_pages\":{\"page_bytes\":" + std::to_string(r.pages.page_bytes) +
               ",\"reserved\":" + std::to_string(r.pages.reserved) + ",\"free\":" + std::to_string(r.pages.free) + "}";
    out += ",\"dag_files\":[";
    for (size_t i = 0; i < r.files.size(); ++i) {
        const DagFile& f = r.files[i];
        // The comma goes before each object but the first, so none trails. The file is named
        // without its directory, which the report gives once as dag_directory.
        out += std::string(i ? "," : "") + "{\"epoch\":" + std::to_string(f.epoch) + ",\"file\":" + json_quote(f.name) +
               ",\"bytes\":" + std::to_string(f.size) + ",\"state\":" + json_quote(file_state_text(r, f)) + "}";
    }
    std::printf("%s]}\n", out.c_str());
}

}  // namespace

void add_info_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand("info", "Processor support, DAG directory, disk, memory, large pages, DAG files");
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "One JSON object instead of text");
    sub->callback([&global, &exit_status, json] {
        InfoReport r;
        // Not open_library: a processor the library refuses is worth a report.
        Library library;
        // A failure is not thrown: compat stays at -1 and library_error holds the reason, and the
        // rest of the report is gathered all the same.
        if (load_library(global.library_path, &library, &r.library_error)) {
            r.library = library.path;
            r.compat = library.fn.compat();
        }
        r.directory = dag_directory();
        r.directory_problem = dag_directory_load_problem();
        // A directory not made yet: the one it will be made in.
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(r.directory).parent_path();
        r.disk_free = free_disk_bytes(r.directory);
        // The parent is tried only when the directory itself gave no figure. The error_code
        // overload keeps an unreadable or absent parent from throwing; the figure is then simply
        // left out.
        if (!r.disk_free && std::filesystem::is_directory(parent, ec)) r.disk_free = free_disk_bytes(parent.string());
        r.memory = memory_headroom();
        r.pages = large_pages();
        r.files = list_dag_files();
        if (*json)
            print_json(r);
        else
            print_text(r);
        // The report is still worth having; the failure goes where scripts
        // and terminals look for one.
        if (!r.library_error.empty()) {
            // Flushed first so that the report comes before the error when both streams go to one
            // place.
            std::fflush(stdout);
            std::fprintf(stderr, "orvandelix: error: %s\n", r.library_error.c_str());
        }
        // Only a library that gave no answer makes the status 1. A processor that the library
        // reports as unsupported is a finding of the report, and the status stays 0.
        exit_status = r.compat < 0 ? 1 : 0;
    });
}

}  // namespace orvtool
