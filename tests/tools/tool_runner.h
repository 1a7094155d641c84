// Runs the built orvandelix executable as a user would: its own process,
// its own environment, standard output and error captured apart (or one
// pseudo-terminal, for what it draws on a terminal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvtool::testing {

// Variables set (or, with no value, removed) in the child's environment.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunOptions {
    Env env;
    std::optional<uint64_t> address_space_limit;  // RLIMIT_AS in the child
    std::optional<uint64_t> stack_limit;          // RLIMIT_STACK: the main thread's, and new threads' by default
    std::string executable;                       // default: the tool under test
    std::string working_directory;                // default: the test's own
    // Set: the child's standard output is a pipe of this many bytes
    // (F_SETPIPE_SZ, rounded up to a page), for a reader that stalls (see
    // RunningTool::stop_reading_out).
    std::optional<int> stdout_pipe_bytes;
};

// Options that only point USERPROFILE, the base of the DAG directory, at dir.
inline RunOptions in_home(const std::string& dir) {
    RunOptions options;
    options.env.push_back({"USERPROFILE", dir});
    return options;
}

struct RunResult {
    int exit_status = -1;  // -1 when the child did not exit on its own
    int signal = 0;
    std::string out;
    std::string err;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
};

// Runs to the end. A run that outlives timeout is killed and reported as
// such, so that a hang fails the test instead of stalling the suite.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {},
                   std::chrono::seconds timeout = std::chrono::seconds(600));

// Runs to the end on a pseudo-terminal; its output lands in out.
RunResult run_tool_on_terminal(const std::vector<std::string>& args, const RunOptions& options = {},
                               std::chrono::seconds timeout = std::chrono::seconds(600));

// A running tool, for tests that act on it while it works.
class RunningTool {
public:
    RunningTool(const std::vector<std::string>& args, const RunOptions& options = {});
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Reads until the stream named holds text (true), or the tool ends or
    // timeout passes (false).
    bool wait_for_out(const std::string& text, std::chrono::seconds timeout);
    bool wait_for_err(const std::string& text, std::chrono::seconds timeout);
    void send(int signal_number);
    // Until read_out_again() or finish(), standard output is not read: once
    // its pipe is full, the tool's writes to it block as on a reader that
    // stalled. Standard error is still read.
    void stop_reading_out() { out_unread_ = true; }
    void read_out_again() { out_unread_ = false; }
    // What the tool has written to standard output so far (as last read).
    const std::string& out() const { return result_.out; }
    // Reads the rest and reaps the child (killed after timeout).
    RunResult finish(std::chrono::seconds timeout);

private:
    bool pump(std::chrono::milliseconds wait);
    bool wait_for(const std::string& text, const std::string* stream, std::chrono::seconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool out_unread_ = false;
    RunResult result_;
};

// Fields of a one-line JSON object, as raw text ("12", "\"abc\"" -> abc).
std::optional<std::string> json_field(const std::string& line, const std::string& name);

}  // namespace orvtool::testing
