// The test pool as a program of its own, for a miner that a test cannot
// start itself (orvandelix.exe under Wine): EthereumStratum/1.0.0 on
// 127.0.0.1, one epoch 0 job (or, given JOB_SECONDS, a new one that often,
// clean unless `keep` follows), and its own count of the shares as lines on
// stdout:
//   port P                  listening (printed first)
//   job ID HEADER           a job sent, its header in hex
//   login                   the client subscribed and authorized
//   shares N                N shares arrived: time to stop the miner
//   final R received, V valid, A accepted
// It waits for the client to go before the final count, so that shares
// still in flight when the miner stopped are checked too. Every wait ends
// at the deadline; the exit status is 0 only if N valid shares came and no
// invalid one.
#include <algorithm>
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

struct JobCadence {
    std::chrono::milliseconds every{0};  // 0: the first job only
    bool clean = true;
};

// Job n: w1 has the header the Wine test always had, later ones differ.
PoolJob numbered_job(unsigned n, bool clean) {
    PoolJob job;
    job.id = "w" + std::to_string(n);
    job.clean = clean;
    for (size_t i = 0; i < job.header.size(); ++i) job.header[i] = static_cast<uint8_t>(0x5b * (i + 3));
    job.header[0] = static_cast<uint8_t>(job.header[0] + n - 1);
    job.header[1] = static_cast<uint8_t>(job.header[1] + ((n - 1) >> 8));
    std::string hex;
    for (uint8_t byte : job.header) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    say("job " + job.id + " " + hex);
    return job;
}

int serve(size_t wanted_shares, std::chrono::seconds limit, JobCadence cadence) {
    const Clock::time_point deadline = Clock::now() + limit;
    TestPool pool({PoolDialect::ethereum_stratum, "", kDifficulty, true});
    say("port " + std::to_string(pool.port()));

    unsigned jobs = 1;
    pool.send_job(numbered_job(jobs, true));
    Clock::time_point next_job = Clock::now() + cadence.every;
    // Waits as wait(timeout) does, with the cadence's jobs sent meanwhile.
    const auto wait_sending_jobs = [&](const auto& wait) {
        for (;;) {
            const Clock::time_point until = cadence.every.count() > 0 ? std::min(deadline, next_job) : deadline;
            if (wait(left_until(until))) return true;
            if (Clock::now() >= deadline) return false;
            if (cadence.every.count() > 0 && Clock::now() >= next_job) {
                pool.send_job(numbered_job(++jobs, cadence.clean));
                next_job += cadence.every;
            }
        }
    };

    if (!wait_sending_jobs([&](auto timeout) { return pool.wait_for_login(timeout); })) {
        say("no login within " + std::to_string(limit.count()) + " s");
        return 1;
    }
    say("login");
    if (!wait_sending_jobs([&](auto timeout) { return pool.wait_for_shares(wanted_shares, timeout); })) {
        say("only " + std::to_string(pool.shares().size()) + " shares within " + std::to_string(limit.count()) +
            " s");
        return 1;
    }
    say("shares " + std::to_string(wanted_shares));
    const bool client_gone = wait_sending_jobs([&](auto timeout) { return pool.wait_for_no_client(timeout); });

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
    if (argc < 3 || argc > 5 || (argc == 5 && std::string(argv[4]) != "keep")) {
        std::fprintf(stderr, "usage: %s SHARES SECONDS [JOB_SECONDS [keep]]\n", argv[0]);
        return 2;
    }
    try {
        const size_t shares = positive_number(argv[1], "SHARES");
        const auto limit = std::chrono::seconds(positive_number(argv[2], "SECONDS"));
        JobCadence cadence;
        if (argc >= 4) cadence.every = std::chrono::seconds(positive_number(argv[3], "JOB_SECONDS"));
        cadence.clean = argc < 5;
        return serve(shares, limit, cadence);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
}
