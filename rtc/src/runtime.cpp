#include "rtc_impl/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tolvexan/rtc/configuration.hpp"

namespace tolvexan::rtc {

namespace {
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    // OpenSSL's own clean-up at exit must come after these threads have
    // ended and dropped their per-thread state: initialised first, it is
    // registered first and so runs after this object's destructor.
    OPENSSL_init_ssl(0, nullptr);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] {
      io.run();
      OPENSSL_thread_stop();  // DTLS work leaves per-thread state behind
    });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};
}  // namespace

asio::io_context& runtime() {
  static Runtime r;
  return r.io;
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
