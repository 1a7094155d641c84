// A mining pool for the tests of `orvandelix mine`: one server on 127.0.0.1
// (an ephemeral port) speaking one stratum dialect, driven by the test.
// It checks every share on its own, from the epoch 0 light cache: it never
// trusts the miner's hash nor its difficulty-to-target conversion.
// Everything it does is bounded in time, and it stops with its object.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tls_front.h"

namespace orvtool::testing {

using Bytes32 = std::array<uint8_t, 32>;

enum class PoolDialect {
    ethereum_stratum,  // EthereumStratum/1.0.0: mining.subscribe / authorize / notify / submit
    eth_proxy,         // the older one: eth_submitLogin / eth_getWork / eth_submitWork / eth_submitHashrate
};

// A job as the pool hands it out. The seed picks the epoch; the tests use
// epoch 0's (all zero bytes) unless they test an epoch change or an unknown seed.
struct PoolJob {
    std::string id;  // hex; eth_proxy has no job ids (the header identifies the work)
    Bytes32 seed{};
    Bytes32 header{};
    bool clean = true;  // ethereum_stratum's "clean jobs"
};

// A share as the pool received it, and its own verdict.
struct ReceivedShare {
    std::string job_id;     // ethereum_stratum; empty for eth_proxy
    uint64_t nonce = 0;     // the full 64-bit nonce (extranonce bytes included)
    std::string miner_part; // as sent (ethereum_stratum), or the 16 hex digits (eth_proxy)
    double difficulty = 0;  // the difficulty in force for that job
    bool known_job = false; // the job was handed out and not cleared by a clean job after it
    bool valid = false;     // final hash at or below the job's target (and mix digest right for eth_proxy)
    bool accepted = false;  // what the pool answered
    std::chrono::steady_clock::time_point at;
};

struct TestPoolOptions {
    PoolDialect dialect = PoolDialect::ethereum_stratum;
    std::string extranonce = "";  // hex, 0 to 3 bytes, sent in the subscribe answer
    double difficulty = 1.0;      // in force from the first job; must be one of target_of_difficulty's table
    bool answer_submits = true;   // false: submits are read and never answered (a pool that stopped answering)
    // Set: the pool speaks only TLS with this certificate (the same dialects,
    // the same checks); a build without TLS throws std::invalid_argument.
    std::optional<TestPoolTls> tls = std::nullopt;
    // Set: epoch 0 shares are judged over the dataset of this DAG file (the
    // test run's own), for a miner that finds more shares a second than the
    // light evaluation can check; empty: over the light cache, as any pool
    // that holds no dataset.
    std::string epoch0_dag_file = "";
};

// Where the library keeps epoch 0's DAG file under this home.
std::string epoch0_dag_file_in_home(const std::string& home);

class TestPool {
public:
    // Listens on 127.0.0.1, port chosen by the kernel, before returning.
    explicit TestPool(TestPoolOptions options = {});
    // Closes every connection and the listener; joins its thread.
    ~TestPool();
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    // The port clients connect to (the TLS one for a TLS pool).
    uint16_t port() const;
    // "stratum+tcp://127.0.0.1:<port>" or "stratum1+tcp://127.0.0.1:<port>" by dialect;
    // "stratum+ssl://" and "stratum1+ssl://" for a TLS pool.
    std::string url() const;
    // A TLS pool's handshakes so far, in order, each with the server name the
    // client sent; empty for a plain pool. A connection counts in connections()
    // only once its handshake completed.
    std::vector<TlsHandshake> tls_handshakes() const;

    // Waits until a client has completed the handshake (subscribed and authorized,
    // or logged in) on a connection that is still open; false after timeout.
    bool wait_for_login(std::chrono::milliseconds timeout);
    // Connections accepted so far (a reconnect makes it grow).
    int connections() const;

    // Sends a job to the connected client (ethereum_stratum: mining.notify; eth_proxy:
    // a pushed {"id":0,"result":[header, seed, boundary]}); also what later logins
    // and eth_getWork get. The difficulty and extranonce then in force are the job's
    // (a later stratum login gets the job with those in force at the login).
    // The first epoch 0 job of a process first makes the light cache (about a second).
    void send_job(const PoolJob& job);
    // ethereum_stratum: mining.set_difficulty, in force from the next send_job;
    // eth_proxy: the boundary of the next job.
    void set_difficulty(double difficulty);
    // ethereum_stratum: mining.set_extranonce (hex), in force from the next send_job;
    // sent only to a client that asked with mining.extranonce.subscribe (another keeps
    // its extranonce), and given to later subscriptions.
    void set_extranonce(const std::string& hex);
    // Requests of this method are read from now on and never answered: a
    // pool that hangs in the handshake.
    void leave_unanswered(const std::string& method);
    // A raw line, newline added, for malformed-input tests.
    void send_raw(const std::string& line);
    // Closes the current client connection (the listener stays open).
    void drop_connection();

    // Shares received so far, in arrival order.
    std::vector<ReceivedShare> shares() const;
    // Waits until at least n shares arrived; false after timeout.
    bool wait_for_shares(size_t n, std::chrono::milliseconds timeout);
    // Waits until no client is connected: one that closed its end is let go
    // only once every line it sent has been read and checked, so after the
    // miner has exited this is the moment the pool's counts are final (its
    // check of each share lags behind a fast miner). False after timeout.
    bool wait_for_no_client(std::chrono::milliseconds timeout);
    // eth_submitHashrate reports received (the hashrate values).
    std::vector<uint64_t> hashrate_reports() const;
    // Every line the client sent, for protocol checks.
    std::vector<std::string> received_lines() const;

private:
    struct State;
    State* state_;
};

// The pool's difficulty-to-target rule, from a table of literal values
// (never computed): difficulty 1 is 00000000ffff0000...0, the target for D is
// that number divided by D. Throws std::invalid_argument for a value not in the table.
Bytes32 target_of_difficulty(double difficulty);

}  // namespace orvtool::testing
