// orvandelix mine: mine on a pool (EthereumStratum/1.0.0 or the older dialect) with the library's
// workers until Ctrl-C, reporting shares and hashrate.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "mine/pool_client.h"
#include "tool_os.h"

#ifdef ORVANDELIX_VERSION
#define ORVANDELIX_MINE_AGENT "orvandelix/" ORVANDELIX_VERSION
#else
#define ORVANDELIX_MINE_AGENT "orvandelix"
#endif

namespace orvtool {
namespace {

volatile std::sig_atomic_t g_stop_requests = 0;
extern "C" void on_stop_request(int) { g_stop_requests = g_stop_requests + 1; }

// SIGTERM as Ctrl-C, for service managers; the handling before comes back
// with the scope's end.
class TerminateRequestScope {
public:
    explicit TerminateRequestScope(void (*handler)(int)) : previous_(std::signal(SIGTERM, handler)) {}
    ~TerminateRequestScope() { std::signal(SIGTERM, previous_); }
    TerminateRequestScope(const TerminateRequestScope&) = delete;
    TerminateRequestScope& operator=(const TerminateRequestScope&) = delete;

private:
    void (*previous_)(int);
};

struct Options {
    std::vector<std::string> pools;
    std::string user;
    std::string password;
    uint64_t threads = 0;
    uint64_t batch = 256;
    bool json = false;
    double status_interval = 30;
    double reconnect_delay = 1;
    double reconnect_delay_max = 60;
    uint64_t attempts_per_pool = 3;
    double failback_after = 600;
    double job_timeout = 300;
    double submit_timeout = 30;
    bool no_background_build = false;
    double response_timeout = 10;
    double hashrate_interval = 30;
};

}  // namespace

void add_mine_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "mine",
        "Mine on a pool (EthereumStratum/1.0.0, or eth_getWork over stratum1+tcp) until Ctrl-C: shares, "
        "hashrate and status as lines (builds an epoch's DAG file first when no valid one exists)");
    auto o = std::make_shared<Options>();
    o->threads = default_worker_count();
    sub->add_option("--pool", o->pools,
                    "The pool (several: failover, in order): stratum+tcp://host:port (EthereumStratum/1.0.0) or "
                    "stratum1+tcp://host:port "
                    "(eth_submitLogin / eth_getWork / eth_submitWork)")
        ->required();
    sub->add_option("--user", o->user, "The pool login, usually a wallet address (with .worker)")->required();
    CLI::Option* password = sub->add_option(
        "--password", o->password,
        "The pool password (default: $ORVANDELIX_POOL_PASSWORD, which keeps it out of the process list, else x)");
    sub->add_option("--threads", o->threads,
                    "Workers, 1 to " + std::to_string(ORVANDELIX_MAX_THREADS) + " (default: the processors usable)")
        ->capture_default_str()
        ->transform(number_value());
    sub->add_option("--batch", o->batch, "Nonces per worker batch (256 recommended)")
        ->capture_default_str()
        ->transform(batch_value());
    sub->add_flag("--json", o->json, "JSON lines with timestamps instead of text");
    sub->add_option("--status-interval", o->status_interval, "Seconds between status lines")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--reconnect-delay", o->reconnect_delay,
                    "Seconds before the next connection attempt; doubles with each failed one")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--reconnect-delay-max", o->reconnect_delay_max, "The longest wait before an attempt, in seconds")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--attempts-per-pool", o->attempts_per_pool,
                    "Failed attempts in a row on a pool before trying the next --pool")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1000}));
    sub->add_option("--failback-after", o->failback_after,
                    "Seconds on another pool before the first --pool is tried again")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--job-timeout", o->job_timeout, "Seconds without a job after which a pool counts as down")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--submit-timeout", o->submit_timeout,
                    "Seconds without the answer to a share after which a pool counts as down")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_flag("--no-background-build", o->no_background_build,
                  "Do not build the next epoch's DAG file in the background while mining (it is then built at the "
                  "epoch change, with the workers waiting)");
    sub->add_option("--response-timeout", o->response_timeout,
                    "Seconds to wait for the pool's answer to the login, and for the last shares' when stopping")
        ->capture_default_str()
        ->check(seconds_value());

    sub->add_option("--hashrate-interval", o->hashrate_interval,
                    "Seconds between hashrate reports to a stratum1+tcp pool (eth_submitHashrate)")
        ->capture_default_str()
        ->check(seconds_value());

    sub->callback([&global, &exit_status, o, password] {
        if (o->threads == 0 || o->threads > ORVANDELIX_MAX_THREADS)
            throw usage_error("--threads must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS));
        if (o->user.empty()) throw usage_error("--user must not be empty");
        mine::MineOptions options;
        std::string error;
        for (const std::string& url : o->pools) {
            const std::optional<mine::PoolAddress> pool = mine::parse_pool_url(url, &error);
            if (!pool) throw usage_error(error);
            options.pools.push_back(*pool);
        }
        options.user = o->user;
        if (password->count() != 0) {
            options.password = o->password;
        } else {
            const char* from_environment = std::getenv("ORVANDELIX_POOL_PASSWORD");
            options.password = from_environment != nullptr ? from_environment : "x";
        }
        options.agent = ORVANDELIX_MINE_AGENT;
        options.threads = o->threads;
        options.batch = o->batch;
        options.json = o->json;
        options.status_interval = o->status_interval;
        options.reconnect_delay = o->reconnect_delay;
        options.reconnect_delay_max = o->reconnect_delay_max;
        options.attempts_per_pool = static_cast<unsigned>(o->attempts_per_pool);
        options.failback_after = o->failback_after;
        options.job_timeout = o->job_timeout;
        options.submit_timeout = o->submit_timeout;
        options.background_builds = !o->no_background_build;
        options.response_timeout = o->response_timeout;
        options.hashrate_interval = o->hashrate_interval;

        const Library& library = open_library(global);
        std::vector<Hash256> seeds(ORVANDELIX_EPOCH_COUNT);
        library.fn.get_all_seedhashes(seeds.data());

        g_stop_requests = 0;
        const InterruptHandlerScope interrupt(on_stop_request);
        const TerminateRequestScope terminate(on_stop_request);
        const mine::MineOutcome outcome =
            mine::run_mining(library, options, seeds, [] { return static_cast<int>(g_stop_requests); });
        if (!outcome.fatal_error.empty()) throw ToolError(outcome.fatal_error);
        exit_status = 0;
    });
}

}  // namespace orvtool
