// A layout watch that the test sets off, standing for the X server's
// screen-change events.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/capture/screen_capture.hpp"

namespace tolvexan::host::testing {

class LayoutTrigger {
 public:
  // One change of the monitors: the capture's "displays" thread looks again.
  void fire() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    cv_.notify_all();
  }

  // The watch that the platform hands to the capture.
  std::unique_ptr<LayoutWatch> watch(std::shared_ptr<LayoutTrigger> self) {
    return std::make_unique<Watch>(std::move(self));
  }

 private:
  class Watch final : public LayoutWatch {
   public:
    explicit Watch(std::shared_ptr<LayoutTrigger> t) : t_(std::move(t)) {}
    bool wait() override {
      std::unique_lock lock(t_->mutex_);
      t_->cv_.wait(lock, [&] { return t_->pending_ > 0 || stopped_; });
      if (stopped_) return false;
      --t_->pending_;
      return true;
    }
    void stop() override {
      {
        std::lock_guard lock(t_->mutex_);
        stopped_ = true;
      }
      t_->cv_.notify_all();
    }

   private:
    std::shared_ptr<LayoutTrigger> t_;
    bool stopped_ = false;  // under the trigger's lock
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
};

}  // namespace tolvexan::host::testing
