// orvandelix: the command-line host of liborvandelix_avx2_intel.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "bench_kernels.h"
#include "cli_options.h"
#include "commands.h"
#include "mine/tls_context.h"

// exit_status is handed to each command's registration and returned only when the parse throws
// nothing; the catch branches pick their own status.
int main(int argc, char** argv) {
    using namespace orvtool;
    CLI::App app{"orvandelix: Ethash DAG files, hashes, searches and benchmarks on liborvandelix_avx2_intel"};
    app.name("orvandelix");
    app.require_subcommand(1);
    app.fallthrough();  // --lib may follow the subcommand too

    GlobalOptions global;
    // CLI11 runs check_library_path on the value during the parse: an empty return accepts it, and
    // other text becomes a ParseError, which ends below with status 2.
    app.add_option("--lib", global.library_path,
                   "The library to load (default: liborvandelix_avx2_intel next to this program, "
                   "then in the lib directory beside it)")
        ->check(check_library_path, "PATH");
    // After --lib, whose value its callback reads.
    app.set_version_flag(
        "--version",
        [&global] {
            // global is captured by reference, so the path is read when the flag is handled, not
            // when it is registered and still unset.
            return version_text(global) + "\n" + tool_kernels_line() + "\npool TLS     " + mine::tls_build_text();
        },
        "The tool's version, the library it loads, whether this processor can run it, the kernel set the tool's "
        "own build chose and whether this build speaks TLS to pools");

    int exit_status = 0;
    add_info_command(app, global, exit_status);
    add_seeds_command(app, global, exit_status);
    add_hash_command(app, global, exit_status);
    add_load_command(app, global, exit_status);
    add_search_command(app, global, exit_status);
    add_bench_command(app, global, exit_status);
    add_verify_command(app, global, exit_status);
    add_dags_command(app, exit_status);
    add_mine_command(app, global, exit_status);

    // CLI11 signals help and version with exceptions derived from ParseError, so their handlers
    // must stand before the ParseError one; behind it, --help would be reported as an error with
    // status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 would only say that a subcommand is required.
        const std::string subcommand = subcommand_error(app, e);
        if (!subcommand.empty()) {
            std::fprintf(stderr, "orvandelix: error: %s\n", subcommand.c_str());
            return 2;
        }
        // One line, where CLI11 would add a second pointing at --help.
        std::fprintf(stderr, "orvandelix: error: %s (see orvandelix --help)\n", e.what());
        return 2;
    } catch (const ToolError& e) {
        // Pushes out what was already printed, so that it comes before the error when both streams
        // go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "orvandelix: error: %s\n", e.what());
        return e.exit_status;
    }
    return exit_status;
}
