// A tiny HTTP server on 127.0.0.1 for tests of REST clients: one request per
// connection, answered with the given raw replies in turn (an empty reply
// closes the connection unanswered); it keeps the requests it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvexan::testing {

// Plays a fixed script of HTTP replies to a client from a background thread. The constructor opens
// the listening socket and starts the thread, which takes connections one at a time and pairs each
// with the next reply. Tests read the recorded requests from their own thread, so that list is
// kept under a mutex. Once the replies run out the thread ends, and later connections are not
// accepted.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname reads it back for url().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // The accept loop sees the flag within one 50 ms poll; joining before the close keeps the
    // thread off a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (const auto& reply : replies_) {
      int conn = -1;
      while (!stop_ && conn < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      auto complete = [&request] {
        auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::size_t length = 0;
        auto at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". With head_end at 100 and a length of 20, the
        // request is complete at 124 bytes.
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        return request.size() >= head_end + 4 + length;
      };
      while (!complete()) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply is written, so a client that has its answer finds its request
        // in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      (void)!::write(conn, reply.data(), reply.size());
      ::shutdown(conn, SHUT_WR);
      while (::read(conn, buf, sizeof buf) > 0) {
      }
      ::close(conn);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 {status} {reason}" with a JSON content type and `body`.
inline std::string raw_reply(unsigned status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace tolvexan::testing
