// orvandelix seeds and orvandelix hash: the epoch and hash family of exports.
#include <cstdio>
#include <memory>
#include <vector>

#include "cli_options.h"
#include "commands.h"
#include "host_support/host_support.h"
#include "dag_directory.h"
#include "hex.h"

namespace orvtool {
namespace {

// Computes one hash with no DAG file read or written: it makes the epoch's light cache in memory,
// hashes from it and releases it again. The processor is checked first, before memory is taken for
// the cache.
Hash256 light_hash(uint64_t epoch, const Hash256& header, uint64_t nonce) {
    refuse_unsupported_processor();
    // The first block of the epoch stands for all of it: epoch 2 gives block 2 * EPOCH_LENGTH. The
    // cache and the dataset size are both derived from this block, and they must belong to the
    // same epoch for the hash to be right.
    const uint64_t block = epoch * orv::EPOCH_LENGTH;
    orv::LightCache cache = orv::light_cache_make(block);
    if (cache.data == nullptr) throw ToolError("not enough memory for the epoch " + std::to_string(epoch) + " light cache");
    const Hash256 out = orv::hashimoto_light(&cache, orv::dataset_size_of_block(block), header, nonce);
    // The cache is released by hand, and only after the hash has been computed from it into out.
    orv::light_cache_release(&cache);
    return out;
}

}  // namespace

void add_seeds_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand("seeds", "Seed hashes, one epoch per line: <epoch> <64 hex>");
    auto epoch = std::make_shared<uint64_t>(0);
    CLI::Option* epoch_option =
        sub->add_option("--epoch", *epoch, "Only this epoch (default: all 2048)")->transform(epoch_value());
    sub->callback([&global, &exit_status, epoch, epoch_option] {
        const Library& library = open_library(global);
        // The export takes only a pointer to the first entry, so the vector must already hold one
        // for every epoch. The whole table is filled even when a single epoch is asked for.
        std::vector<Hash256> seeds(ORVANDELIX_EPOCH_COUNT);
        library.fn.get_all_seedhashes(seeds.data());
        const uint64_t first = epoch_option->count() != 0 ? *epoch : 0;
        // The range excludes its end: --epoch 5 gives 5 to 6 and prints one line, no option gives
        // 0 to the epoch count.
        const uint64_t last = epoch_option->count() != 0 ? *epoch + 1 : ORVANDELIX_EPOCH_COUNT;
        for (uint64_t e = first; e < last; ++e)
            std::printf("%llu %s\n", static_cast<unsigned long long>(e), to_hex(seeds[e]).c_str());
        exit_status = 0;
    });
}

void add_hash_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "hash", "Final hash (64 hex) of a header and nonce: over the epoch's DAG file when a valid one exists, "
                "else from the light cache (no DAG file is built)");
    struct Options {
        uint64_t epoch = 0;
        std::string header;
        uint64_t nonce = 0;
        bool light = false;
    };
    auto o = std::make_shared<Options>();
    sub->add_option("--epoch", o->epoch, "Epoch, 0 to 2047")->required()->transform(epoch_value());
    sub->add_option("--header", o->header, "Header hash: 64 hex digits, optional 0x")->required()->check(hash_value());
    sub->add_option("--nonce", o->nonce, "Nonce: decimal, or hex after 0x")->required()->transform(number_value());
    sub->add_flag("--light", o->light, "Compute from the light cache even when a valid DAG file exists");
    sub->callback([&global, &exit_status, o] {
        const Library& library = open_library(global);
        // Dereferenced without a test because hash_value has already refused a malformed header
        // during the parse.
        const Hash256 header = *parse_hash256(o->header);
        Hash256 out{};
        const std::optional<DagFile> file = find_dag_file(o->epoch);
        // The order of the tests matters: file->state may be read only once file is known to hold
        // a value. A file that is present but not valid takes the same path as none.
        if (o->light || !file || file->state != DagState::valid) {
            // One hash reads 128 items: computing them beats writing all of them.
            std::fprintf(stderr, "%s; computing the hash from the light cache (no DAG file is built)\n",
                         o->light ? "--light"
                                  : ("no valid epoch " + std::to_string(o->epoch) + " DAG file").c_str());
            out = light_hash(o->epoch, header, o->nonce);
        } else {
            // The object must live until hash_one returns, since the storage passed to it belongs
            // to this load. The summary goes to standard error, leaving the hash alone on standard
            // output.
            const LoadedEpoch loaded(library, o->epoch);
            std::fprintf(stderr, "%s\n", loaded.summary().c_str());
            library.fn.hash_one(loaded.storage(), header, o->nonce, &out);
        }
        std::printf("%s\n", to_hex(out).c_str());
        exit_status = 0;
    });
}

}  // namespace orvtool
