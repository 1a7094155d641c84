// orvandelix dags list | prune | verify: the DAG files in the directory.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "cli_options.h"
#include "commands.h"
#include "dag_check.h"
#include "dag_directory.h"
#include "hex.h"
#include "json.h"
#include "tool_os.h"

namespace orvtool {
namespace {

// pre: text passed epoch_list_value.
std::set<uint64_t> parse_epoch_list(const std::string& text) {
    std::set<uint64_t> epochs;
    for (const std::string_view item : comma_items(text)) epochs.insert(*parse_u64(item));
    return epochs;
}

bool remove_file(const DagFile& f) {
    std::error_code ec;
    std::filesystem::remove(f.path, ec);
    if (ec) std::fprintf(stderr, "orvandelix: cannot remove %s: %s\n", f.path.c_str(), ec.message().c_str());
    return !ec;
}

void add_list(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand("list", "DAG files with epoch, size and header state");
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "One JSON object per line instead of a table");
    sub->callback([&exit_status, json] {
        const std::string dir = dag_directory();
        const std::vector<DagFile> files = list_dag_files();
        if (*json) {
            for (const DagFile& f : files)
                std::printf("{\"epoch\":%llu,\"file\":%s,\"bytes\":%llu,\"state\":%s}\n",
                            static_cast<unsigned long long>(f.epoch), json_quote(f.path).c_str(),
                            static_cast<unsigned long long>(f.size), json_quote(dag_state_name(f.state)).c_str());
        } else {
            std::printf("%s: %zu DAG file%s\n", dir.c_str(), files.size(), files.size() == 1 ? "" : "s");
            if (!files.empty()) std::printf("%6s %12s  %-13s %s\n", "epoch", "size", "header", "file");
            for (const DagFile& f : files)
                std::printf("%6llu %12s  %-13s %s\n", static_cast<unsigned long long>(f.epoch),
                            human_bytes(f.size).c_str(), dag_state_name(f.state), f.name.c_str());
        }
        exit_status = 0;
    });
}

void add_prune(CLI::App& dags, int& exit_status) {
    CLI::App* sub = dags.add_subcommand("prune", "Delete the DAG files of every epoch not kept");
    struct Options {
        std::string keep;
        bool dry_run = false;
    };
    auto o = std::make_shared<Options>();
    sub->add_option("--keep", o->keep, "Comma list of epochs to keep, e.g. 0,1")->required()->check(epoch_list_value());
    sub->add_flag("--dry-run", o->dry_run, "Only say what would be deleted");
    sub->callback([&exit_status, o] {
        const std::set<uint64_t> keep = parse_epoch_list(o->keep);
        uint64_t freed = 0;
        unsigned removed = 0;
        bool failed = false;
        for (const DagFile& f : list_dag_files()) {
            if (keep.count(f.epoch) != 0) continue;
            if (!o->dry_run && !remove_file(f)) {
                failed = true;
                continue;
            }
            std::printf("%s %s (epoch %llu, %s)\n", o->dry_run ? "would remove" : "removed", f.name.c_str(),
                        static_cast<unsigned long long>(f.epoch), human_bytes(f.size).c_str());
            freed += f.size;
            ++removed;
        }
        std::printf("%s %u file%s, %s\n", o->dry_run ? "would remove" : "removed", removed, removed == 1 ? "" : "s",
                    human_bytes(freed).c_str());
        exit_status = failed ? 1 : 0;
    });
}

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
    sub->add_flag("--all", o->all, "Recompute every dataset item (on all processors)")->excludes(samples);
    sub->add_flag("--delete", o->remove, "Delete a damaged file, so that the next load regenerates it");
    sub->callback([&exit_status, o, epoch] {
        if (!o->all && o->samples == 0) throw usage_error("--samples must be 1 or more (or use --all)");
        const std::string dir = dag_directory();
        std::vector<DagFile> files;
        if (epoch->count() != 0) {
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
            if (f.state != DagState::valid) {
                // Not trusted by the library, so not silently wrong either.
                std::printf("%-9s %s: %s, not used; the next load regenerates it\n", "skipped", label.c_str(),
                            dag_state_name(f.state));
                continue;
            }
            const DagCheck c = check_dag_contents(f, o->all ? 0 : o->samples, usable_processors());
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
            std::printf("%-9s %s: %s, %s", c.damaged() ? "DAMAGED" : "ok", label.c_str(), cache.c_str(), items.c_str());
            if (c.damaged()) {
                damaged = true;
                if (o->remove && remove_file(f)) std::printf("; deleted, the next load regenerates it");
            }
            std::printf("\n");
        }
        exit_status = damaged ? 1 : 0;
    });
}

}  // namespace

void add_dags_command(CLI::App& app, int& exit_status) {
    CLI::App* dags = app.add_subcommand("dags", "The DAG files in the DAG directory: list, prune, verify");
    dags->require_subcommand(1);
    add_list(*dags, exit_status);
    add_prune(*dags, exit_status);
    add_verify(*dags, exit_status);
}

}  // namespace orvtool
