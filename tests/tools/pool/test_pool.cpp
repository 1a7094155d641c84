// The test pool: one thread polling the listener, the current client and a
// wake-up descriptor. The test's calls change the shared state under the
// mutex and wake the thread, which alone touches the sockets.
#include "test_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pool_share_check.h"

namespace orvtool::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The longest a poll sleeps before the loop looks at the shared state again; wake() normally ends
// the sleep sooner.
constexpr int POLL_PERIOD_MS = 50;
constexpr size_t MAX_LINE = 64 * 1024;  // a client sending more without a newline is dropped
constexpr auto DROP_WAIT = std::chrono::seconds(5);

// The first five codes must stay consecutive from MALFORMED: answer_share() finds their texts by
// subtracting it. NOT_SUBSCRIBED has no text there and is sent with its own through
// answer_error().
enum ShareError { MALFORMED = 20, JOB_NOT_FOUND = 21, DUPLICATE = 22, LOW_DIFFICULTY = 23, UNAUTHORIZED = 24,
                  NOT_SUBSCRIBED = 25 };

std::string hex_of(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
std::string hex_of(const Bytes32& bytes) { return hex_of(bytes.data(), bytes.size()); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for an empty text, which is how an empty extranonce passes valid_extranonce();
// parse_hex_u64() rejects zero digits separately.
bool is_hex(const std::string& text) {
    for (char c : text)
        if (hex_value(c) < 0) return false;
    return true;
}

// Exactly `digits` hex digits (1 to 16) as a number.
bool parse_hex_u64(const std::string& text, size_t digits, uint64_t* out) {
    // The limit of 16 digits keeps the shifts below within 64 bits. With digits = 4, "01ff" gives
    // 511, while "1ff" fails on its length. On failure *out is left as it was.
    if (text.size() != digits || digits == 0 || digits > 16 || !is_hex(text)) return false;
    uint64_t value = 0;
    for (char c : text) value = value << 4 | static_cast<uint64_t>(hex_value(c));
    *out = value;
    return true;
}

bool parse_bytes32(const std::string& text, Bytes32* out) {
    if (text.size() != 64 || !is_hex(text)) return false;
    for (size_t i = 0; i < 32; ++i)
        (*out)[i] = static_cast<uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    return true;
}

// A text without the prefix becomes empty and then fails the length checks of the parsers it is
// passed to, so the prefix is mandatory for eth_proxy values.
std::string strip_0x(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text.substr(2) : std::string();
}

// Six digits at most leave the miner at least 10 of the nonce's 16 hex digits.
bool valid_extranonce(const std::string& hex) { return hex.size() % 2 == 0 && hex.size() <= 6 && is_hex(hex); }

// send_job() fills the record with the pool's current settings. For ethereum_stratum, dispatch()
// overwrites the difficulty and extranonce with what the receiving client was told, so its shares
// are judged by the same values.
struct JobRecord {
    PoolJob job;
    double difficulty;       // in force for this job
    std::string extranonce;  // the nonce's leading bytes for this job
    bool active;             // not cleared by a clean job sent after it
};

// All that belongs to one client. close_client() replaces it whole, so a newcomer inherits no
// login, partial line or unsent answer.
struct Connection {
    int fd = -1;
    // Bytes received and not yet cut into lines; what stays here between reads is the start of an
    // unfinished line.
    std::string in;
    // Bytes waiting for flush_client(). Test threads append here under the mutex and leave the
    // socket alone.
    std::string out;
    bool subscribed = false;
    bool authorized = false;
    bool extranonce_subscribed = false;
    std::string user;
    double difficulty = 1.0;  // as last told to the client
    std::string extranonce;   // as last told to the client
    // Set by drop_connection(). From that moment logged_in() is false, even though the pool's
    // thread has yet to close the socket.
    bool drop_requested = false;
};

}  // namespace

// The options, descriptors and epoch 0 dataset are settled by the constructor before the thread
// starts, then read without a lock. The fields after the mutex are shared and need it held. Apart
// from run(), the functions here do not lock: they expect the caller to hold the mutex, and since
// it is not recursive they must not take it again.
struct TestPool::State {
    TestPoolOptions options;
    std::unique_ptr<Epoch0DagFile> epoch0_dag;  // options.epoch0_dag_file, mapped
    int listen_fd = -1;
    int wake_fd = -1;
    uint16_t port = 0;
    std::thread thread;
#ifdef ORVANDELIX_TEST_POOL_TLS
    std::unique_ptr<TlsFront> tls;  // in front of the plain listener, which only it then talks to
#endif

    mutable std::mutex mutex;
    // One condition serves all the waits: it is notified for logins, connections, closes, lines,
    // shares and hashrates, and each waiter checks its own predicate again.
    std::condition_variable changed;
    bool stopping = false;
    Connection conn;
    int connections = 0;
    // This and the extranonce below are the pool's settings; the fields of the same name in conn
    // are what the present client knows, and the two can differ.
    double difficulty = 1.0;  // for the next job
    std::string extranonce;   // for the next subscription
    // Jobs are appended and never removed, so late shares can still be matched to a cleared job.
    // An append may move the records: pointers and references into this vector must not outlive
    // the hold on the mutex.
    std::vector<JobRecord> jobs;
    // Kept across reconnects, and keyed by header rather than job id: the same nonce sent again on
    // a new connection, or under another job with the same header, is a duplicate.
    std::set<std::pair<std::string, uint64_t>> accepted;  // (header hex, nonce)
    std::vector<ReceivedShare> shares;
    std::vector<uint64_t> hashrates;
    std::vector<std::string> lines;
    std::string unanswered_method;

    bool logged_in() const {
        if (conn.fd < 0 || conn.drop_requested) return false;
        return options.dialect == PoolDialect::ethereum_stratum ? conn.subscribed && conn.authorized
                                                                : conn.authorized;
    }

    // The thread may already be sleeping on a poll set built before the change. Without this
    // write, new output or a drop request could wait for the full poll period.
    void wake() const {
        const uint64_t one = 1;
        ssize_t written = ::write(wake_fd, &one, sizeof one);
        (void)written;  // a full counter already wakes the thread
    }

    // Only queues the message; the pool's thread sends it in flush_client(). With no client
    // connected the message is discarded, not kept for the next one.
    void send_message(const json& message) {
        if (conn.fd < 0) return;
        conn.out += message.dump();
        conn.out += '\n';
        wake();
    }

    // Both result and error are present in every reply, with null in the one that does not apply.
    json reply(const json& id, json result, json error) const {
        json message = {{"id", id}, {"result", std::move(result)}, {"error", std::move(error)}};
        if (options.dialect == PoolDialect::eth_proxy) message["jsonrpc"] = "2.0";
        return message;
    }
    void answer(const json& id, json result) { send_message(reply(id, std::move(result), nullptr)); }
    void answer_error(const json& id, int code, const char* text, json result = nullptr) {
        send_message(reply(id, std::move(result), json::array({code, text, nullptr})));
    }

    void notify(const std::string& method, json params) {
        send_message({{"id", nullptr}, {"method", method}, {"params", std::move(params)}});
    }

    json eth_proxy_work(const JobRecord& record) const {
        return json::array({"0x" + hex_of(record.job.header), "0x" + hex_of(record.job.seed),
                            "0x" + hex_of(target_of_difficulty(record.difficulty))});
    }

    // Hands a job to the logged-in client with the difficulty and extranonce in force now.
    void dispatch(JobRecord& record) {
        if (options.dialect == PoolDialect::ethereum_stratum) {
            // A new connection starts at 1.0, so a pool at difficulty 1 sends no
            // mining.set_difficulty here. When one is needed it must go out before the job it
            // applies to.
            if (conn.difficulty != difficulty) {
                notify("mining.set_difficulty", json::array({difficulty}));
                conn.difficulty = difficulty;
            }
            // The record takes the connection's values, not the pool's: a client that did not ask
            // for extranonce changes still mines with its old one. A job sent again at a later
            // login is from then on judged by that login's values.
            record.difficulty = conn.difficulty;
            record.extranonce = conn.extranonce;
            notify("mining.notify",
                   json::array({record.job.id, hex_of(record.job.seed), hex_of(record.job.header), record.job.clean}));
        } else {
            send_message({{"id", 0}, {"jsonrpc", "2.0"}, {"result", eth_proxy_work(record)}});
        }
    }

    // Callers queue the login answer first, so the client reads it before the job. An eth_proxy
    // client is sent nothing here and asks with eth_getWork. The last job is always active, since
    // only a later clean job could clear it.
    void on_login() {
        changed.notify_all();
        if (options.dialect == PoolDialect::ethereum_stratum && !jobs.empty()) dispatch(jobs.back());
    }

    // Searches from the newest, so a reused id means the latest job that had it. Cleared jobs are
    // found too; judge() turns those down by their active flag.
    const JobRecord* job_by_id(const std::string& id) const {
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
            if (it->job.id == id) return &*it;
        return nullptr;
    }
    const JobRecord* job_by_header(const Bytes32& header) const {
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
            if (it->job.header == header) return &*it;
        return nullptr;
    }

    // Records the share with its verdict; returns the error to answer with, 0 when accepted.
    int judge(ReceivedShare& share, const JobRecord* record, const Bytes32* mix_digest) {
        // Shared by both dialects. The share is stored whatever the verdict, and the waiters are
        // woken after it has been stored.
        share.at = Clock::now();
        int error = 0;
        if (record == nullptr) {
            error = JOB_NOT_FOUND;
        } else {
            share.difficulty = record->difficulty;
            share.known_job = record->active;
            // Work can be checked only for epoch 0. For another seed `valid` stays false, yet the
            // share is accepted if its job is active and the nonce is new.
            if (is_epoch0_seed(record->job.seed)) {
                const Epoch0Evaluation evaluation = epoch0_dag ? epoch0_dag->evaluate(record->job.header, share.nonce)
                                                               : evaluate_epoch0(record->job.header, share.nonce);
                // The hash is compared with the target of the job's own difficulty, so a later
                // set_difficulty() does not change the verdict on older work. ethereum_stratum
                // submits carry no mix digest and pass a null pointer.
                share.valid = at_or_below(evaluation.final_hash, target_of_difficulty(record->difficulty)) &&
                              (mix_digest == nullptr || *mix_digest == evaluation.mix_digest);
            }
            const auto key = std::make_pair(hex_of(record->job.header), share.nonce);
            // The first failing check decides: a cleared job comes before a duplicate, a duplicate
            // before a low hash. A wrong mix digest is also reported as low difficulty.
            if (!share.known_job)
                error = JOB_NOT_FOUND;
            else if (accepted.count(key) != 0)
                error = DUPLICATE;
            else if (is_epoch0_seed(record->job.seed) && !share.valid)
                error = LOW_DIFFICULTY;
            // Rejected shares are not remembered, so a low share sent twice is answered as low
            // difficulty both times, not as a duplicate.
            if (error == 0) accepted.insert(key);
        }
        // With submits unanswered the share is marked as not accepted although its nonce was
        // remembered above; sending it again is then judged a duplicate.
        share.accepted = error == 0 && options.answer_submits;
        shares.push_back(share);
        changed.notify_all();
        return error;
    }

    void answer_share(const json& id, int error) {
        if (!options.answer_submits) return;
        // Indexed by the distance from MALFORMED: DUPLICATE is 22 - 20 = 2, "duplicate share".
        static const char* const texts[] = {"malformed share", "job not found", "duplicate share",
                                            "low difficulty share", "unauthorized worker"};
        if (error == 0)
            answer(id, true);
        else
            answer_error(id, error, texts[error - MALFORMED], false);
    }

    // Expects [user, job id, miner's part of the nonce]. The refusals before a ReceivedShare is
    // made leave no trace in shares() and are sent even when answer_submits is false.
    void stratum_submit(const json& id, const json& params) {
        if (!logged_in()) return answer_error(id, UNAUTHORIZED, "unauthorized worker", false);
        if (!params.is_array() || params.size() < 3 || !params[0].is_string() || !params[1].is_string() ||
            !params[2].is_string())
            return answer_error(id, MALFORMED, "malformed share", false);
        if (params[0].get<std::string>() != conn.user)
            return answer_error(id, UNAUTHORIZED, "unauthorized worker", false);
        ReceivedShare share;
        share.job_id = params[1].get<std::string>();
        share.miner_part = params[2].get<std::string>();
        const JobRecord* record = job_by_id(share.job_id);
        // The nonce's split is the job's; a job never handed out is judged with the current one.
        const std::string extranonce = record != nullptr ? record->extranonce : conn.extranonce;
        uint64_t miner_part = 0;
        // The two parts must make exactly 16 hex digits: with extranonce "a1b2" the miner has to
        // send 12, leading zeros included.
        if (!parse_hex_u64(share.miner_part, 16 - extranonce.size(), &miner_part)) {
            // A miner's part of the wrong form still counts as a received share, so
            // wait_for_shares() sees it; its nonce stays 0.
            share.at = Clock::now();
            shares.push_back(share);
            changed.notify_all();
            return answer_share(id, MALFORMED);
        }
        uint64_t leading = 0;
        if (!extranonce.empty()) parse_hex_u64(extranonce, extranonce.size(), &leading);
        // The extranonce fills the top bits: "a1b2" is shifted by 64 - 4 * 4 = 48, and the miner's
        // 48 bits go below it. The empty case is kept apart because shifting a 64-bit value by 64
        // is undefined.
        share.nonce = extranonce.empty() ? miner_part : leading << (64 - 4 * extranonce.size()) | miner_part;
        answer_share(id, judge(share, record, nullptr));
    }

    void handle_stratum(const json& id, const std::string& method, const json& params) {
        if (method == "mining.subscribe") {
            if (!params.is_array() || params.size() < 2 || !params[1].is_string() ||
                params[1].get<std::string>() != "EthereumStratum/1.0.0")
                return answer_error(id, MALFORMED, "unsupported protocol");
            conn.subscribed = true;
            // Fixed for this connection here; afterwards only set_extranonce() changes it, and
            // only if the client has asked for such changes.
            conn.extranonce = extranonce;
            answer(id, json::array({json::array({"mining.notify", "ae6812eb4cd7735a302a8a9dd95cf71f",
                                                 "EthereumStratum/1.0.0"}),
                                    conn.extranonce}));
        } else if (method == "mining.authorize") {
            if (!conn.subscribed) return answer_error(id, NOT_SUBSCRIBED, "not subscribed", false);
            if (!params.is_array() || params.empty() || !params[0].is_string())
                return answer_error(id, MALFORMED, "malformed request", false);
            // Authorizing again may change the user, but must not run on_login() twice, which
            // would send the current job a second time.
            const bool was_logged_in = logged_in();
            conn.user = params[0].get<std::string>();
            conn.authorized = true;
            answer(id, true);
            if (!was_logged_in) on_login();
        } else if (method == "mining.extranonce.subscribe") {
            conn.extranonce_subscribed = true;
            answer(id, true);
        } else if (method == "mining.submit") {
            stratum_submit(id, params);
        } else {
            answer_error(id, MALFORMED, "unknown method");
        }
    }

    // Expects [nonce, header, mix digest], each with 0x. The header alone identifies the job, so
    // share.job_id stays empty.
    void eth_submit_work(const json& id, const json& params) {
        if (!logged_in()) return answer_error(id, UNAUTHORIZED, "not logged in", false);
        ReceivedShare share;
        Bytes32 header{};
        Bytes32 mix{};
        const bool well_formed = params.is_array() && params.size() >= 3 && params[0].is_string() &&
                                 params[1].is_string() && params[2].is_string();
        if (well_formed) share.miner_part = strip_0x(params[0].get<std::string>());
        // The order matters: params[1] and params[2] are read only once well_formed has shown that
        // they exist and are strings.
        if (!well_formed || !parse_hex_u64(share.miner_part, 16, &share.nonce) ||
            !parse_bytes32(strip_0x(params[1].get<std::string>()), &header) ||
            !parse_bytes32(strip_0x(params[2].get<std::string>()), &mix)) {
            share.at = Clock::now();
            shares.push_back(share);
            changed.notify_all();
            return answer_share(id, MALFORMED);
        }
        answer_share(id, judge(share, job_by_header(header), &mix));
    }

    void handle_eth_proxy(const json& id, const std::string& method, const json& params) {
        if (method == "eth_submitLogin") {
            if (!params.is_array() || params.empty() || !params[0].is_string())
                return answer_error(id, MALFORMED, "malformed request", false);
            const bool was_logged_in = logged_in();
            conn.user = params[0].get<std::string>();
            conn.authorized = true;
            answer(id, true);
            if (!was_logged_in) on_login();
        } else if (method == "eth_getWork") {
            if (!logged_in()) return answer_error(id, UNAUTHORIZED, "not logged in");
            if (jobs.empty()) return answer_error(id, 0, "no work yet");
            answer(id, eth_proxy_work(jobs.back()));
        } else if (method == "eth_submitWork") {
            eth_submit_work(id, params);
        } else if (method == "eth_submitHashrate") {
            uint64_t rate = 0;
            Bytes32 client_id{};
            const bool well_formed = params.is_array() && params.size() >= 2 && params[0].is_string() &&
                                     params[1].is_string();
            // Some clients pad the rate to 32 bytes: leading zeros beyond 16 digits are dropped.
            std::string rate_hex = well_formed ? strip_0x(params[0].get<std::string>()) : std::string();
            while (rate_hex.size() > 16 && rate_hex[0] == '0') rate_hex.erase(0, 1);
            // Passing the text's own length accepts any 1 to 16 digits; a bare "0x" fails with
            // zero. The client id is checked for its form and then dropped.
            if (!well_formed || !parse_hex_u64(rate_hex, rate_hex.size(), &rate) ||
                !parse_bytes32(strip_0x(params[1].get<std::string>()), &client_id))
                return answer_error(id, MALFORMED, "malformed request", false);
            hashrates.push_back(rate);
            changed.notify_all();
            answer(id, true);
        } else {
            answer_error(id, MALFORMED, "unknown method");
        }
    }

    void handle_line(const std::string& line) {
        // Stored before parsing, so received_lines() also shows malformed lines and requests left
        // unanswered.
        lines.push_back(line);
        changed.notify_all();
        // The last argument turns exceptions off: bad JSON comes back as a discarded value and
        // gets an error answer instead of ending the pool's thread.
        const json message = json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            return answer_error(nullptr, MALFORMED, "malformed request");
        const json id = message.contains("id") ? message["id"] : json(nullptr);
        if (!message.contains("method") || !message["method"].is_string())
            return answer_error(id, MALFORMED, "malformed request");
        const json params = message.contains("params") ? message["params"] : json::array();
        const std::string method = message["method"].get<std::string>();
        if (method == unanswered_method) return;
        if (options.dialect == PoolDialect::ethereum_stratum)
            handle_stratum(id, method, params);
        else
            handle_eth_proxy(id, method, params);
    }

    // Harmless when no client is connected. Unsent output is lost with the connection, while jobs,
    // shares and accepted nonces stay.
    void close_client() {
        if (conn.fd >= 0) ::close(conn.fd);
        conn = Connection{};
        changed.notify_all();
    }

    void accept_client() {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listener does not block, so a connection that vanished after the poll gives an error
        // here rather than stalling the thread.
        if (fd < 0) return;
        close_client();  // one client at a time: the newcomer replaces it
        conn.fd = fd;
        ++connections;
        changed.notify_all();
    }

    void read_client() {
        char buffer[4096];
        bool ended = false;  // closed by the client, or failed
        // Drains the socket until it would block; a result of 0 means the client closed its end.
        for (;;) {
            const ssize_t got = ::recv(conn.fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                conn.in.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got < 0 && errno == EINTR) continue;
            ended = true;
            break;
        }
        // Lines that came with the end are the client's last words (a share
        // written just before it closed): they count like any other.
        handle_lines();
        if (ended) close_client();
    }

    void handle_lines() {
        size_t newline;
        while (conn.fd >= 0 && (newline = conn.in.find('\n')) != std::string::npos) {
            std::string line = conn.in.substr(0, newline);
            conn.in.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) handle_line(line);
        }
        // Checked once the complete lines are gone, so only an unfinished line counts: 65536 bytes
        // are kept, 65537 drop the client.
        if (conn.in.size() > MAX_LINE) close_client();
    }

    void flush_client() {
        while (conn.fd >= 0 && !conn.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // could end the whole test process.
            const ssize_t sent = ::send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                conn.out.erase(0, static_cast<size_t>(sent));
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The rest stays in conn.out, and run() then polls for POLLOUT to go on when the
                // socket has room.
                return;
            } else if (!(sent < 0 && errno == EINTR)) {
                return close_client();
            }
        }
    }

    void run() {
        for (;;) {
            // poll() ignores an entry whose descriptor is -1, so the third slot is idle while
            // there is no client.
            pollfd fds[3] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {-1, 0, 0}};
            {
                // The lock covers only the copying of the poll set. Holding it through poll()
                // would block the test's calls for as long as the thread sleeps.
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return;
                fds[2].fd = conn.fd;
                fds[2].events = static_cast<short>(POLLIN | (conn.out.empty() ? 0 : POLLOUT));
            }
            const int ready = ::poll(fds, 3, POLL_PERIOD_MS);
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {
                uint64_t count;
                // Reading resets the counter to zero; otherwise the descriptor would stay readable
                // and every later poll would return at once.
                ssize_t got = ::read(wake_fd, &count, sizeof count);
                (void)got;
            }
            // The client polled may have been dropped since; only the current one is served.
            if (conn.drop_requested) close_client();
            if (fds[2].fd >= 0 && fds[2].fd == conn.fd && fds[2].revents != 0) {
                if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_client();
            }
            // Accepting comes after reading: when both are ready in one round, the old client's
            // last lines are judged before the newcomer replaces it.
            if (fds[1].revents & POLLIN) accept_client();
            // Also sends the answers queued earlier in this round, without waiting for another
            // poll.
            flush_client();
        }
    }
};

// A constructor that throws gets no destructor call, so each error path handled here deletes
// state_ itself and closes the descriptors already opened.
TestPool::TestPool(TestPoolOptions options) : state_(new State) {
    State& s = *state_;
    s.options = std::move(options);
    if (!valid_extranonce(s.options.extranonce)) {
        delete state_;
        throw std::invalid_argument("test pool: the extranonce must be 0 to 3 bytes of hex");
    }
    try {
        (void)target_of_difficulty(s.options.difficulty);
        if (!s.options.epoch0_dag_file.empty())
            s.epoch0_dag = std::make_unique<Epoch0DagFile>(s.options.epoch0_dag_file);
    } catch (...) {
        delete state_;
        throw;
    }
    s.difficulty = s.options.difficulty;
    s.extranonce = s.options.extranonce;
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname() below reads back which.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (s.listen_fd < 0 || s.wake_fd < 0 ||
        ::bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listen_fd, 8) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before the close() calls, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (s.listen_fd >= 0) ::close(s.listen_fd);
        if (s.wake_fd >= 0) ::close(s.wake_fd);
        delete state_;
        throw std::runtime_error("test pool: cannot listen on 127.0.0.1: " + reason);
    }
    s.port = ntohs(address.sin_port);
    if (s.options.tls) {
        try {
#ifdef ORVANDELIX_TEST_POOL_TLS
            s.tls = std::make_unique<TlsFront>(*s.options.tls, s.port);
#else
            throw std::invalid_argument("test pool: this build has no TLS");
#endif
        } catch (...) {
            ::close(s.listen_fd);
            ::close(s.wake_fd);
            delete state_;
            throw;
        }
    }
    // Started last, when all that run() reads without the lock is in place. The reference stays
    // good because State is on the heap and is deleted only after the join.
    s.thread = std::thread([&s] { s.run(); });
}

TestPool::~TestPool() {
#ifdef ORVANDELIX_TEST_POOL_TLS
    state_->tls.reset();  // no more relayed clients
#endif
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->wake();
    }
    // The descriptors may be closed only after the join, since the thread could still be polling
    // them. From here no lock is needed.
    state_->thread.join();
    if (state_->conn.fd >= 0) ::close(state_->conn.fd);
    ::close(state_->listen_fd);
    ::close(state_->wake_fd);
    delete state_;
}

uint16_t TestPool::port() const {
#ifdef ORVANDELIX_TEST_POOL_TLS
    if (state_->tls) return state_->tls->port();
#endif
    return state_->port;
}

std::string TestPool::url() const {
    const bool stratum = state_->options.dialect == PoolDialect::ethereum_stratum;
    const char* scheme = state_->options.tls ? (stratum ? "stratum+ssl" : "stratum1+ssl")
                                             : (stratum ? "stratum+tcp" : "stratum1+tcp");
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::vector<TlsHandshake> TestPool::tls_handshakes() const {
#ifdef ORVANDELIX_TEST_POOL_TLS
    if (state_->tls) return state_->tls->handshakes();
#endif
    return {};
}

bool TestPool::wait_for_login(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [this] { return state_->logged_in(); });
}

int TestPool::connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
}

void TestPool::send_job(const PoolJob& job) {
    // The light cache takes about a second to make: made here, on the test's
    // thread, so that the pool answers its first share of epoch 0 at once
    // (epoch0_dag is set at construction only).
    if (is_epoch0_seed(job.seed) && !state_->epoch0_dag) prepare_epoch0();
    // Taken only after the slow preparation, so the pool's thread keeps serving the client
    // meanwhile.
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    // Earlier jobs are cleared before the new one is added, so a clean job does not clear itself.
    if (job.clean)
        for (JobRecord& record : s.jobs) record.active = false;
    // Stored even when nobody is logged in: on_login() or eth_getWork hands it out later.
    s.jobs.push_back({job, s.difficulty, s.extranonce, true});
    if (s.logged_in()) s.dispatch(s.jobs.back());
}

void TestPool::leave_unanswered(const std::string& method) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->unanswered_method = method;
}

void TestPool::set_difficulty(double difficulty) {
    (void)target_of_difficulty(difficulty);  // throws for a value the pool cannot check
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    s.difficulty = difficulty;
    if (s.options.dialect == PoolDialect::ethereum_stratum && s.logged_in()) {
        s.notify("mining.set_difficulty", json::array({difficulty}));
        // Noted as told, so dispatch() does not announce the same value again with the next job. A
        // client not yet logged in hears of it from dispatch() instead.
        s.conn.difficulty = difficulty;
    }
}

void TestPool::set_extranonce(const std::string& hex) {
    if (!valid_extranonce(hex)) throw std::invalid_argument("test pool: the extranonce must be 0 to 3 bytes of hex");
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    s.extranonce = hex;
    // Without the client's request its extranonce stays as it was, and its coming jobs are still
    // judged with the old one.
    if (s.conn.fd >= 0 && s.conn.subscribed && s.conn.extranonce_subscribed) {
        s.notify("mining.set_extranonce", json::array({hex}));
        s.conn.extranonce = hex;
    }
}

void TestPool::send_raw(const std::string& line) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->conn.fd < 0) return;
    // Added as it is, without a JSON check, behind whatever is already queued.
    state_->conn.out += line;
    state_->conn.out += '\n';
    state_->wake();
}

void TestPool::drop_connection() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.conn.fd < 0) return;
    s.conn.drop_requested = true;
    s.wake();
    // The thread can close this client and accept another in one round, before this wait gets the
    // mutex back. The descriptor would then never be seen as -1; the changed connection count
    // shows that the old client is gone.
    const int dropped = s.connections;
    // Closed by the pool's thread (it alone touches the sockets) before returning.
    s.changed.wait_for(lock, DROP_WAIT, [&s, dropped] { return s.conn.fd < 0 || s.connections != dropped; });
}

std::vector<ReceivedShare> TestPool::shares() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy, because the pool's thread may append to the list as soon as the lock is
    // released.
    return state_->shares;
}

bool TestPool::wait_for_shares(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Counts every recorded share, including rejected and malformed ones.
    return state_->changed.wait_for(lock, timeout, [this, n] { return state_->shares.size() >= n; });
}

bool TestPool::wait_for_no_client(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // True at once if no client has connected yet, so a test should first wait for the login.
    return state_->changed.wait_for(lock, timeout, [this] { return state_->conn.fd < 0; });
}

std::vector<uint64_t> TestPool::hashrate_reports() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hashrates;
}

std::vector<std::string> TestPool::received_lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Blank lines are not in the list, and a trailing carriage return has been removed.
    return state_->lines;
}

}  // namespace orvtool::testing
