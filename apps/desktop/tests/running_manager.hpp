// The emulated service manager on a thread of the test, from its first
// answer to its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tolvexan/os/services.hpp"

namespace tolvexan::desktop::testing {

// Runs the service manager on its own thread for the object's lifetime. The constructor returns
// once a ping is answered, or records a test failure after 20 seconds and goes on; the destructor
// asks the manager to quit before joining, since join waits for run_service_manager to return.
class RunningManager {
 public:
  explicit RunningManager(std::filesystem::path root)
      : root_(std::move(root)), thread_([this] { (void)os::services::run_service_manager(root_); }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!os::services::ServiceManager(root_).ping().ok()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the service manager never answered";
        break;
      }
      std::this_thread::yield();
    }
  }
  ~RunningManager() {
    EXPECT_TRUE(os::services::quit_service_manager(root_).ok());
    thread_.join();
  }
  RunningManager(const RunningManager&) = delete;
  RunningManager& operator=(const RunningManager&) = delete;

 private:
  // Must stay declared before thread_: members are initialised in this order, and the thread reads
  // root_ through this.
  std::filesystem::path root_;
  std::thread thread_;
};

}  // namespace tolvexan::desktop::testing
