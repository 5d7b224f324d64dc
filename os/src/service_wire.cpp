#include "service_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvexan::os::services {

WireSocket& WireSocket::operator=(WireSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    end_ = o.end_;
    o.fd_ = -1;
  }
  return *this;
}

WireSocket::~WireSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void WireSocket::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<WireSocket> WireSocket::connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return Error(p + ": the socket path is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    // No socket, or one that nobody listens on: that is all there is to say.
    if (err == ENOENT || err == ECONNREFUSED) {
      return Error("the service manager is not running (`tolvexan-services run` starts it)");
    }
    return Error::from_errno(err, "the service manager is not running (`tolvexan-services run` starts it)");
  }
  return WireSocket(fd);
}

Result<void> WireSocket::write_line(const std::string& line) {
  std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> WireSocket::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.size() > kWireMaxLine) return Error("an overlong line from the service manager's peer");
    if (end_) return std::optional<std::string>();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<std::string>();
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (r == 0) return std::optional<std::string>();
    char chunk[1024];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      end_ = true;
      continue;
    }
    if (n == 0) {
      end_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tolvexan::os::services
