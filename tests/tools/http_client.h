// A plain HTTP/1.1 client over a loopback socket for the tests of the
// monitoring endpoint: raw bytes in, one response out, every wait bounded
// (a receive timeout on the socket), so that a server that misbehaves
// fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace orvtool::testing {

class HttpSocket {
public:
    explicit HttpSocket(uint16_t port, std::chrono::seconds receive_timeout = std::chrono::seconds(20)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(receive_timeout.count());
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~HttpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    HttpSocket(const HttpSocket&) = delete;
    HttpSocket& operator=(const HttpSocket&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // One response: the head, then as many body bytes as its Content-Length
    // says (none for a HEAD request). Nothing when the connection ends (or
    // the receive timeout passes) first.
    std::optional<std::string> response(bool head_request = false) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        end += 4;
        size_t length = 0;
        const std::string head = lower(buffer_.substr(0, end));
        if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        if (head_request) length = 0;
        while (buffer_.size() < end + length)
            if (!fill()) return std::nullopt;
        std::string out = buffer_.substr(0, end + length);
        buffer_.erase(0, end + length);
        return out;
    }

    // Whether the server closes its end within the bound (data it sends
    // before is read and dropped).
    bool closed_within(std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }

private:
    bool fill() {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    static std::string lower(std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// The status code of a response ("HTTP/1.1 404 Not Found" -> 404), 0 for none.
inline int status_of(const std::optional<std::string>& response) {
    if (!response || response->size() < 12) return 0;
    return std::atoi(response->c_str() + 9);
}

inline std::string body_of(const std::optional<std::string>& response) {
    if (!response) return "";
    const size_t end = response->find("\r\n\r\n");
    return end == std::string::npos ? "" : response->substr(end + 4);
}

// A header's value, its name matched without case; "" when absent.
inline std::string header_of(const std::optional<std::string>& response, std::string name) {
    if (!response) return "";
    std::string head = response->substr(0, response->find("\r\n\r\n"));
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lowered.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + name.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

// GET path on a connection of its own.
inline std::optional<std::string> http_get(uint16_t port, const std::string& path) {
    HttpSocket socket(port);
    if (!socket.connected() || !socket.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    return socket.response();
}

}  // namespace orvtool::testing
