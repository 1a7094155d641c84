// orvandelix dags list | prune | verify | build: the DAG files in the directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "cli_options.h"
#include "commands.h"
#include "dag_check.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "progress_bar.h"
#include "session.h"
#include "host_support/host_support.h"
#include "tool_os.h"

namespace orvtool {
namespace {

// pre: text passed epoch_list_value.
std::set<uint64_t> parse_epoch_list(const std::string& text) {
    // A set drops repeats, so "0,1,1" names the same two epochs as "0,1", and prune can test
    // membership with count. The caller owns the result; nothing else keeps the parsed list.
    std::set<uint64_t> epochs;
    // The parse result is dereferenced without a test, which holds only because the check on
    // --keep refuses malformed text while the command line is parsed. A caller with unchecked text
    // would dereference an empty result.
    for (const std::string_view item : comma_items(text)) epochs.insert(*parse_u64(item));
    return epochs;
}

// The directory's files are only worth showing, checking or removing where
// a load would use them: a symlink there is not followed, and a directory
// that cannot be made holds none.
void refuse_unusable_directory() {
    // An empty string means no problem; any other text becomes the message of the ToolError that
    // ends the command. list, prune and verify call this before they read the directory, so none
    // of them reports or deletes files in a directory that is refused.
    const std::string problem = dag_directory_problem();
    if (!problem.empty()) throw ToolError(problem);
}

// Serves verify --delete. True means the removal raised no error, which includes a file that was
// already gone: std::filesystem::remove reports that case by its return value, not through ec. A
// failure is printed here, so the caller needs no message of its own.
bool remove_file(const DagFile& f) {
    // With an error_code the removal does not throw on a filesystem error, so one file that cannot
    // be deleted does not end the check of those after it.
    std::error_code ec;
    std::filesystem::remove(f.path, ec);
    if (ec) std::fprintf(stderr, "orvandelix: cannot remove %s: %s\n", f.path.c_str(), ec.message().c_str());
    return !ec;
}

// Only registers the subcommand; the work is in the callback, which CLI11 runs while it parses the
// command line, after this function has returned. exit_status is captured by reference and so must
// outlive that parse. The other add_ functions here follow the same pattern.
void add_list(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand("list", "DAG files with epoch, size and header state");
    // add_flag keeps a reference to this bool and the callback reads it later, so it cannot be a
    // local variable: the shared_ptr copied into the lambda keeps it alive.
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "One JSON object per line instead of a table");
    sub->callback([&exit_status, json] {
        refuse_unusable_directory();
        const std::string dir = dag_directory();
        const std::vector<DagFile> files = list_dag_files();
        if (*json) {
            // The objects stand one to a line with no array around them, so an empty directory
            // prints nothing at all. json_quote supplies the quotes, which is why the format has
            // none around its %s. The full path is given here, while the table gives the name
            // under a line that names the directory.
            for (const DagFile& f : files)
                std::printf("{\"epoch\":%llu,\"file\":%s,\"bytes\":%llu,\"state\":%s}\n",
                            static_cast<unsigned long long>(f.epoch), json_quote(f.path).c_str(),
                            static_cast<unsigned long long>(f.size), json_quote(dag_state_name(f.state)).c_str());
        } else {
            std::printf("%s: %zu DAG file%s\n", dir.c_str(), files.size(), files.size() == 1 ? "" : "s");
            // The state column is at least 13 wide and grows with the longest state among the
            // files, so the file names after it stay aligned. The cast is needed because the * in
            // a printf format takes an int.
            const int state_width = static_cast<int>(std::max<size_t>(13, dag_state_width(files)));
            if (!files.empty()) std::printf("%6s %12s  %-*s %s\n", "epoch", "size", state_width, "header", "file");
            for (const DagFile& f : files)
                std::printf("%6llu %12s  %-*s %s\n", static_cast<unsigned long long>(f.epoch),
                            human_bytes(f.size).c_str(), state_width, dag_state_name(f.state), f.name.c_str());
        }
        // Files in a bad state do not change the exit status of list; verify is the command that
        // turns damage into a status.
        exit_status = 0;
    });
}

// Deletes by epoch alone: the state of a file is not looked at, so a valid file of an epoch not
// kept goes like any other. Files are handled one by one, and the totals at the end count only
// those removed, or those that would be in a dry run.
void add_prune(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand("prune", "Delete the DAG files of every epoch not kept");
    struct Options {
        std::string keep;
        bool dry_run = false;
    };
    auto o = std::make_shared<Options>();
    // required() matters for safety of the data: with no list the set of kept epochs would be
    // empty and every unlocked file would be deleted. The check runs during the parse, before the
    // callback relies on it.
    sub->add_option("--keep", o->keep, "Comma list of epochs to keep, e.g. 0,1")->required()->check(epoch_list_value());
    sub->add_flag("--dry-run", o->dry_run, "Only say what would be deleted");
    sub->callback([&exit_status, o] {
        refuse_unusable_directory();
        const std::set<uint64_t> keep = parse_epoch_list(o->keep);
        uint64_t freed = 0;
        unsigned removed = 0;
        // A failed removal is remembered instead of thrown, so that the remaining files are still
        // tried and the total is still printed; it then turns the exit status to 1.
        bool failed = false;
        for (const DagFile& f : list_dag_files()) {
            if (keep.count(f.epoch) != 0) continue;
            std::string error;
            // The dry-run flag is passed into the step itself, so both modes take the same
            // branches below and differ only in the words printed.
            const PruneStep step = prune_dag_file(f, o->dry_run, &error);
            // A locked file is no failure: it is left out of the totals and the exit status can
            // still be 0.
            if (step == PruneStep::locked) {
                std::printf("kept %s (epoch %llu): another process is building it\n", f.name.c_str(),
                            static_cast<unsigned long long>(f.epoch));
                continue;
            }
            if (step == PruneStep::failed) {
                std::fprintf(stderr, "orvandelix: cannot remove %s: %s\n", f.path.c_str(), error.c_str());
                failed = true;
                continue;
            }
            std::printf("%s %s (epoch %llu, %s)\n", o->dry_run ? "would remove" : "removed", f.name.c_str(),
                        static_cast<unsigned long long>(f.epoch), human_bytes(f.size).c_str());
            // The size comes from the listing made before the removal, so it is still known once
            // the file is gone. With files for epochs 0, 1 and 2 and --keep 1, removed ends at 2
            // and freed is the sum of the sizes of epochs 0 and 2.
            freed += f.size;
            ++removed;
        }
        std::printf("%s %u file%s, %s\n", o->dry_run ? "would remove" : "removed", removed, removed == 1 ? "" : "s",
                    human_bytes(freed).c_str());
        exit_status = failed ? 1 : 0;
    });
}

// Each file ends as skipped, UNREADABLE, DAMAGED or ok. UNREADABLE and DAMAGED set the exit status
// to 1; skipped and ok leave it at 0, as does a directory with no files.
void add_verify(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand(
        "verify", "Check DAG file contents: the whole light cache, and sampled (or all) dataset items");
    struct Options {
        uint64_t epoch = 0;
        uint64_t samples = 256;
        bool all = false;
        bool remove = false;
    };
    auto o = std::make_shared<Options>();
    CLI::Option* epoch =
        sub->add_option("--epoch", o->epoch, "Only this epoch's file (default: every file)")->transform(epoch_value());
    CLI::Option* samples = sub->add_option("--samples", o->samples, "Dataset items recomputed at random")
                               ->capture_default_str()
                               ->transform(number_value());
    // The exclusion works both ways in CLI11, so --all together with --samples is refused during
    // the parse, whichever comes first.
    sub->add_flag("--all", o->all, "Recompute every dataset item (on all processors)")->excludes(samples);
    sub->add_flag("--delete", o->remove, "Delete a damaged file, so that the next load regenerates it");
    sub->callback([&exit_status, o, epoch] {
        // A sample count of 0 is what the callback passes to check_dag_contents for --all. Without
        // this test, --samples 0 would quietly become a check of every item.
        if (!o->all && o->samples == 0) throw usage_error("--samples must be 1 or more (or use --all)");
        refuse_unsupported_processor();
        refuse_unusable_directory();
        const std::string dir = dag_directory();
        std::vector<DagFile> files;
        // count() tells --epoch 0 from no --epoch at all; the value alone cannot, since its
        // default is 0 too.
        if (epoch->count() != 0) {
            // A file asked for by epoch must exist, so its absence is an error, while an empty
            // directory without --epoch is only reported.
            const std::optional<DagFile> file = find_dag_file(o->epoch);
            if (!file) throw ToolError("no DAG file for epoch " + std::to_string(o->epoch) + " in " + dir);
            files.push_back(*file);
        } else {
            files = list_dag_files();
            if (files.empty()) std::printf("%s: no DAG files\n", dir.c_str());
        }

        bool damaged = false;
        for (const DagFile& f : files) {
            const std::string label = "epoch " + std::to_string(f.epoch) + " " + f.name;
            // Only a file in the valid state has its contents checked. One in another state is not
            // counted as damage and stays in place even with --delete.
            if (f.state != DagState::valid) {
                // Not trusted by the library, so not silently wrong either.
                std::printf("%-9s %s: %s, not used; the next load regenerates it\n", "skipped", label.c_str(),
                            dag_state_name(f.state));
                continue;
            }
            // The sample count is 0 for every item, otherwise the number picked at random; the
            // last argument is the number of processors to use.
            const DagCheck c = check_dag_contents(f, o->all ? 0 : o->samples, usable_processors());
            // A file that could not be checked counts as damage for the exit status, but --delete
            // does not touch it: only a finished check that found differences leads to a removal.
            if (!c.error.empty()) {
                damaged = true;
                std::printf("%-9s %s: %s\n", "UNREADABLE", label.c_str(), c.error.c_str());
                continue;
            }
            const std::string cache = c.cache_nodes_differing == 0
                                          ? "light cache identical (" + with_thousands(c.cache_nodes) + " nodes)"
                                          : with_thousands(c.cache_nodes_differing) + " of " +
                                                with_thousands(c.cache_nodes) + " light-cache nodes differ";
            const std::string items = with_thousands(c.items_differing) + " of " + with_thousands(c.items_checked) +
                                      (o->all ? " items differ" : " sampled items differ");
            // Printed without a newline, so that the note on a deletion can join the same line;
            // the newline follows for both outcomes.
            std::printf("%-9s %s: %s, %s", c.damaged() ? "DAMAGED" : "ok", label.c_str(), cache.c_str(), items.c_str());
            if (c.damaged()) {
                damaged = true;
                // remove_file runs only when --delete was given, and the note is printed only when
                // it succeeded. A deleted file still leaves damaged set, so the exit status is 1
                // either way.
                if (o->remove && remove_file(f)) std::printf("; deleted, the next load regenerates it");
            }
            std::printf("\n");
        }
        exit_status = damaged ? 1 : 0;
    });
}

// The epoch after the newest valid DAG file.
uint64_t next_epoch() {
    const std::vector<DagFile> files = list_dag_files();
    std::optional<uint64_t> newest;
    // The last assignment wins, so this needs list_dag_files to return ascending epochs. Files in
    // other states are passed over: with epochs 3 and 4 valid and 5 not, newest is 4 and the
    // result is 5, the one to rebuild.
    for (const DagFile& f : files)
        if (f.state == DagState::valid) newest = f.epoch;  // listed by epoch
    if (!newest) throw ToolError("--next: no valid DAG file in " + dag_directory() + " to follow; name one with --epoch");
    // Epochs run from 0 to ORVANDELIX_EPOCH_COUNT - 1. With 2048 epochs a newest of 2046 gives
    // 2047, and a newest of 2047 is refused.
    if (*newest + 1 >= ORVANDELIX_EPOCH_COUNT)
        throw ToolError("--next: epoch " + std::to_string(*newest) + " is the last one");
    return *newest + 1;
}

// Plans first, to know the path, the size and whether a file can be reused, and then builds. The
// plan only shapes the messages: what happened is taken from the status and was_valid that
// build_dag_file gives back.
void add_build(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand(
        "build", "Build an epoch's DAG file ahead of its load, on several processors; a valid file is kept as it is");
    struct Options {
        uint64_t epoch = 0;
        bool next = false;
        uint64_t threads = 0;
    };
    auto o = std::make_shared<Options>();
    // Set before the option is added, because capture_default_str takes the value shown in the
    // help from the variable at that moment.
    o->threads = default_worker_count();
    CLI::Option* epoch = sub->add_option("--epoch", o->epoch, "Epoch, 0 to 2047")->transform(epoch_value());
    CLI::Option* next = sub->add_flag("--next", o->next, "The epoch after the newest valid DAG file here");
    // This refuses both options together; the case of neither is caught in the callback, since
    // excludes cannot express it.
    epoch->excludes(next);
    sub->add_option("--threads", o->threads, "Threads computing items, 1 to 64 (default: the processors usable)")
        ->capture_default_str()
        ->transform(number_value());
    sub->callback([&exit_status, o, epoch, next] {
        if (epoch->count() == 0 && next->count() == 0) throw usage_error("dags build needs --epoch or --next");
        // The range is checked on the 64-bit value, before the cast to unsigned below. A count of
        // 4294967297 would otherwise shrink to 1 and pass.
        if (o->threads == 0 || o->threads > ORVANDELIX_MAX_THREADS)
            throw usage_error("--threads must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + ", got " +
                              std::to_string(o->threads));
        refuse_unsupported_processor();
        const uint64_t e = o->next ? next_epoch() : o->epoch;
        const auto threads = static_cast<unsigned>(o->threads);
        LoadPlan plan;
        std::string error;
        if (!plan_build(e, &plan, &error)) throw ToolError(error);

        // The estimate appears only when the plan expects a build. It goes to standard error, so
        // standard output holds just the result.
        if (!plan.reuse)
            std::fprintf(stderr, "building the epoch %llu DAG file (%s) in %s\n", static_cast<unsigned long long>(e),
                         generation_estimate(e, plan.file_bytes, threads).c_str(), dag_directory().c_str());
        // A dataset item is 64 bytes, so a dataset of 6400 bytes has 100 items. The count covers
        // the dataset only, without the light cache, and serves both as the end of the progress
        // bar and for the rate printed below.
        const uint64_t items = dataset_bytes(e) / 64;
        progress_start("epoch " + std::to_string(e) + " DAG", items);
        bool was_valid = false;
        // The build takes the epoch's lock; while another process holds it
        // the build waits and says so, then keeps the file that one left
        // valid. Ctrl-C stops it and removes what it left unfinished.
        orv::DagBuildControl control;
        // The steady clock is not moved by changes to the system time. The span covers the whole
        // call, a wait for another process's lock included.
        const auto start = std::chrono::steady_clock::now();
        const int32_t status = build_dag_file(e, threads, &was_valid, control, true);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != STORAGE_OK)
            throw ToolError("building epoch " + std::to_string(e) + " failed: " + storage_status_text(status) + " (" +
                            plan.path + ")");
        // Decided by the build and not by plan.reuse, because another process may have finished
        // the file after the plan was made.
        if (was_valid) {
            std::printf("epoch %llu: DAG file already valid, kept\nfile: %s\n", static_cast<unsigned long long>(e),
                        plan.path.c_str());
        } else {
            char figures[96];
            std::snprintf(figures, sizeof figures, "%.1f s with %u thread%s", seconds, threads, threads == 1 ? "" : "s");
            // The rate is items divided by seconds, cut to a whole number: 1000 items in 8 seconds
            // print as 125 items/s.
            std::printf("epoch %llu: DAG file built in %s (%s items/s)\nfile: %s\n", static_cast<unsigned long long>(e),
                        figures, with_thousands(static_cast<uint64_t>(static_cast<double>(items) / seconds)).c_str(),
                        plan.path.c_str());
        }
        exit_status = 0;
    });
}

}  // namespace

// Exactly one subcommand is required, so "dags" alone is refused by the parser. The shared
// exit_status is handed on to each subcommand, and the callback that runs sets it.
void add_dags_command(CLI::App& app, int& exit_status) {
    CLI::App* dags = app.add_subcommand("dags", "The DAG files in the DAG directory: list, prune, verify, build");
    dags->require_subcommand(1);
    add_build(*dags, exit_status);
    add_list(*dags, exit_status);
    add_prune(*dags, exit_status);
    add_verify(*dags, exit_status);
}

}  // namespace orvtool
