// orvandelix mine: mine on a pool (EthereumStratum/1.0.0 or the older dialect) with the library's
// workers until Ctrl-C, reporting shares and hashrate.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench_kernels.h"
#include "cli_options.h"
#include "commands.h"
#include "dag_directory.h"
#include "large_page_reserve.h"
#include "library_loader.h"
#include "mine/mine_report.h"
#include "mine/pool_client.h"
#include "mine/tls_context.h"
#include "monitor/api_routes.h"
#include "monitor/http_server.h"
#include "monitor/snapshot_box.h"
#include "tool_os.h"

#ifdef ORVANDELIX_VERSION
// Joined by the compiler from adjacent string literals, so ORVANDELIX_VERSION must be defined as a
// quoted string.
#define ORVANDELIX_MINE_AGENT "orvandelix/" ORVANDELIX_VERSION
#else
#define ORVANDELIX_MINE_AGENT "orvandelix"
#endif

namespace orvtool {
namespace {

// What the command line sets: a run's options, their defaults those of a
// run, beside the few that the command line words differently.
struct MineCommandOptions {
    mine::MineOptions run;
    std::vector<std::string> pools;  // as typed, parsed when the command runs
    // 64 bits wide: a count past an unsigned meets the range check, not a
    // failed conversion.
    uint64_t attempts_per_pool = run.attempts_per_pool;
    bool no_background_build = !run.background_builds;
    bool no_prune = !run.prune;
    std::string api;  // [ADDRESS:]PORT, empty: no API
    // In the order given; which --pool each belongs to comes from the
    // order of the command line.
    std::vector<std::string> pool_cas;
    std::vector<std::string> pool_fingerprints;
    bool insecure_tls = false;
    bool reserve_huge_pages = false;
};

// The options that say how to trust a pool's certificate, as given.
struct TlsOptionsGiven {
    std::optional<std::string> ca_for_all;  // a --pool-ca before any --pool
    // Entry i belongs to pool i, and is empty when that pool was given no such option; the same
    // holds for fingerprint.
    std::vector<std::optional<std::string>> ca;  // beside the pools
    std::vector<std::optional<std::string>> fingerprint;
};

// --pool-ca and --pool-fingerprint belong to the --pool they follow; a
// --pool-ca before any --pool to every pool.
TlsOptionsGiven tls_options_given(const CLI::App& sub, const MineCommandOptions& o, const CLI::Option* pool_option,
                                  const CLI::Option* ca_option, const CLI::Option* fingerprint_option) {
    TlsOptionsGiven given;
    given.ca.resize(o.pools.size());
    given.fingerprint.resize(o.pools.size());
    size_t pools_seen = 0, cas_seen = 0, fingerprints_seen = 0;
    for (const CLI::Option* option : sub.parse_order()) {
        if (option == pool_option) {
            ++pools_seen;
        } else if (option == ca_option && cas_seen < o.pool_cas.size()) {
            std::optional<std::string>& slot = pools_seen == 0 ? given.ca_for_all : given.ca[pools_seen - 1];
            if (slot)
                throw ToolError(pools_seen == 0 ? "--pool-ca is given twice before the first --pool"
                                                : "--pool-ca is given twice for --pool " + o.pools[pools_seen - 1]);
            slot = o.pool_cas[cas_seen++];
        } else if (option == fingerprint_option && fingerprints_seen < o.pool_fingerprints.size()) {
            if (pools_seen == 0)
                throw ToolError("--pool-fingerprint pins the certificate of the --pool it follows: give it after that "
                                "--pool");
            if (given.fingerprint[pools_seen - 1])
                throw ToolError("--pool-fingerprint is given twice for --pool " + o.pools[pools_seen - 1]);
            given.fingerprint[pools_seen - 1] = o.pool_fingerprints[fingerprints_seen++];
        }
    }
    return given;
}

// Each pool's TLS settings and, for a TLS pool, its context; a TLS option
// that cannot apply, a bad CA file or pin, or a TLS pool on a build
// without TLS ends the run before it starts.
void settle_tls(const TlsOptionsGiven& given, bool insecure, mine::MineOptions& options) {
    // options.pools must be filled before this call, and given must come from the same list,
    // because everything here is matched by index. The options that cannot apply are refused
    // first, then each pool gets its settings, and the contexts are made last.
    const auto& pools = options.pools;
    const bool any_tls = std::any_of(pools.begin(), pools.end(), [](const mine::PoolAddress& p) { return p.tls; });
    if (any_tls && !mine::tls_built_in())
        throw ToolError("this build of orvandelix has no TLS; use a stratum+tcp:// or stratum1+tcp:// pool address, "
                        "or a build with OpenSSL");
    // These two options apply to all pools, so one TLS pool is enough to accept them. An option
    // tied to a single pool is checked against that pool in the loop below.
    if (!any_tls && (given.ca_for_all || insecure))
        throw ToolError(std::string(insecure ? "--insecure-tls" : "--pool-ca") +
                        " is for TLS pools (stratum+ssl://, stratum1+ssl://), and no --pool is one");
    for (size_t i = 0; i < pools.size(); ++i) {
        mine::PoolTls tls;
        const std::string label = mine::pool_label(pools[i]);
        if (!pools[i].tls && (given.ca[i] || given.fingerprint[i]))
            throw ToolError(std::string(given.ca[i] ? "--pool-ca" : "--pool-fingerprint") +
                            " is for TLS pools (stratum+ssl://, stratum1+ssl://), and " + label + " is not one");
        // Only a CA given for this very pool conflicts with a pin. A CA given for all pools may
        // stand beside one, so that a single pool of several can be pinned.
        if (given.ca[i] && given.fingerprint[i])
            throw ToolError("--pool-ca and --pool-fingerprint both given for " + label +
                            ": a pinned certificate is accepted whoever issued it; give one of them");
        if (given.fingerprint[i]) {
            std::string error;
            tls.pin = mine::parse_fingerprint(*given.fingerprint[i], &error);
            if (!tls.pin) throw ToolError(error + " (for " + label + ")");
        }
        // The pool's own CA file comes before the one for all pools; an empty string means that
        // none was given.
        tls.ca_file = given.ca[i] ? *given.ca[i] : given.ca_for_all.value_or("");
        tls.insecure = insecure;
        // Added for plain pools as well, so that entry i of pool_tls stays the entry of pool i.
        options.pool_tls.push_back(tls);
    }
#if ORVANDELIX_HAVE_TLS
    // A second pass, so that mistakes in the options of every pool are reported before the first
    // context is made. A plain pool adds a null pointer, which keeps tls_contexts in step with
    // pools.
    for (size_t i = 0; i < pools.size(); ++i) {
        std::shared_ptr<mine::TlsPoolContext> context;
        std::string error;
        // The context is made only for a TLS pool, since && stops at the first false operand; a
        // null result there is a failure with its text in error.
        if (pools[i].tls && !(context = mine::TlsPoolContext::make(options.pool_tls[i], &error)))
            throw ToolError(error);
        options.tls_contexts.push_back(context);
    }
#endif
}

// What the API says of the run from its start.
monitor::RunFacts run_facts(const Library& library, const mine::MineOptions& options) {
    // Gathered once, before the server starts, from the library and the settled options, so it
    // must be called after pools, threads and batch have their final values.
    monitor::RunFacts facts;
#ifdef ORVANDELIX_VERSION
    facts.tool_version = ORVANDELIX_VERSION;
#endif
    facts.library = library_soname(library.path);
    if (facts.library.empty()) {
        // Without a soname the last part of the path is shown: "/opt/lib/x.so" gives "x.so", and a
        // path with no separator is shown whole. Both kinds of slash are accepted.
        const size_t slash = library.path.find_last_of("/\\");
        facts.library = slash == std::string::npos ? library.path : library.path.substr(slash + 1);
    }
    // The library picks its kernels by the same rule as this tool's own hashing.
    facts.kernel = tool_kernel_set();
    facts.processor_supported = library.fn.compat() == 1;
    facts.threads = options.threads;
    facts.batch = options.batch;
    // Each address goes through pool_label, the same text that the TLS errors use for a pool.
    for (const mine::PoolAddress& pool : options.pools) facts.pools.push_back(mine::pool_label(pool));
    return facts;
}

// The library is still inside an epoch's load on another thread, and a load
// cannot be stopped: leave now, without the exit-time cleanup that would
// release the library's state under it. Everything else is done (the
// summary is queued, a file the load began is removed); a DAG file left
// incomplete is regenerated by the next load. The queued lines go first,
// then these, written directly.
[[noreturn]] void leave_during_load(mine::ReportOutput& output, uint64_t epoch, bool file_removed,
                                    const std::string& fatal_error) {
    output.close();
    std::fprintf(stderr, "orvandelix: stopped during the load of epoch %llu; %s\n",
                 static_cast<unsigned long long>(epoch),
                 file_removed ? "the DAG file it was generating is removed"
                              : "a DAG file it leaves incomplete is regenerated by the next load");
    if (!fatal_error.empty()) std::fprintf(stderr, "orvandelix: error: %s\n", fatal_error.c_str());
    std::fflush(stderr);
    give_back_lent_pages_now();
    std::_Exit(fatal_error.empty() ? 0 : 1);
}

}  // namespace

void add_mine_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "mine",
        "Mine on a pool (EthereumStratum/1.0.0, or eth_getWork over stratum1+tcp) until Ctrl-C: shares, "
        "hashrate and status as lines (builds an epoch's DAG file first when no valid one exists)");
    auto o = std::make_shared<MineCommandOptions>();
    o->run.threads = default_worker_count();
    CLI::Option* pool_option =
        sub->add_option("--pool", o->pools,
                        "The pool (several: failover, in order): stratum+tcp://host:port (EthereumStratum/1.0.0) or "
                        "stratum1+tcp://host:port (eth_submitLogin / eth_getWork / eth_submitWork); over TLS "
                        "stratum+ssl:// or stratum1+ssl:// (also +tls://), the certificate verified against the "
                        "system's store and the host")
            ->required()
            ->allow_extra_args(false);
    CLI::Option* ca_option =
        sub->add_option("--pool-ca", o->pool_cas,
                        "A CA or self-signed certificate (PEM file) to trust for the --pool it follows (before any "
                        "--pool: for all)")
            ->allow_extra_args(false);
    CLI::Option* fingerprint_option =
        sub->add_option("--pool-fingerprint", o->pool_fingerprints,
                        "The SHA-256 of the certificate of the --pool it follows (64 hex digits, colons allowed): "
                        "that certificate is accepted whatever its issuer, name and dates, and no other")
            ->allow_extra_args(false);
    sub->add_flag("--insecure-tls", o->insecure_tls,
                  "Do not verify TLS pools' certificates (said at every connection): anyone on the way can read and "
                  "change the connection");
    sub->add_option("--user", o->run.user, "The pool login, usually a wallet address (with .worker)")->required();
    CLI::Option* password = sub->add_option(
        "--password", o->run.password,
        "The pool password (default: $ORVANDELIX_POOL_PASSWORD, which keeps it out of the process list, else x)");
    sub->add_option("--threads", o->run.threads,
                    "Workers, 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + " (default: the processors usable)")
        ->capture_default_str()
        ->transform(number_value());
    sub->add_option("--batch", o->run.batch, "Nonces per worker batch (256 recommended)")
        ->capture_default_str()
        ->transform(batch_value());
    sub->add_flag("--json", o->run.json, "JSON lines with timestamps instead of text");
    sub->add_option("--status-interval", o->run.status_interval, "Seconds between status lines")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--reconnect-delay", o->run.reconnect_delay,
                    "Seconds before the next connection attempt; doubles with each failed one")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--reconnect-delay-max", o->run.reconnect_delay_max,
                    "The longest wait before an attempt, in seconds")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--attempts-per-pool", o->attempts_per_pool,
                    "Failed attempts in a row on a pool before trying the next --pool")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1000}));
    sub->add_option("--failback-after", o->run.failback_after,
                    "Seconds on another pool before the first --pool is tried again")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--job-timeout", o->run.job_timeout, "Seconds without a job after which a pool counts as down")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--submit-timeout", o->run.submit_timeout,
                    "Seconds without the answer to a share after which a pool counts as down")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_flag("--no-background-build", o->no_background_build,
                  "Do not build the next epoch's DAG file in the background while mining (it is then built at the "
                  "epoch change, with the workers waiting)");
    sub->add_option("--next-build-delay", o->run.next_build_delay,
                    "Seconds of mining an epoch before the next epoch's DAG file is built in the background, counted "
                    "from the first hashes on it (0: at once), so that short runs write no file they do not use")
        ->capture_default_str()
        ->check(delay_value());
    sub->add_flag("--no-prune", o->no_prune,
                  "Keep every DAG file this run builds (by default a change to the next epoch removes those it "
                  "built of epochs before the previous one)");
    sub->add_flag("--preload-next", o->run.preload_next,
                  "Load the next epoch's DAG into memory as soon as its file is valid, beside the current one, so "
                  "that the change to it does not wait for a load (needs that epoch's file size plus 1 GiB of "
                  "memory free; without it, says so and goes on)");
    sub->add_flag("--reserve-huge-pages", o->reserve_huge_pages,
                  "As root: before each load raise the large-page reserve by what the epochs held lack (two with "
                  "--preload-next), and give back exactly what was added when the run ends (Linux)");
    sub->add_option("--response-timeout", o->run.response_timeout,
                    "Seconds to wait for the pool's answer to each request of the login, and for the last shares' when "
                    "stopping")
        ->capture_default_str()
        ->check(seconds_value());

    sub->add_option("--hashrate-interval", o->run.hashrate_interval,
                    "Seconds between hashrate reports to a stratum1+tcp pool (eth_submitHashrate)")
        ->capture_default_str()
        ->check(seconds_value());

    CLI::Option* api = sub->add_option("--api", o->api,
                    "Serve a read-only HTTP API and page at [ADDRESS:]PORT: /api/summary, /api/history, /metrics "
                    "(Prometheus), / (PORT alone binds 127.0.0.1; 0 picks a free port; another address exposes the "
                    "miner's figures to whoever can reach it)");

    sub->callback([&global, &exit_status, o, password, api, sub, pool_option, ca_option, fingerprint_option] {
        if (o->run.threads == 0 || o->run.threads > ORVANDELIX_MAX_THREADS)
            throw usage_error("--threads must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + ", got " +
                              std::to_string(o->run.threads));
        if (o->run.user.empty()) throw usage_error("--user must not be empty");
        mine::MineOptions options = o->run;
        std::string error;
        for (const std::string& url : o->pools) {
            const std::optional<mine::PoolAddress> pool = mine::parse_pool_url(url, &error);
            if (!pool) throw usage_error(error);
            options.pools.push_back(*pool);
        }
        settle_tls(tls_options_given(*sub, *o, pool_option, ca_option, fingerprint_option), o->insecure_tls, options);
        if (password->count() == 0) {
            const char* from_environment = std::getenv("ORVANDELIX_POOL_PASSWORD");
            options.password = from_environment != nullptr ? from_environment : "x";
        }
        options.agent = ORVANDELIX_MINE_AGENT;
        options.attempts_per_pool = static_cast<unsigned>(o->attempts_per_pool);
        options.background_builds = !o->no_background_build;
        options.prune = !o->no_prune;

        std::optional<monitor::ListenAddress> api_address;
        if (api->count() != 0 && !(api_address = monitor::parse_listen_address(o->api, &error))) throw usage_error(error);

        if (o->reserve_huge_pages)
            if (const std::string refusal = reserve_option_refusal(); !refusal.empty()) throw ToolError(refusal);

        const Library& library = open_library(global);
        // Every job needs a DAG file: a directory no load can use is said
        // before any pool is asked, in the words of `info`. The disk is
        // looked at once a job names the epoch, before its file is built.
        if (const std::string problem = dag_directory_load_problem(); !problem.empty()) throw ToolError(problem);
        std::vector<Hash256> seeds(ORVANDELIX_EPOCH_COUNT);
        library.fn.get_all_seedhashes(seeds.data());

        // Outlives the run, whose storages are released before it gives back.
        std::optional<ReserveLoan> loan;
        if (o->reserve_huge_pages) options.large_page_loan = &loan.emplace("for mining");

        // From the first line of the run to its last; an error thrown out of
        // here is said after the lines queued before it.
        mine::ReportOutput output;
        // Started before the run and stopped after it: the run's thread
        // publishes into the box, which outlives both.
        std::optional<monitor::SnapshotBox> api_box;
        std::optional<monitor::HttpServer> api_server;
        if (api_address) {
            api_box.emplace(run_facts(library, options));
            api_server.emplace(monitor::api_content_per_version(*api_box));
            if (!api_server->start(*api_address, &error)) throw ToolError(error);
            mine::report_api(mine::Report{options.json}, api_server->bound());
            options.api = &*api_box;
        }

        // Ctrl-C, SIGTERM and SIGHUP alike: the run's end, status 0 (stop_request.h).
        const StopRequestScope stop;
        const mine::MineOutcome outcome =
            mine::run_mining(library, options, seeds, [] { return stop_requests().load(); });
        if (outcome.load_left_running)
            leave_during_load(output, *outcome.load_left_running, outcome.load_file_removed, outcome.fatal_error);
        if (!outcome.fatal_error.empty()) throw ToolError(outcome.fatal_error);
        exit_status = 0;
    });
}

}  // namespace orvtool
