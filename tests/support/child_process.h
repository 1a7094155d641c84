// Runs a piece of a test in a forked child, for faults that must not touch
// the test process: resource limits, dropped privileges.
#pragma once

#include <grp.h>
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
    std::string errors;  // and to its standard error
};

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// fn runs in the child; its return value becomes the exit code. Standard
// output and standard error are captured (read one after the other: the
// children here write a few lines at most).
inline ChildResult run_in_child(const std::function<int()>& fn) {
    ChildResult result;
    int out_fds[2];
    int err_fds[2];
    if (pipe(out_fds) != 0) return result;
    if (pipe(err_fds) != 0) {
        close(out_fds[0]);
        close(out_fds[1]);
        return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out_fds[0]);
        close(err_fds[0]);
        dup2(out_fds[1], STDOUT_FILENO);
        dup2(err_fds[1], STDERR_FILENO);
        const int code = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    close(out_fds[1]);
    close(err_fds[1]);
    result.output = read_all(out_fds[0]);
    result.errors = read_all(err_fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// The user and group id of "nobody".
inline constexpr uid_t NOBODY = 65534;

// In a child: stop being root, so that file modes apply. False when the
// process is not root: a test that forgot to check geteuid() first then fails
// instead of passing as its caller's own user.
inline bool drop_to_nobody() {
    if (geteuid() != 0) return false;
    return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

// In a child: writes past the limit fail with EFBIG instead of killing the process.
inline bool limit_file_size(uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace orv::testing
