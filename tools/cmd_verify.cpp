// orvandelix verify: the published vectors through the library's exports.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "hex.h"
#include "published_vectors.h"

namespace orvtool {

// Registers a subcommand that recomputes known results through the loaded library and compares
// them as hex text. Seeds are checked first, as they need no DAG, so their results are printed
// before the epoch 0 load that the hash checks depend on. Both groups go through one reporting
// lambda that counts failures, and that count decides the closing line and the exit status.
void add_verify_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "verify", "Check the library against published seed hashes and epoch 0 hashes (loads the epoch 0 DAG, building it first when no valid one exists, saying its size and expected time)");
    sub->callback([&global, &exit_status] {
        const Library& library = open_library(global);
        unsigned failed = 0;
        // A mismatch is counted and the run goes on, so one run shows every vector that disagrees.
        const auto report = [&failed](bool ok, const std::string& what, const std::string& got) {
            if (!ok) ++failed;
            std::printf("%-8s %s%s\n", ok ? "ok" : "MISMATCH", what.c_str(), ok ? "" : (" (got " + got + ")").c_str());
        };

        // The export gets only a pointer, so the vector must already have room for all epochs.
        std::vector<Hash256> seeds(ORVANDELIX_EPOCH_COUNT);
        library.fn.get_all_seedhashes(seeds.data());
        for (const SeedVector& v : SEED_VECTORS) {
            const std::string got = to_hex(seeds[v.epoch]);
            report(got == v.seed, "seed of epoch " + std::to_string(v.epoch) + " = " + v.seed, got);
        }

        const LoadedEpoch loaded(library, 0);
        std::fprintf(stderr, "%s\n", loaded.summary().c_str());
        for (const HashVector& v : EPOCH0_HASH_VECTORS) {
            Hash256 out{};
            library.fn.hash_one(loaded.storage(), *parse_hash256(v.header), v.nonce, &out);
            const std::string got = to_hex(out);
            // The text needs 19 bytes: 0x, sixteen digits and the terminator.
            char nonce[24];
            std::snprintf(nonce, sizeof nonce, "0x%016llx", static_cast<unsigned long long>(v.nonce));
            report(got == v.final_hash, std::string("epoch 0 hash of ") + v.header + " nonce " + nonce + " = " +
                                            v.final_hash, got);
        }
        const unsigned total = std::size(SEED_VECTORS) + std::size(EPOCH0_HASH_VECTORS);
        std::printf("%u of %u vectors agree\n", total - failed, total);
        exit_status = failed == 0 ? 0 : 1;
    });
}

}  // namespace orvtool
