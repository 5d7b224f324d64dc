#include "rtc_impl/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

namespace {
constexpr const char* kRuntimeLog = "tolvexan_rtc::runtime";
// How long the exit waits for the peers still closing and the libraries'
// threads: a close lets the other side acknowledge for a second at most.
constexpr std::chrono::seconds kExitLimit{3};

struct Uses {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t held = 0;   // RuntimeUse
  std::size_t holds = 0;  // RuntimeHold
};
// Never destroyed: a use may end after the runtime has gone.
Uses& uses() {
  static Uses* u = new Uses;
  return *u;
}

// Where an io_context that something still uses at exit is kept.
asio::io_context* g_kept = nullptr;

struct Runtime {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work{io->get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    // OpenSSL's own clean-up at exit must come after these threads have
    // ended and dropped their per-thread state: initialised first, it is
    // registered first and so runs after this object's destructor.
    OPENSSL_init_ssl(0, nullptr);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] {
      io->run();
      OPENSSL_thread_stop();  // DTLS work leaves per-thread state behind
    });
  }
  ~Runtime() {
    // The peers still closing finish on these threads, and the libraries'
    // threads end with the last of them.
    auto& u = uses();
    {
      std::unique_lock lock(u.mutex);
      u.idle.wait_for(lock, kExitLimit, [&] { return u.held == 0; });
    }
    work.reset();
    io->stop();
    for (auto& t : threads) t.join();  // what they were doing (a connection's end, say) is done
    bool idle;
    {
      std::lock_guard lock(u.mutex);
      idle = u.held == 0 && u.holds == 0;
    }
    if (!idle) {
      TVX_DEBUG(kRuntimeLog, "a peer connection or a library thread outlives the stack: its io_context stays");
      g_kept = io.release();
    }
  }
};
}  // namespace

RuntimeUse::RuntimeUse() {
  auto& u = uses();
  std::lock_guard lock(u.mutex);
  ++u.held;
}

RuntimeUse::RuntimeUse(const RuntimeUse&) : RuntimeUse() {}

RuntimeUse::~RuntimeUse() {
  auto& u = uses();
  std::lock_guard lock(u.mutex);
  if (--u.held == 0) u.idle.notify_all();
}

RuntimeHold::RuntimeHold() {
  auto& u = uses();
  std::lock_guard lock(u.mutex);
  ++u.holds;
}

RuntimeHold::~RuntimeHold() {
  auto& u = uses();
  std::lock_guard lock(u.mutex);
  --u.holds;
}

asio::io_context& runtime() {
  static Runtime r;
  return *r.io;
}

Strand make_strand() { return asio::make_strand(runtime()); }

std::vector<std::string> ice_addresses_from_env() {
  std::vector<std::string> out;
  const char* value = std::getenv("TOLVEXAN_ICE_ADDRESSES");
  if (!value) return out;
  std::stringstream in(value);
  std::string item;
  while (std::getline(in, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace tolvexan::rtc
