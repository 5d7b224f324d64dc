// What the tests of the links made in a browser share: a settings folder of
// their own, a stand-in browser that records the pages it is asked to open,
// the canned replies of a link start and of its poll, and a runtime to run
// a flow on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../../../tests/support/canned_http.hpp"
#include "base/runtime.hpp"
#include "scoped_env.hpp"

namespace tolvexan::desktop::testing {

// Spawned tasks need a default-constructible value; a Result is not one.
template <typename T>
base::Task<std::optional<T>> wrapped(base::Task<T> task) {
  co_return co_await std::move(task);
}

template <typename T>
T run(base::Task<T> task) {
  base::Runtime rt(2);
  return rt.block_on(std::move(task));
}

// A link start whose approval page lies under `page_base`; polled at once.
inline std::string link_started(std::string_view page_base = "http://127.0.0.1:1") {
  return tolvexan::testing::raw_reply(200, "OK",
                                      R"({"code":"ABCD2345","poll":"p-1","url":")" + std::string(page_base) +
                                          R"(/link?code=ABCD2345","expires_at":1,"interval":0})");
}
inline std::string link_status(std::string_view json) { return tolvexan::testing::raw_reply(200, "OK", json); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tolvexan_link_" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    env_.set("TOLVEXAN_CONFIG_DIR", (dir_ / "config").string());
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> " << (dir_ / "opened").string() << "\n";
    std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool in_config(std::string_view file) const { return std::filesystem::exists(dir_ / "config" / file); }

  // The first page the stand-in browser was asked to open, waited for
  // against a deadline (it runs on the side); empty when none came.
  std::string first_opened(std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string opened;
    while (opened.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ / "opened");
      std::getline(in, opened);
      if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return opened;
  }

  ScopedEnv env_;
  std::filesystem::path dir_;
};

}  // namespace tolvexan::desktop::testing
