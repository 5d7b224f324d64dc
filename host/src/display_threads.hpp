// Threads that hold an X display of their own (the input threads, the one
// that keeps the display awake) and end once the last sender of their
// channel has gone, closing their display on the way out. The process
// waits for the ones that are ending before it ends itself, so that none
// is still inside Xlib while the process's libraries go (Xlib frees its
// locks at exit). Threads that have ended are joined when the next starts.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace tolvexan::host {

class DisplayThreads {
 public:
  static DisplayThreads& instance() {
    // Never destroyed: a thread left waiting at exit may still end later.
    static DisplayThreads* threads = new DisplayThreads;
    static AtExit at_exit{*threads};
    return *threads;
  }

  // Runs `body` on a new thread named `name` (15 characters at most).
  // Throws std::system_error when no thread can be made.
  template <typename F>
  void start(std::string name, F body) {
    std::lock_guard lock(mutex_);
    reap();
    auto slot = slots_.emplace(slots_.end());
    slot->name = std::move(name);
    try {
      slot->thread = std::thread([this, slot, body = std::move(body)]() mutable {
        pthread_setname_np(pthread_self(), slot->name.c_str());
        {
          F run = std::move(body);  // what it holds goes before the thread counts as ended
          run();
        }
        std::lock_guard lock(mutex_);
        slot->ended = true;
        ended_.notify_all();
      });
    } catch (...) {
      slots_.erase(slot);
      throw;
    }
  }

 private:
  // Long enough for a thread whose last sender has just gone to release
  // what it holds and close its display.
  static constexpr std::chrono::seconds kExitLimit{2};
  struct Slot {
    std::string name;
    std::thread thread;
    bool ended = false;
  };

  struct AtExit {
    DisplayThreads& threads;
    ~AtExit() { threads.join_at_exit(); }
  };

  DisplayThreads() = default;

  void join_at_exit() {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, kExitLimit, [this] {
      return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; });
    });
    for (auto& slot : slots_) {
      if (slot.ended) continue;
      TVX_DEBUG("tolvexan_host", "the {} thread still has a sender at exit; it is left waiting", slot.name);
      slot.thread.detach();  // waits on its channel, away from Xlib
    }
    reap();
  }

  void reap() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = slots_.erase(it);
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Slot> slots_;
};

}  // namespace tolvexan::host
