// The test pool as a program of its own, for a miner that a test cannot
// start itself (orvandelix.exe under Wine): EthereumStratum/1.0.0 on
// 127.0.0.1, one epoch 0 job, and its own count of the shares as lines on
// stdout:
//   port P                  listening (printed first)
//   login                   the client subscribed and authorized
//   shares N                N shares arrived: time to stop the miner
//   final R received, V valid, A accepted
// It waits for the client to go before the final count, so that shares
// still in flight when the miner stopped are checked too. Every wait ends
// at the deadline; the exit status is 0 only if N valid shares came and no
// invalid one.
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_pool.h"

namespace {

using namespace orvtool::testing;
using Clock = std::chrono::steady_clock;

constexpr double kDifficulty = 0.00006103515625;  // 2^-14: a few shares a second on two threads

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

unsigned long positive_number(const char* text, const char* what) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || text[used] != '\0' || value == 0)
        throw std::invalid_argument(std::string(what) + " must be a positive whole number, got '" + text + "'");
    return value;
}

int serve(size_t wanted_shares, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty, true});
    say("port " + std::to_string(pool.port()));

    PoolJob job;
    job.id = "w1";
    for (size_t i = 0; i < job.header.size(); ++i) job.header[i] = static_cast<uint8_t>(0x5b * (i + 3));
    pool.send_job(job);

    if (!pool.wait_for_login(left_until(deadline))) {
        say("no login within " + std::to_string(limit.count()) + " s");
        return 1;
    }
    say("login");
    if (!pool.wait_for_shares(wanted_shares, left_until(deadline))) {
        say("only " + std::to_string(pool.shares().size()) + " shares within " + std::to_string(limit.count()) +
            " s");
        return 1;
    }
    say("shares " + std::to_string(wanted_shares));
    const bool client_gone = pool.wait_for_no_client(left_until(deadline));

    size_t valid = 0, accepted = 0;
    const std::vector<ReceivedShare> shares = pool.shares();
    for (const ReceivedShare& share : shares) {
        valid += share.valid ? 1 : 0;
        accepted += share.accepted ? 1 : 0;
    }
    say("final " + std::to_string(shares.size()) + " received, " + std::to_string(valid) + " valid, " +
        std::to_string(accepted) + " accepted");
    if (!client_gone) say("the client was still connected at the deadline");
    return client_gone && valid >= wanted_shares && valid == shares.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SHARES SECONDS\n", argv[0]);
        return 2;
    }
    try {
        const size_t shares = positive_number(argv[1], "SHARES");
        const auto limit = std::chrono::seconds(positive_number(argv[2], "SECONDS"));
        return serve(shares, limit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
}
