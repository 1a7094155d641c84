// Runs a piece of a test in a forked child, for faults that must not touch
// the test process: resource limits, dropped privileges.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace orv::testing {

struct ChildResult {
    int exit_code = -1;  // -1 if the child did not exit normally
    std::string output;  // everything the child wrote to its standard output
};

// fn runs in the child; its return value becomes the exit code. Standard
// output is captured.
inline ChildResult run_in_child(const std::function<int()>& fn) {
    ChildResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDOUT_FILENO);
        const int code = fn();
        std::fflush(stdout);
        _exit(code);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// The user and group id of "nobody".
inline constexpr uid_t NOBODY = 65534;

// In a child: stop being root, so that file modes apply (CI runs as root).
inline bool drop_to_nobody() {
    if (geteuid() != 0) return true;
    return setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

// In a child: writes past the limit fail with EFBIG instead of killing the process.
inline bool limit_file_size(uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace orv::testing
