// The test pool against a tiny raw client: what `orvandelix mine` will see.
#include "test_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/epoch_params.h"
#include "core/hashimoto_light.h"
#include "support/epoch0_cache.h"

namespace orvtool::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Writes the first byte first and adds no 0x prefix, so a big-endian hash or target reads as the
// number it stands for; the eth_proxy test puts the prefix on itself.
std::string hex_of(const Bytes32& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Pads with zeros to at least `digits` characters: hex_u64(0x102, 14) gives 00000000000102. A
// larger value is not cut to that width, so callers take the extranonce off first. The buffer fits
// the 16 digits a 64-bit value can need, plus the terminating zero.
std::string hex_u64(uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

// filled(7, 0) is 07 followed by 31 zero bytes. As a seed it differs from epoch 0's zero seed,
// which lets a test submit any nonce without searching for a good one.
Bytes32 filled(uint8_t first, uint8_t rest) {
    Bytes32 out;
    out.fill(rest);
    out[0] = first;
    return out;
}

// Connects at construction; every read waits at most its timeout.
class RawClient {
public:
    // The pool listens before its constructor returns, so a client can be built right after it
    // with no wait or retry.
    explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the test pool");
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising SIGPIPE,
    // which would end the whole test program. ASSERT_EQ returns from this function only: after a
    // failed send the caller still goes on to its read.
    void send_line(const std::string& line) {
        const std::string data = line + "\n";
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    void send(const json& message) { send_line(message.dump()); }

    // The next line, or nothing after the timeout or at the end of the stream.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s) {
        // One deadline covers the whole line, so a line arriving in pieces does not restart the
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the clock and the socket are looked at. One recv can
            // bring several lines, such as a difficulty and the job after it; the rest stays in
            // in_ for the next call and is returned even with a timeout of zero.
            const size_t newline = in_.find('\n');
            if (newline != std::string::npos) {
                std::string line = in_.substr(0, newline);
                in_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check above, which alone
            // decides when to give up.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // End of stream or a socket error. An unfinished last line stays in in_ and is not
            // returned. The flag is what lets ended() tell a closed connection from a mere
            // timeout, since both return nothing.
            if (got <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            in_.append(buffer, static_cast<size_t>(got));
        }
    }
    json read(std::chrono::milliseconds timeout = 5s) {
        const std::optional<std::string> line = read_line(timeout);
        if (!line) return json();  // null: nothing came
        return json::parse(*line);
    }
    // Takes the next line as the answer and does not compare ids. A test must first read whatever
    // the pool has pushed (difficulty, extranonce, job), or that line is taken for the answer and
    // the later reads are off by one.
    json call(const json& message) {
        send(message);
        return read();
    }
    // True when the pool closed the connection within the timeout.
    bool ended(std::chrono::milliseconds timeout = 5s) {
        // Discards lines still waiting ahead of the end of the stream. The timeout applies to each
        // read, not to the whole loop.
        while (!ended_ && read_line(timeout)) {
        }
        return ended_;
    }

private:
    int fd_;
    std::string in_;
    bool ended_ = false;
};

// The list of name and value pairs becomes a JSON object, while a list of plain strings passed as
// params becomes an array. Empty params have to be written json::array(), because {} would give
// null.
json request(int id, const std::string& method, json params) {
    return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Subscribes and authorizes; the extranonce the pool gave.
std::string stratum_login(RawClient& client, const std::string& user) {
    const json subscribed =
        client.call(request(1, "mining.subscribe", {"orvandelix/0.1.0", "EthereumStratum/1.0.0"}));
    EXPECT_TRUE(subscribed["error"].is_null()) << subscribed;
    EXPECT_EQ(client.call(request(2, "mining.authorize", {user, "x"}))["result"], true);
    // Element 1 of the result is the extranonce. "?" is not hex, so a failed subscription cannot
    // pass for an empty extranonce. Lines pushed after the login are left for the caller to read.
    return subscribed["result"].is_array() ? subscribed["result"][1].get<std::string>() : "?";
}

// The code is the first element of the error array. An answer without such an array gives -1,
// which matches none of the codes the tests expect (20 to 24).
int error_code(const json& answer) {
    return answer["error"].is_array() && !answer["error"].empty() ? answer["error"][0].get<int>() : -1;
}

// Byte 0 is the most significant in both arrays, so memcmp orders them as 256-bit numbers. A hash
// equal to the target meets it.
bool meets(const Bytes32& hash, const Bytes32& target) { return std::memcmp(hash.data(), target.data(), 32) <= 0; }

struct Evaluation {
    Bytes32 final_hash;
    Bytes32 mix_digest;
};

// The cache and the dataset size are both epoch 0's, so the result applies only to jobs with the
// zero seed.
Evaluation evaluate(const Bytes32& header, uint64_t nonce) {
    Hash256 h;
    std::memcpy(h.bytes, header.data(), 32);
    Hash256 mix;
    const Hash256 final_hash =
        orv::hashimoto_light(&orv::testing::epoch0_cache(), orv::dataset_size_of_block(0), h, nonce, &mix);
    Evaluation out;
    std::memcpy(out.final_hash.data(), final_hash.bytes, 32);
    std::memcpy(out.mix_digest.data(), mix.bytes, 32);
    return out;
}

// The first nonce from `from` on (stepping by one) whose epoch 0 final hash meets
// the target (or, with `meeting` false, misses it).
uint64_t find_nonce(const Bytes32& header, uint64_t from, const Bytes32& target, bool meeting = true) {
    // There is no upper bound, so the target must be easy to reach. At difficulty 2^-24 about one
    // hash in 256 meets it; at difficulty 1 it would be about one in 2^32, far too many for the
    // light cache.
    for (uint64_t nonce = from;; ++nonce)
        if (meets(evaluate(header, nonce).final_hash, target) == meeting) return nonce;
}

// The target is 00ffff followed by zeros. Powers of two are exact in a double, so the value can be
// looked up in the pool's table and compared with == later.
const double DIFFICULTY_2_24 = std::ldexp(1.0, -24);

// ---- the table -------------------------------------------------------------

// 256-bit numbers as four 64-bit words, least significant first.
using U256 = std::array<uint64_t, 4>;

// Moves one bit per step, so the carry between words is a plain shift by 63. The word order
// matters: going left starts at the top word and going right at the bottom one, so each word takes
// its carry from a neighbour not yet changed.
U256 shifted(U256 v, int bits) {  // left for bits > 0, right for bits < 0
    for (int step = 0; step < std::abs(bits); ++step) {
        if (bits > 0) {
            for (int w = 3; w > 0; --w) v[w] = v[w] << 1 | v[w - 1] >> 63;
            v[0] <<= 1;
        } else {
            for (int w = 0; w < 3; ++w) v[w] = v[w] >> 1 | v[w + 1] << 63;
            v[3] >>= 1;
        }
    }
    return v;
}

// Byte 0 is the top byte of v[3], and byte 31 the bottom byte of v[0].
Bytes32 big_endian(const U256& v) {
    Bytes32 out{};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(v[3 - i / 8] >> (8 * (7 - i % 8)));
    return out;
}

// Recomputes each table entry by shifting, so a mistyped digit in a literal shows up. 0xffff << 16
// in the top word is 0xffff * 2^208, because that word starts at bit 192.
TEST(TestPoolTargets, EveryLiteralIsDifficultyOneTargetDividedByTheDifficulty) {
    // 0xffff * 2^208 divided by 2^k is that number shifted right by k.
    const U256 difficulty_one = {0, 0, 0, 0xffffULL << 16};
    for (int log2_difficulty : {1, 0, -1, -10, -14, -16, -18, -24}) {
        SCOPED_TRACE(log2_difficulty);
        // The sign is flipped because a higher difficulty means a smaller target: 2^1 shifts right
        // by one, 2^-24 shifts left by 24. No set bit is lost at either end of this range.
        EXPECT_EQ(hex_of(target_of_difficulty(std::ldexp(1.0, log2_difficulty))),
                  hex_of(big_endian(shifted(difficulty_one, -log2_difficulty))));
    }
    EXPECT_EQ(hex_of(target_of_difficulty(std::ldexp(1.0, -16))),
              "0000ffff00000000000000000000000000000000000000000000000000000000");
    // 0.25 is a power of two but has no entry, and the last value is just beside one that has: the
    // lookup must neither compute nor round.
    for (double missing : {3.0, 0.25, 0.0, -1.0, std::ldexp(1.0, -16) * 1.0000001})
        EXPECT_THROW(target_of_difficulty(missing), std::invalid_argument) << missing;
    EXPECT_THROW(TestPool({PoolDialect::ethereum_stratum, "", 3.0, true}), std::invalid_argument);
    // Four extranonce bytes, one more than the limit of three.
    EXPECT_THROW(TestPool({PoolDialect::ethereum_stratum, "abcdef01", 1.0, true}), std::invalid_argument);
}

// ---- EthereumStratum/1.0.0 -------------------------------------------------

TEST(TestPoolStratum, HandshakeJobsAndTheNonceSplitOfEachJob) {
    // Two extranonce bytes leave six of the nonce's eight to the miner, so a miner part for this
    // job has 12 hex digits.
    TestPool pool({PoolDialect::ethereum_stratum, "a1b2", std::ldexp(1.0, -16), true});
    EXPECT_EQ(pool.url(), "stratum+tcp://127.0.0.1:" + std::to_string(pool.port()));
    const PoolJob first{"0a", filled(7, 0), filled(0x11, 0x22), true};  // not epoch 0: not validated
    pool.send_job(first);                                                // before anyone logs in

    RawClient client(pool.port());
    EXPECT_FALSE(pool.wait_for_login(100ms));
    const json subscribed =
        client.call(request(1, "mining.subscribe", {"orvandelix/0.1.0", "EthereumStratum/1.0.0"}));
    EXPECT_EQ(subscribed["id"], 1);
    // An ASSERT, because the lines below index into the result and need an array.
    ASSERT_TRUE(subscribed["result"].is_array()) << subscribed;
    EXPECT_EQ(subscribed["result"][0][0], "mining.notify");
    EXPECT_TRUE(subscribed["result"][0][1].is_string());
    EXPECT_EQ(subscribed["result"][0][2], "EthereumStratum/1.0.0");
    EXPECT_EQ(subscribed["result"][1], "a1b2");
    // Without this request the pool would not send the mining.set_extranonce that is read further
    // down.
    EXPECT_EQ(client.call(request(2, "mining.extranonce.subscribe", json::array()))["result"], true);
    EXPECT_FALSE(pool.wait_for_login(50ms));  // subscribed, not yet authorized
    const json authorized = client.call(request(3, "mining.authorize", {"wallet.rig", "x"}));
    EXPECT_EQ(authorized["result"], true);
    EXPECT_TRUE(authorized["error"].is_null());
    EXPECT_TRUE(pool.wait_for_login(1s));

    // The job sent before the login follows it, after the difficulty.
    const json difficulty = client.read();
    EXPECT_EQ(difficulty["method"], "mining.set_difficulty");
    EXPECT_EQ(difficulty["params"], json::array({std::ldexp(1.0, -16)}));
    const json notify = client.read();
    EXPECT_EQ(notify["method"], "mining.notify");
    EXPECT_EQ(notify["params"], json::array({"0a", hex_of(first.seed), hex_of(first.header), true}));

    // Unknown methods and broken lines get errors; the connection stays.
    const json unknown = client.call(request(4, "mining.frobnicate", json::array()));
    EXPECT_EQ(unknown["id"], 4);
    EXPECT_FALSE(unknown["error"].is_null());
    client.send_line("{not json");
    EXPECT_FALSE(client.read()["error"].is_null());

    // New difficulty and extranonce, then a second job that keeps the first alive.
    pool.set_difficulty(std::ldexp(1.0, -18));
    // Both changes count from the next send_job. Job 0a keeps a1b2 and 2^-16, while 0b gets c3 and
    // 2^-18.
    pool.set_extranonce("c3");
    EXPECT_EQ(client.read()["params"], json::array({std::ldexp(1.0, -18)}));
    const json extranonce = client.read();
    EXPECT_EQ(extranonce["method"], "mining.set_extranonce");
    EXPECT_EQ(extranonce["params"], json::array({"c3"}));
    const PoolJob second{"0b", filled(7, 0), filled(0x33, 0x44), false};
    pool.send_job(second);
    EXPECT_EQ(client.read()["params"], json::array({"0b", hex_of(second.seed), hex_of(second.header), false}));

    // Each share is split with its own job's extranonce and has its job's difficulty.
    EXPECT_EQ(client.call(request(5, "mining.submit", {"wallet.rig", "0b", "00000000000102"}))["result"], true);
    // The 12 digits follow a1b2, giving nonce a1b20000000000ff. Job 0b has a one-byte extranonce
    // and takes 14 digits.
    EXPECT_EQ(client.call(request(6, "mining.submit", {"wallet.rig", "0a", "0000000000ff"}))["result"], true);
    // A miner part sized for the other job's extranonce is malformed.
    const json wrong_size = client.call(request(7, "mining.submit", {"wallet.rig", "0a", "00000000000102"}));
    // Seven miner bytes after two extranonce bytes would make a nonce of nine bytes.
    EXPECT_EQ(wrong_size["result"], false);
    EXPECT_EQ(error_code(wrong_size), 20);
    const json duplicate = client.call(request(8, "mining.submit", {"wallet.rig", "0b", "00000000000102"}));
    EXPECT_EQ(error_code(duplicate), 22);
    // The name is not the one authorized on this connection. This refusal leaves no entry in
    // shares().
    EXPECT_EQ(error_code(client.call(request(9, "mining.submit", {"someone.else", "0b", "00000000000103"}))), 24);

    // A clean job clears both.
    pool.send_job({"0c", filled(7, 0), filled(0x55, 0x66), true});
    EXPECT_EQ(client.read()["method"], "mining.notify");
    // Job 0b was valid until the clean job 0c came. A cleared job and an id that was never sent
    // get the same code, 21.
    const json stale = client.call(request(10, "mining.submit", {"wallet.rig", "0b", "00000000000104"}));
    EXPECT_EQ(stale["result"], false);
    EXPECT_EQ(error_code(stale), 21);
    EXPECT_EQ(error_code(client.call(request(11, "mining.submit", {"wallet.rig", "ff", "00000000000104"}))), 21);

    const std::vector<ReceivedShare> shares = pool.shares();
    // Seven submits but six shares: the one from someone.else is missing, so indexes 4 and 5 are
    // the two with unknown jobs.
    ASSERT_EQ(shares.size(), 6u);
    EXPECT_EQ(shares[0].job_id, "0b");
    EXPECT_EQ(shares[0].nonce, 0xc300000000000102ULL);
    EXPECT_EQ(shares[0].difficulty, std::ldexp(1.0, -18));
    EXPECT_TRUE(shares[0].known_job && shares[0].accepted);
    EXPECT_FALSE(shares[0].valid);  // not epoch 0: accepted unchecked
    EXPECT_EQ(shares[1].nonce, 0xa1b20000000000ffULL);
    EXPECT_EQ(shares[1].difficulty, std::ldexp(1.0, -16));
    EXPECT_EQ(shares[1].miner_part, "0000000000ff");
    EXPECT_FALSE(shares[2].accepted);  // malformed
    EXPECT_FALSE(shares[3].accepted);  // duplicate
    EXPECT_TRUE(shares[3].known_job);
    EXPECT_FALSE(shares[4].known_job || shares[4].accepted);  // cleared
    EXPECT_FALSE(shares[5].known_job || shares[5].accepted);  // never sent

    const std::vector<std::string> lines = pool.received_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines[0])["params"][0], "orvandelix/0.1.0");
}

TEST(TestPoolStratum, ChecksEachShareFromTheLightCache) {
    TestPool pool({PoolDialect::ethereum_stratum, "5a", DIFFICULTY_2_24, true});
    const PoolJob job{"77", Bytes32{}, filled(0xc0, 0xde), true};
    pool.send_job(job);
    RawClient client(pool.port());
    stratum_login(client, "wallet");
    // These two reads keep the pushed lines from being taken for submit answers.
    client.read();  // difficulty
    client.read();  // job

    const Bytes32 target = target_of_difficulty(DIFFICULTY_2_24);
    // The extranonce byte is the top byte of the nonce. The search starts at 5a00000000000000, and
    // subtracting the same value leaves the 14 digits the miner sends.
    const uint64_t extranonce = 0x5aULL << 56;
    const uint64_t good = find_nonce(job.header, extranonce, target);
    // Starting after `good` keeps this from being refused as a duplicate. Most nonces miss the
    // target, so the search ends quickly.
    const uint64_t bad = find_nonce(job.header, good + 1, target, false);
    EXPECT_EQ(client.call(request(3, "mining.submit", {"wallet", "77", hex_u64(good - extranonce, 14)}))["result"],
              true);
    const json refused = client.call(request(4, "mining.submit", {"wallet", "77", hex_u64(bad - extranonce, 14)}));
    EXPECT_EQ(refused["result"], false);
    EXPECT_EQ(error_code(refused), 23);
    ASSERT_TRUE(pool.wait_for_shares(2, 5s));
    const std::vector<ReceivedShare> shares = pool.shares();
    EXPECT_EQ(shares[0].nonce, good);
    EXPECT_TRUE(shares[0].valid && shares[0].accepted && shares[0].known_job);
    EXPECT_EQ(shares[1].nonce, bad);
    EXPECT_FALSE(shares[1].valid || shares[1].accepted);
    EXPECT_TRUE(shares[1].known_job);
}

// ---- eth_proxy -------------------------------------------------------------

TEST(TestPoolEthProxy, LoginWorkSubmitAndHashrate) {
    TestPool pool({PoolDialect::eth_proxy, "", DIFFICULTY_2_24, true});
    EXPECT_EQ(pool.url(), "stratum1+tcp://127.0.0.1:" + std::to_string(pool.port()));
    RawClient client(pool.port());
    EXPECT_FALSE(client.call(request(1, "eth_getWork", json::array()))["error"].is_null());  // not logged in
    const json login = client.call(request(2, "eth_submitLogin", {"0xwallet", "x"}));
    EXPECT_EQ(login["result"], true);
    EXPECT_EQ(login["jsonrpc"], "2.0");
    EXPECT_TRUE(pool.wait_for_login(1s));
    EXPECT_FALSE(client.call(request(3, "eth_getWork", json::array()))["error"].is_null());  // no work yet

    const PoolJob job{"", Bytes32{}, filled(0x5e, 0xed), true};
    pool.send_job(job);
    // The order is header, seed, boundary. The boundary is the target for 2^-24: difficulty one's
    // 00000000ffff moved left by 24 bits, or three bytes.
    const json work = json::array({"0x" + hex_of(job.header), "0x" + hex_of(job.seed),
                                   "0x00ffff0000000000000000000000000000000000000000000000000000000000"});
    // Id 0 marks pushed work; the requests here use ids from 1 up.
    const json pushed = client.read();
    EXPECT_EQ(pushed["id"], 0);
    EXPECT_EQ(pushed["result"], work);
    EXPECT_EQ(client.call(request(4, "eth_getWork", json::array()))["result"], work);

    const Bytes32 target = target_of_difficulty(DIFFICULTY_2_24);
    // With no extranonce in this dialect, all 64 bits are the miner's and the starting point is
    // arbitrary.
    const uint64_t first = find_nonce(job.header, 0x1000, target);
    const uint64_t second = find_nonce(job.header, first + 1, target);
    const auto submit = [&](int id, uint64_t nonce, const Bytes32& header, Bytes32 mix) {
        return client.call(request(id, "eth_submitWork",
                                   {"0x" + hex_u64(nonce, 16), "0x" + hex_of(header), "0x" + hex_of(mix)}));
    };
    const Bytes32 first_mix = evaluate(job.header, first).mix_digest;
    Bytes32 wrong_mix = evaluate(job.header, second).mix_digest;
    // Flips one bit of the digest only. The nonce still has a final hash that meets the target, so
    // the refusal can come only from the digest check.
    wrong_mix[31] ^= 1;
    EXPECT_EQ(submit(5, first, job.header, first_mix)["result"], true);
    EXPECT_EQ(submit(6, first, job.header, first_mix)["result"], false);  // duplicate
    EXPECT_EQ(submit(7, second, job.header, wrong_mix)["result"], false);
    // The nonce and digest are right for the real job; only the header is foreign.
    EXPECT_EQ(submit(8, second, filled(1, 2), evaluate(job.header, second).mix_digest)["result"], false);

    const json rate = client.call(
        request(9, "eth_submitHashrate", {"0x1e8480", "0x" + hex_of(filled(0xab, 0xcd))}));
    EXPECT_EQ(rate["result"], true);
    EXPECT_FALSE(client.call(request(10, "eth_submitHashrate", {"0xzz", "0x00"}))["error"].is_null());
    // 0x1e8480 is 2000000. The malformed 0xzz was answered with an error and must leave no report
    // behind.
    EXPECT_EQ(pool.hashrate_reports(), std::vector<uint64_t>{2000000});
    EXPECT_FALSE(client.call(request(11, "mining.subscribe", json::array()))["error"].is_null());

    const std::vector<ReceivedShare> shares = pool.shares();
    ASSERT_EQ(shares.size(), 4u);
    EXPECT_EQ(shares[0].nonce, first);
    EXPECT_EQ(shares[0].miner_part, hex_u64(first, 16));
    EXPECT_TRUE(shares[0].job_id.empty());
    EXPECT_EQ(shares[0].difficulty, DIFFICULTY_2_24);
    EXPECT_TRUE(shares[0].valid && shares[0].accepted && shares[0].known_job);
    // `valid` judges the hash and `accepted` records the answer, so a repeated good share has the
    // first without the second.
    EXPECT_TRUE(shares[1].valid && !shares[1].accepted);                       // duplicate
    EXPECT_TRUE(!shares[2].valid && !shares[2].accepted && shares[2].known_job);  // final hash fine, mix wrong
    EXPECT_FALSE(shares[3].known_job || shares[3].accepted);                   // header never handed out
}

// ---- connections and bounded waits -----------------------------------------

TEST(TestPoolConnections, NewcomerReplacesTheClientAndDropClosesIt) {
    TestPool pool;
    RawClient first(pool.port());
    stratum_login(first, "wallet");
    ASSERT_TRUE(pool.wait_for_login(1s));

    // The pool serves one client at a time, so this connection pushes out the first.
    RawClient second(pool.port());
    // Waiting for the close comes before the count, so the pool has dealt with the second
    // connection by then.
    EXPECT_TRUE(first.ended());
    EXPECT_EQ(pool.connections(), 2);
    EXPECT_FALSE(pool.wait_for_login(100ms));  // the newcomer has not logged in
    // A job handed out before the login, then a new difficulty and extranonce:
    // the newcomer gets the job with both, and its shares are judged so.
    pool.send_job({"01", filled(9, 0), filled(1, 1), true});
    pool.set_difficulty(0.5);
    // `second` is connected but not logged in. stratum_login takes the next line as its answer, so
    // this also checks that nothing is pushed before the login.
    pool.set_extranonce("ee");
    EXPECT_EQ(stratum_login(second, "wallet"), "ee");
    EXPECT_TRUE(pool.wait_for_login(1s));
    EXPECT_EQ(second.read()["params"], json::array({0.5}));
    EXPECT_EQ(second.read()["method"], "mining.notify");
    EXPECT_EQ(second.call(request(3, "mining.submit", {"wallet", "01", "00000000000001"}))["result"], true);
    ASSERT_EQ(pool.shares().size(), 1u);
    EXPECT_EQ(pool.shares()[0].nonce, 0xee00000000000001ULL);
    // The job went out while difficulty 1.0 was in force; the share is judged by the 0.5 that this
    // client was given at its login.
    EXPECT_EQ(pool.shares()[0].difficulty, 0.5);

    pool.drop_connection();
    // No time to wait: the login must already be forgotten when drop_connection returns.
    EXPECT_FALSE(pool.wait_for_login(0ms));
    EXPECT_TRUE(second.ended());
    RawClient third(pool.port());
    stratum_login(third, "wallet");
    EXPECT_TRUE(pool.wait_for_login(1s));
    // A running total, not the number of open connections.
    EXPECT_EQ(pool.connections(), 3);
}

// A client's last shares written right before its close arrive with the
// end of the stream: they count, as at a pool that reads what it was sent.
TEST(TestPoolConnections, SharesSentJustBeforeTheCloseAreRecorded) {
    // With answers off, nothing is left unread at the client when it closes. On Linux, closing a
    // socket with unread data sends a reset, which could destroy shares the pool has not read yet.
    TestPool pool({PoolDialect::ethereum_stratum, "", 1.0, false});
    pool.send_job({"01", filled(9, 0), filled(1, 1), true});
    {
        RawClient client(pool.port());
        stratum_login(client, "wallet");
        // At difficulty 1.0 the job is the first line after the login, with no
        // mining.set_difficulty ahead of it.
        EXPECT_EQ(client.read()["method"], "mining.notify");
        for (int i = 0; i < 3; ++i)
            client.send(request(3 + i, "mining.submit", {"wallet", "01", hex_u64(static_cast<uint64_t>(i), 16)}));
    }  // closed at once, before the pool has read them
    EXPECT_TRUE(pool.wait_for_shares(3, 5s));
    EXPECT_EQ(pool.shares().size(), 3u);
}

TEST(TestPoolTimeouts, WaitsGiveUpAndASilentPoolStillRecords) {
    TestPool pool({PoolDialect::ethereum_stratum, "", 1.0, false});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.wait_for_login(200ms));
    // A false result that came early would hide a wait that does not wait, so the elapsed time is
    // checked too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(pool.wait_for_shares(1, 50ms));

    RawClient client(pool.port());
    stratum_login(client, "wallet");
    pool.send_job({"01", filled(9, 0), filled(1, 1), true});
    EXPECT_EQ(client.read()["method"], "mining.notify");
    client.send(request(3, "mining.submit", {"wallet", "01", "0000000000000001"}));
    // The share is recorded although no answer goes out; waiting here also makes sure the pool has
    // read it before the silence is measured.
    EXPECT_TRUE(pool.wait_for_shares(1, 5s));
    EXPECT_FALSE(client.read_line(300ms).has_value());  // never answered
    const std::vector<ReceivedShare> shares = pool.shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(shares[0].known_job);
    // The share is known, but no acceptance was ever sent, so the flag stays false.
    EXPECT_FALSE(shares[0].accepted);
    EXPECT_FALSE(pool.wait_for_shares(2, 50ms));
    // The pool stops with its object while the client is still connected.
}

}  // namespace
}  // namespace orvtool::testing
