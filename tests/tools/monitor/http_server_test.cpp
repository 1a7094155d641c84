// The monitoring server's limits against real loopback sockets: methods,
// paths, oversized and malformed requests, the connection bound, the idle
// close, the requests' budget and the thread's priority. Waits are bounded
// generously; the one elapsed time asserted is a lower bound, the budget's
// slowing itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "http_client.h"
#include "monitor/http_server.h"

namespace orvtool::testing {
namespace {

using monitor::HttpContent;
using monitor::HttpServer;
using std::chrono::seconds;

// Serves "/known" and counts the content calls.
struct Served {
    std::atomic<int> calls{0};
    HttpServer server{[this](std::string_view path) {
        ++calls;
        if (path == "/known") return HttpContent{200, "text/plain", "known body", {}};
        return HttpContent{404, "text/plain", "not found\n", {}};
    }};
    uint16_t port = 0;
    Served() {
        std::string error;
        EXPECT_TRUE(server.start({"127.0.0.1", 0}, &error)) << error;
        port = static_cast<uint16_t>(std::stoi(server.bound().substr(server.bound().rfind(':') + 1)));
    }
};

std::string request(const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(HttpServer, AnswersGetAndHeadAndRefusesTheRest) {
    Served s;
    const struct {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/known", 200, "known body"},
        {"GET", "/known?refresh=1", 200, "known body"},
        {"HEAD", "/known", 200, ""},
        {"GET", "/unknown", 404, "not found\n"},
        {"POST", "/known", 405, "only GET and HEAD\n"},
        {"PUT", "/known", 405, "only GET and HEAD\n"},
        {"DELETE", "/known", 405, "only GET and HEAD\n"},
    };
    // One connection for all: each answer leaves it open for the next.
    HttpSocket socket(s.port);
    ASSERT_TRUE(socket.connected());
    for (const auto& c : cases) {
        ASSERT_TRUE(socket.send(request(c.method, c.path)));
        const std::optional<std::string> r = socket.response(c.method == "HEAD");
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(status_of(r), c.status) << *r;
        EXPECT_EQ(body_of(r), c.body) << *r;
        if (c.method == "HEAD") {
            EXPECT_EQ(header_of(r, "Content-Length"), "10");  // what GET would send
        }
        if (c.status == 405) {
            EXPECT_EQ(header_of(r, "Allow"), "GET, HEAD");
        }
    }
}

// A method refused never reaches the content: no endpoint acts on one.
TEST(HttpServer, ARefusedMethodNeverReachesTheContent) {
    Served s;
    HttpSocket socket(s.port);
    ASSERT_TRUE(socket.send("POST /known HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(status_of(socket.response()), 405);
    EXPECT_EQ(s.calls.load(), 0);
}

TEST(HttpServer, OversizedOrMalformedRequestsGet400AndAClosedConnection) {
    // The start of a TLS hello, NUL bytes and all.
    static constexpr char kGarbageBytes[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n";
    const std::string kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1);
    Served s;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"header over 8 KiB", "GET /known HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"garbage", kGarbage},
        {"no version", "GET /known\r\n\r\n"},
        {"bad header line", "GET /known HTTP/1.1\r\nno colon here\r\n\r\n"},
        {"a body on GET", "GET /known HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto& c : cases) {
        HttpSocket socket(s.port);
        ASSERT_TRUE(socket.connected()) << c.what;
        socket.send(c.bytes);  // the server may close before it has all of it
        const std::optional<std::string> r = socket.response();
        EXPECT_EQ(status_of(r), 400) << c.what << ": " << r.value_or("(no response)");
        // Closed, not left open for more: a request after it gets nothing.
        socket.send(request("GET", "/known"));
        EXPECT_EQ(status_of(socket.response()), 0) << c.what;
        EXPECT_TRUE(socket.closed_within(seconds(20))) << c.what;
    }
    // Just under the limit is served.
    HttpSocket socket(s.port);
    ASSERT_TRUE(socket.send("GET /known HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(7000, 'a') + "\r\n\r\n"));
    EXPECT_EQ(status_of(socket.response()), 200);
}

TEST(HttpServer, TheNinthConnectionIsClosedAtAccept) {
    Served s;
    std::vector<std::unique_ptr<HttpSocket>> open;
    for (size_t i = 0; i < monitor::HTTP_MAX_CONNECTIONS; ++i) {
        open.push_back(std::make_unique<HttpSocket>(s.port));
        // Served, so the server has taken it before the next one comes.
        ASSERT_TRUE(open.back()->send(request("GET", "/known")));
        ASSERT_EQ(status_of(open.back()->response()), 200) << i;
    }
    HttpSocket ninth(s.port);
    ASSERT_TRUE(ninth.connected());  // the kernel accepts; the server closes it
    ninth.send(request("GET", "/known"));
    EXPECT_EQ(status_of(ninth.response()), 0);  // never served
    EXPECT_TRUE(ninth.closed_within(seconds(20)));
    // The eight are still served, and once one goes a new one is.
    ASSERT_TRUE(open.front()->send(request("GET", "/known")));
    EXPECT_EQ(status_of(open.front()->response()), 200);
    open.pop_back();
    std::optional<std::string> r;
    for (int attempt = 0; attempt < 100 && status_of(r) != 200; ++attempt) {
        HttpSocket next(s.port);  // the close may take a moment to reach the server
        next.send(request("GET", "/known"));
        r = next.response();
        if (status_of(r) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status_of(r), 200);
}

TEST(HttpServer, IdleAndUnfinishedRequestsAreClosed) {
    Served s;
    HttpSocket idle(s.port);
    HttpSocket unfinished(s.port);
    HttpSocket after_answer(s.port);
    ASSERT_TRUE(unfinished.send("GET /known HTTP/1.1\r\nHost: x\r\n"));  // never ends its headers
    ASSERT_TRUE(after_answer.send(request("GET", "/known")));
    EXPECT_EQ(status_of(after_answer.response()), 200);
    // The limit is 5 s; the bound here only keeps a broken server from
    // hanging the test.
    EXPECT_TRUE(idle.closed_within(seconds(60)));
    EXPECT_TRUE(unfinished.closed_within(seconds(60)));
    EXPECT_TRUE(after_answer.closed_within(seconds(60)));
}

// Past the burst a client asking as fast as it can is answered at the
// budget's pace, every request and in order, never cut; a new connection
// for each request gains it nothing.
TEST(HttpServer, RequestsPastTheBudgetAreSlowedNotCut) {
    const std::chrono::milliseconds kTurn(1000 / monitor::HTTP_REQUESTS_PER_SECOND);
    const int kPast = 10;
    const int kRequests = static_cast<int>(monitor::HTTP_REQUEST_BURST) + kPast;
    for (const bool reconnect : {false, true}) {
        Served s;
        const auto start = std::chrono::steady_clock::now();
        if (reconnect) {
            for (int i = 0; i < kRequests; ++i)
                ASSERT_EQ(status_of(http_get(s.port, "/known?" + std::to_string(i))), 200) << i;
        } else {
            HttpSocket socket(s.port);
            std::string pipelined;
            for (int i = 0; i < kRequests; ++i) pipelined += request("GET", "/known");
            ASSERT_TRUE(socket.send(pipelined));
            for (int i = 0; i < kRequests; ++i) {
                const std::optional<std::string> r = socket.response();
                ASSERT_EQ(status_of(r), 200) << i;
                EXPECT_EQ(body_of(r), "known body") << i;
            }
            // Still open for more.
            ASSERT_TRUE(socket.send(request("GET", "/known")));
            EXPECT_EQ(status_of(socket.response()), 200);
        }
        // The last of the pace came kPast turns after the first request
        // at the earliest.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kPast * kTurn) << "reconnect " << reconnect;
        EXPECT_GE(s.calls.load(), kRequests);
    }
}

// Scheduling policy (field 41 of /proc's stat) and nice value (field 19)
// of each thread of this process.
std::vector<std::pair<int, int>> thread_policies_and_nices() {
    std::vector<std::pair<int, int>> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 2));
        std::vector<std::string> values(1 + 2);  // fields 1 and 2 are before the name's end
        for (std::string field; fields >> field;) values.push_back(field);
        if (values.size() > 41) out.emplace_back(std::stoi(values[41]), std::stoi(values[19]));
    }
    return out;
}

bool below_normal(const std::pair<int, int>& policy_and_nice) {
    constexpr int kSchedIdle = 5;
    return policy_and_nice.first == kSchedIdle || policy_and_nice.second == 19;
}

// The server's thread alone goes below the normal priority: the search's
// threads take precedence over any client, and the starter keeps its own.
TEST(HttpServer, ItsThreadRunsBelowNormalPriorityAndNoOtherDoes) {
    const auto below = [] {
        const std::vector<std::pair<int, int>> threads = thread_policies_and_nices();
        return std::count_if(threads.begin(), threads.end(), below_normal);
    };
    ASSERT_EQ(below(), 0);
    Served s;
    ASSERT_EQ(status_of(http_get(s.port, "/known")), 200);  // its thread is running
    EXPECT_EQ(below(), 1);
}

TEST(HttpServer, AnAddressInUseCannotBeBound) {
    Served s;
    HttpServer second([](std::string_view) { return HttpContent{}; });
    std::string error;
    EXPECT_FALSE(second.start({"127.0.0.1", s.port}, &error));
    EXPECT_NE(error.find("cannot serve the API on 127.0.0.1:" + std::to_string(s.port)), std::string::npos) << error;
}

TEST(ListenAddress, PortAloneIsLoopbackAndOtherAddressesOnlyWhenGiven) {
    const struct {
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"4068", true, "127.0.0.1", 4068},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:4068", true, "0.0.0.0", 4068},
        {"192.168.1.5:80", true, "192.168.1.5", 80},
        {"[::1]:4068", true, "::1", 4068},
        {"", false, "", 0},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"localhost:4068", false, "", 0},  // names are not resolved: say which address
        {"::1:4068", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":4068", false, "", 0},
        {"4068x", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<monitor::ListenAddress> a = monitor::parse_listen_address(c.text, &error);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find("--api"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace orvtool::testing
