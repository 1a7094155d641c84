// orvandelix mine: mine on a pool (EthereumStratum/1.0.0) with the library's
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
    std::string pool;
    std::string user;
    std::string password;
    uint64_t threads = 0;
    uint64_t batch = 256;
    bool json = false;
    double status_interval = 30;
    double reconnect_delay = 1;
    double response_timeout = 10;
};

}  // namespace

void add_mine_command(CLI::App& app, const GlobalOptions& global, int& exit_status) {
    CLI::App* sub = app.add_subcommand(
        "mine",
        "Mine on a pool (EthereumStratum/1.0.0) until Ctrl-C: shares, hashrate and status as lines (builds "
        "an epoch's DAG file first when no valid one exists)");
    auto o = std::make_shared<Options>();
    o->threads = default_worker_count();
    sub->add_option("--pool", o->pool, "The pool: stratum+tcp://host:port")->required();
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
    sub->add_option("--reconnect-delay", o->reconnect_delay, "Seconds before reconnecting after a lost connection")
        ->capture_default_str()
        ->check(seconds_value());
    sub->add_option("--response-timeout", o->response_timeout,
                    "Seconds to wait for the pool's answer to the login, and for the last shares' when stopping")
        ->capture_default_str()
        ->check(seconds_value());

    sub->callback([&global, &exit_status, o, password] {
        if (o->threads == 0 || o->threads > ORVANDELIX_MAX_THREADS)
            throw usage_error("--threads must be 1 to " + std::to_string(ORVANDELIX_MAX_THREADS));
        if (o->user.empty()) throw usage_error("--user must not be empty");
        mine::MineOptions options;
        std::string error;
        const std::optional<mine::PoolAddress> pool = mine::parse_pool_url(o->pool, &error);
        if (!pool) throw usage_error(error);
        options.pools.push_back(*pool);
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
        options.response_timeout = o->response_timeout;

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
