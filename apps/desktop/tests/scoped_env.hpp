// Environment variables changed for one test and put back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::desktop::testing {

class ScopedEnv {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // A share or a viewer of an earlier test may have begun the WebRTC
    // stack's start, which reads the environment on a thread of its own.
    rtc::wait_for_stack();
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    rtc::wait_for_stack();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tolvexan::desktop::testing
