// orvandelix load: build or reuse an epoch's DAG file and load it, timed.
#include <cstdio>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "dag_directory.h"
#include "json.h"
#include "large_page_reserve.h"
#include "tool_os.h"

namespace orvtool {

void add_load_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand("load", "Build (first time) or reuse an epoch's DAG file and load it");
    struct Options {
        uint64_t epoch = 0;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    sub->add_option("--epoch", o->epoch, "Epoch, 0 to 2047")->required()->transform(epoch_value());
    sub->add_flag("--json", o->json, "One JSON object instead of text");
    sub->callback([&global, &exit_status, o] {
        const Library& library = open_library(global);
        const LoadedEpoch loaded(library, o->epoch);
        if (o->json) {
            std::printf("{\"epoch\":%llu,\"file\":%s,\"generated\":%s,\"seconds\":%s,\"hugetlb\":%s}\n",
                        static_cast<unsigned long long>(o->epoch), json_quote(loaded.path()).c_str(),
                        loaded.generated() ? "true" : "false", json_number(loaded.seconds(), 3).c_str(),
                        loaded.hugetlb() ? "true" : "false");
        } else {
            std::printf("%s\nfile: %s\n", loaded.summary().c_str(), loaded.path().c_str());
            const LargePages pages = large_pages();
            if (!loaded.hugetlb() && pages.known && pages.page_bytes != 0)
                std::printf("%s\n",
                            ordinary_pages_hint(o->epoch, true, pages, huge_pages_of_epoch(o->epoch)).c_str());
        }
        exit_status = 0;
    });
}

}  // namespace orvtool
