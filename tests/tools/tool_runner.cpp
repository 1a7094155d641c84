#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace orvtool::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A final newline adds no empty last line: "a\r\nb\n" gives "a" and "b", and empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// In the child, after fork: environment, limits, then the tool.
[[noreturn]] void exec_tool(const std::vector<std::string>& args, const RunOptions& options) {
    for (const auto& [name, value] : options.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (options.stack_limit) {
        const rlimit limit{*options.stack_limit, *options.stack_limit};
        setrlimit(RLIMIT_STACK, &limit);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    // As started from a terminal: a test of a stop signal is not undone by
    // a disposition the test run inherited (nohup, a background job).
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    const std::string exe = options.executable.empty() ? ORVANDELIX_TOOL_PATH : options.executable;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

// Appends what fd has; false at end of stream.
bool drain(int fd, std::string* into) {
    char buffer[8192];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into->append(buffer, static_cast<size_t>(n));
        return true;
    }
    // An interrupted or not-ready read leaves the stream open; zero bytes or another error ends
    // it.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Polls every 10 ms until the child ends. The status is checked before the deadline, so a child
// that has already ended keeps its own status even when the deadline is past.
void reap(pid_t pid, RunResult* result, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    // Exit code 3 gives exit_status 3 and signal 0; a child killed above keeps exit_status -1 and
    // gets signal 9.
    if (WIFEXITED(status)) result->exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

}  // namespace

std::vector<std::string> RunResult::out_lines() const { return split_lines(out); }
std::vector<std::string> RunResult::err_lines() const { return split_lines(err); }

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options, std::chrono::seconds timeout) {
    RunningTool tool(args, options);
    return tool.finish(timeout);
}

RunResult run_tool_on_terminal(const std::vector<std::string>& args, const RunOptions& options,
                               std::chrono::seconds timeout) {
    RunResult result;
    int master = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    // The child's standard input, output and error are all this terminal, so error text lands in
    // out and err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return result;
    if (pid == 0) exec_tool(args, options);
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (Clock::now() > deadline) break;
        if (poll(&p, 1, 100) > 0 && !drain(master, &result.out)) break;  // EIO once the child is gone
    }
    // Closing the master hangs up the terminal, which sends SIGHUP to a child still running, so a
    // run past its deadline can report that signal instead of SIGKILL.
    close(master);
    reap(pid, &result, deadline);
    return result;
}

RunningTool::RunningTool(const std::vector<std::string>& args, const RunOptions& options) {
    int out[2], err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    if (options.stdout_pipe_bytes) fcntl(out[1], F_SETPIPE_SZ, *options.stdout_pipe_bytes);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        exec_tool(args, options);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

RunningTool::~RunningTool() {
    // With no time left, finish reads little or nothing more and reap kills a tool that is still
    // running.
    if (pid_ > 0) finish(std::chrono::seconds(0));
}

bool RunningTool::pump(std::chrono::milliseconds wait) {
    struct Stream {
        int* fd;
        std::string* into;
    };
    std::vector<Stream> open;
    std::vector<pollfd> fds;
    for (const Stream s : {Stream{&out_fd_, &result_.out}, Stream{&err_fd_, &result_.err}}) {
        if (*s.fd < 0 || (s.fd == &out_fd_ && out_unread_)) continue;
        open.push_back(s);
        fds.push_back({*s.fd, POLLIN, 0});
    }
    if (fds.empty()) {
        if (out_fd_ < 0) return false;
        poll(nullptr, 0, static_cast<int>(wait.count()));  // only an output left unread
        return true;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return true;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !drain(*open[i].fd, open[i].into)) {
            close(*open[i].fd);
            *open[i].fd = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

// Searches all that was read since the start, so text that arrived before the call counts too.
bool RunningTool::wait_for(const std::string& text, const std::string* stream, std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Reads at least once, so that a zero timeout still takes in what the tool has written.
    while (stream->find(text) == std::string::npos) {
        // Looks once more, because the last pump may have brought the text just as the stream
        // ended or time ran out.
        if (!pump(std::chrono::milliseconds(50)) || Clock::now() > deadline) return stream->find(text) != std::string::npos;
    }
    return true;
}

bool RunningTool::wait_for_out(const std::string& text, std::chrono::seconds timeout) {
    return wait_for(text, &result_.out, timeout);
}

bool RunningTool::wait_for_err(const std::string& text, std::chrono::seconds timeout) {
    return wait_for(text, &result_.err, timeout);
}

void RunningTool::send(int signal_number) {
    // The guard matters after finish: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, signal_number);
}

RunResult RunningTool::finish(std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    out_unread_ = false;
    while (Clock::now() <= deadline && pump(std::chrono::milliseconds(50))) {
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
    if (pid_ > 0) reap(pid_, &result_, deadline);
    pid_ = -1;
    return result_;
}

std::optional<std::string> json_field(const std::string& line, const std::string& name) {
    // The opening quote and the colon keep "rate" from matching inside "hashrate"; a space before
    // the colon prevents a match.
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    if (start < line.size() && line[start] == '"') {
        const size_t end = line.find('"', start + 1);
        if (end == std::string::npos) return std::nullopt;
        return line.substr(start + 1, end - start - 1);
    }
    // An unquoted value runs to the next comma, closing brace or end of line: in
    // {"n":12,"s":"abc"}, n gives 12.
    size_t end = start;
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    return line.substr(start, end - start);
}

}  // namespace orvtool::testing
