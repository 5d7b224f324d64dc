// When the remote-access update watcher checks, with `now` passed in.
#include <gtest/gtest.h>

#include "desktop/update_watcher.hpp"

namespace tolvexan::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ScheduleWatch {
  Clock::time_point start = Clock::time_point() + 1000h;
  UpdateSchedule schedule{start, std::nullopt};
  // The wake-ups of the watcher: every minute, checks included.
  UpdateSchedule::Wake at(std::chrono::seconds t, bool asked = false, bool connected = false,
                          UpdateSchedule::FileTime file = std::nullopt) {
    return schedule.on_wake(start + t, asked, file, connected);
  }
};

TEST(UpdateSchedule, FirstCheckAfterAMinuteThenEveryHalfHour) {
  ScheduleWatch w;
  EXPECT_FALSE(w.at(59s).check);
  EXPECT_TRUE(w.at(60s).check);
  EXPECT_FALSE(w.at(120s).check);
  EXPECT_FALSE(w.at(60s + 1799s).check);
  EXPECT_TRUE(w.at(60s + 1800s).check);
  // A late wake-up counts from itself, not from the due time.
  EXPECT_TRUE(w.at(60s + 1800s + 1800s + 45s).check);
  EXPECT_FALSE(w.at(60s + 1800s + 1800s + 45s + 1799s).check);
}

TEST(UpdateSchedule, ConnectedPostponesByTenMinutesAndAskingChecksAtOnce) {
  ScheduleWatch w;
  // Asked while someone is connected: no check, the next one 600 s later.
  EXPECT_FALSE(w.at(10s, true, true).check);
  EXPECT_EQ(w.schedule.next_check(), w.start + 610s);
  EXPECT_FALSE(w.at(600s).check);
  EXPECT_TRUE(w.at(610s).check);
  // After a failed install the next check waits an hour, but asking wins.
  w.schedule.install_failed(w.start + 620s);
  EXPECT_FALSE(w.at(620s + 3599s).check);
  EXPECT_TRUE(w.at(700s, true).check);
}

TEST(UpdateSchedule, AChangedInstalledFileIsReportedOnce) {
  ScheduleWatch w;
  const auto t1 = std::filesystem::file_time_type::clock::now();
  EXPECT_TRUE(w.at(1s, false, false, t1).installed_file_changed);   // appeared
  EXPECT_FALSE(w.at(2s, false, false, t1).installed_file_changed);  // the same
  EXPECT_TRUE(w.at(3s, false, false, t1 + 1s).installed_file_changed);
  EXPECT_TRUE(w.at(4s).installed_file_changed);  // gone
  EXPECT_FALSE(w.at(5s).installed_file_changed);
}

}  // namespace
}  // namespace tolvexan::desktop
