// The line socket between the emulated service manager, its tools and the
// services it runs: one text line a message, capped in length.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tolvexan::os::services {

inline constexpr std::size_t kWireMaxLine = 4096;

class WireSocket {
 public:
  WireSocket() = default;
  explicit WireSocket(int fd) : fd_(fd) {}
  WireSocket(WireSocket&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), end_(o.end_) { o.fd_ = -1; }
  WireSocket& operator=(WireSocket&& o) noexcept;
  WireSocket(const WireSocket&) = delete;
  WireSocket& operator=(const WireSocket&) = delete;
  ~WireSocket();

  static Result<WireSocket> connect(const std::filesystem::path& path);

  Result<void> write_line(const std::string& line);
  // The next line without its LF; none when `limit` passed first or the
  // peer closed (at_end() tells which). A line past the cap is an error.
  Result<std::optional<std::string>> read_line(std::chrono::milliseconds limit);
  bool at_end() const { return end_; }
  int fd() const { return fd_; }
  void shutdown();

 private:
  int fd_ = -1;
  std::string buf_;
  bool end_ = false;
};

}  // namespace tolvexan::os::services
