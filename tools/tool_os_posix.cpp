// The tool's operating-system calls on Linux.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tool_os.h"

namespace orvtool {
namespace {

// A "Name:  123 kB" field of a /proc file, in bytes.
std::optional<uint64_t> proc_field(const char* file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        uint64_t value = 0;
        std::string unit;
        if (!(fields >> value)) return std::nullopt;
        fields >> unit;
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

}  // namespace

unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<uint64_t> free_disk_bytes(const std::string& path) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::optional<MemoryHeadroom> memory_headroom() {
    const std::optional<uint64_t> available = proc_field("/proc/meminfo", "MemAvailable");
    if (!available) return std::nullopt;
    // Reserved large pages are not in MemAvailable, but the region may lie
    // on them.
    const LargePages pages = large_pages();
    MemoryHeadroom headroom{*available + pages.free * pages.page_bytes, "MemAvailable"};
    if (pages.free != 0) headroom.source = "MemAvailable and free large pages";
    // An address-space limit counts what the process has mapped already.
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
        const uint64_t used = proc_field("/proc/self/status", "VmSize").value_or(0);
        const uint64_t left = cap > used ? cap - used : 0;
        if (left < headroom.bytes) headroom = {left, "the address-space limit (ulimit -v)"};
    }
    return headroom;
}

LargePages large_pages() {
    LargePages pages;
    const std::optional<uint64_t> size = proc_field("/proc/meminfo", "Hugepagesize");
    const std::optional<uint64_t> free = proc_field("/proc/meminfo", "HugePages_Free");
    uint64_t reserved = 0;
    std::ifstream nr("/proc/sys/vm/nr_hugepages");
    if (size && free && (nr >> reserved)) pages = {true, *size, reserved, *free};
    return pages;
}

std::optional<uint64_t> set_large_page_reserve(uint64_t pages, std::string* reason) {
    const char* const path = "/proc/sys/vm/nr_hugepages";
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::string("cannot open ") + path + " for writing: " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string text = std::to_string(pages) + "\n";
    const ssize_t written = write(fd, text.data(), text.size());
    const int error = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        *reason = std::string("cannot write ") + path + ": " + (written < 0 ? std::strerror(error) : "short write");
        return std::nullopt;
    }
    // The kernel takes what it could allocate, and says so only here.
    uint64_t now = 0;
    std::ifstream in(path);
    if (!(in >> now)) {
        *reason = std::string("cannot read ") + path + " back";
        return std::nullopt;
    }
    return now;
}

bool may_set_large_page_reserve(std::string* why) {
    if (geteuid() == 0) return true;
    *why = "only root may set /proc/sys/vm/nr_hugepages";
    return false;
}

void lower_large_page_reserve_now(uint64_t pages) {
    const char* const path = "/proc/sys/vm/nr_hugepages";
    char text[32];
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const ssize_t got = read(in, text, sizeof text - 1);
    close(in);
    if (got <= 0) return;
    uint64_t now = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) now = now * 10 + (text[i] - '0');
    uint64_t target = now > pages ? now - pages : 0;
    // Digits from the end, then a newline, as the kernel takes them.
    size_t start = sizeof text - 1;
    text[start] = '\n';
    do {
        text[--start] = static_cast<char>('0' + target % 10);
        target /= 10;
    } while (target != 0);
    const int out = open(path, O_WRONLY | O_CLOEXEC);
    if (out < 0) return;
    const ssize_t ignored = write(out, text + start, sizeof text - start);
    (void)ignored;
    close(out);
}

bool is_terminal(int fd) { return isatty(fd) != 0; }

unsigned terminal_columns(int fd) {
    winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void write_error_now(const char* text, size_t length) {
    const auto ignored = write(2, text, length);
    (void)ignored;
}

void* library_open(const std::string& path, std::string* reason) {
    // RTLD_LOCAL: the library's symbols stay out of the tool's namespace,
    // which links the project's core for its own file checks.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        *reason = text != nullptr ? text : "unknown error";
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

std::string executable_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_stop_requests{0};
std::atomic<StopSignal> g_first_stop{StopSignal::none};
std::atomic<StopRequestScope::OnRequest> g_on_request{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<StopSignal>::is_always_lock_free &&
              std::atomic<StopRequestScope::OnRequest>::is_always_lock_free);

struct sigaction g_before[std::size(kStopSignals)];
bool g_handled[std::size(kStopSignals)];

StopSignal stop_signal_of(int signal_number) {
    switch (signal_number) {
        case SIGTERM: return StopSignal::terminate;
        case SIGHUP: return StopSignal::hangup;
        default: return StopSignal::interrupt;
    }
}

extern "C" void on_stop_signal(int signal_number) {
    const StopSignal signal = stop_signal_of(signal_number);
    StopSignal none = StopSignal::none;
    g_first_stop.compare_exchange_strong(none, signal);
    g_stop_requests.fetch_add(1);
    if (const StopRequestScope::OnRequest on_request = g_on_request.load()) on_request(signal);
}

}  // namespace

StopRequestScope::StopRequestScope(OnRequest on_request) {
    g_stop_requests.store(0);
    g_first_stop.store(StopSignal::none);
    g_on_request.store(on_request);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // One request at a time: an action that ends the process is not cut
    // into by the next signal's.
    sigemptyset(&action.sa_mask);
    for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        // A SIGHUP the process was started ignoring stays ignored (nohup).
        // SIGINT and SIGTERM are taken whatever came before: a shell starts
        // a script's background jobs ignoring SIGINT, and the scripts that
        // start the tool so still stop it with `kill -INT`.
        const bool ignored = sigaction(kStopSignals[i], nullptr, &g_before[i]) == 0 &&
                             g_before[i].sa_handler == SIG_IGN;
        g_handled[i] = !(ignored && kStopSignals[i] == SIGHUP) && sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
}

StopRequestScope::~StopRequestScope() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        if (g_handled[i]) sigaction(kStopSignals[i], &g_before[i], nullptr);
    g_on_request.store(nullptr);
}

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

StopSignalsHeld::StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : kStopSignals) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(before_));
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(before_), nullptr); }

const std::atomic<int>& stop_requests() { return g_stop_requests; }

StopSignal first_stop_signal() { return g_first_stop.load(); }

const char* stop_signal_name(StopSignal signal) {
    switch (signal) {
        case StopSignal::terminate: return "SIGTERM";
        case StopSignal::hangup: return "SIGHUP";
        default: return "SIGINT";
    }
}

bool lower_thread_priority() {
    // The nice value is the thread's own on Linux: PRIO_PROCESS with a
    // thread id changes that thread and no other.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19) == 0;
}

bool lower_thread_priority_to_idle() {
    // sched_setscheduler with a thread id, like setpriority above, changes
    // that thread alone.
    const sched_param none{};
    if (sched_setscheduler(gettid(), SCHED_IDLE, &none) == 0) return true;
    return lower_thread_priority();
}

}  // namespace orvtool
