/*
 * Links interceptors into a chain and passes media messages through it. Outgoing messages enter at
 * the last interceptor and move down to the first, then to the network; incoming ones enter at the
 * first and move up to the application. Each interceptor forwards through the links set by the
 * constructor, so one that does not forward stops the message. The registry keeps factories by
 * position and builds the list a chain is made from.
 */
#include <algorithm>

#include "base/log.hpp"
#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::rtc {

namespace {
constexpr std::string_view kChainLog = "tolvexan_rtc::interceptor";
}

std::optional<std::uint16_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& e : extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

// Both strings must match exactly: asking for "nack" with an empty parameter does not match an
// entry "nack" with "pli".
bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  return std::any_of(feedback.begin(), feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

// Without a link the message is dropped silently, as for an interceptor that is in no chain.
void Interceptor::write_next(ChainMessage message) {
  if (write_next_) write_next_(std::move(message));
}

void Interceptor::read_next(ChainMessage message) {
  if (read_next_) read_next_(std::move(message));
}

InterceptorChain::InterceptorChain(std::vector<std::shared_ptr<Interceptor>> interceptors, Sink to_network,
                                   Sink to_application)
    : interceptors_(std::move(interceptors)), to_network_(std::move(to_network)), to_application_(std::move(to_application)) {
  // Interceptor i writes to i-1 (the network below 0) and reads into i+1
  // (the application above the last). Raw pointers: the chain owns them all
  // and outlives every call it makes.
  const std::size_t n = interceptors_.size();
  for (std::size_t i = 0; i < n; ++i) {
    Interceptor& self = *interceptors_[i];
    if (i == 0) {
      // The end links capture this chain object itself, so it must stay at the same address while
      // they are set.
      self.write_next_ = [this](ChainMessage m) {
        if (to_network_) to_network_(std::move(m));
      };
    } else {
      Interceptor* lower = interceptors_[i - 1].get();
      self.write_next_ = [lower](ChainMessage m) { lower->handle_write(std::move(m)); };
    }
    if (i + 1 == n) {
      self.read_next_ = [this](ChainMessage m) {
        if (to_application_) to_application_(std::move(m));
      };
    } else {
      Interceptor* upper = interceptors_[i + 1].get();
      self.read_next_ = [upper](ChainMessage m) { upper->handle_read(std::move(m)); };
    }
  }
}

// Interceptors are shared and may outlive the chain. Clearing the links makes a later write_next
// or read_next drop its message instead of calling through a dangling pointer.
InterceptorChain::~InterceptorChain() {
  for (auto& i : interceptors_) {
    i->write_next_ = nullptr;
    i->read_next_ = nullptr;
  }
}

void InterceptorChain::write(ChainMessage message) {
  if (interceptors_.empty()) {
    if (to_network_) to_network_(std::move(message));
    return;
  }
  interceptors_.back()->handle_write(std::move(message));
}

void InterceptorChain::read(ChainMessage message) {
  // RTCP is parsed once here, so that the interceptors can read `rtcp` without parsing the bytes
  // again. A message that already has packets is left as it is, and a datagram that does not parse
  // reaches neither the interceptors nor the application.
  if (message.kind == MessageKind::rtcp && message.rtcp.empty()) {
    auto packets = rtcp::parse_compound(message.bytes);
    if (!packets) {
      TVX_DEBUG(kChainLog, "dropping an RTCP datagram: {}", packets.error().to_string());
      return;
    }
    message.rtcp = std::move(*packets);
  }
  if (interceptors_.empty()) {
    if (to_application_) to_application_(std::move(message));
    return;
  }
  interceptors_.front()->handle_read(std::move(message));
}

// Calls every interceptor, not just the one whose time has come, so each must check `now` against
// its own deadline.
void InterceptorChain::timeout(MediaInstant now) {
  for (auto& i : interceptors_) i->handle_timeout(now);
}

// The earliest deadline any interceptor reports, or none when no interceptor waits for a time.
std::optional<MediaInstant> InterceptorChain::next_timeout() const {
  std::optional<MediaInstant> earliest;
  for (const auto& i : interceptors_) {
    auto t = i->poll_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

void InterceptorChain::bind_local_stream(const StreamInfo& info) {
  for (auto& i : interceptors_) i->bind_local_stream(info);
}
void InterceptorChain::unbind_local_stream(const StreamInfo& info) {
  for (auto& i : interceptors_) i->unbind_local_stream(info);
}
void InterceptorChain::bind_remote_stream(const StreamInfo& info) {
  for (auto& i : interceptors_) i->bind_remote_stream(info);
}
void InterceptorChain::unbind_remote_stream(const StreamInfo& info) {
  for (auto& i : interceptors_) i->unbind_remote_stream(info);
}
void InterceptorChain::close() {
  for (auto& i : interceptors_) i->close();
}

// A position holds one factory: adding to a taken position replaces the earlier one. Chains built
// before are not affected.
void InterceptorRegistry::add(int position, InterceptorFactory factory) {
  auto [it, inserted] = factories_.insert_or_assign(position, std::move(factory));
  (void)it;
  if (!inserted) TVX_INFO(kChainLog, "interceptor at position {} replaced", position);
}

std::vector<int> InterceptorRegistry::positions() const {
  std::vector<int> out;
  for (const auto& [p, f] : factories_) out.push_back(p);
  return out;
}

// Calls the factories in the order positions() lists them, and that order becomes the order of the
// chain. The first failure ends the build and releases the interceptors made so far.
Result<std::vector<std::shared_ptr<Interceptor>>> InterceptorRegistry::build() const {
  std::vector<std::shared_ptr<Interceptor>> out;
  for (const auto& [p, factory] : factories_) {
    auto built = factory();
    if (!built) return std::move(built.error()).context("interceptor at position " + std::to_string(p));
    // A factory may succeed and still return a null pointer; it is refused here because the chain
    // dereferences its interceptors without checking.
    if (!*built) return Error("interceptor at position " + std::to_string(p) + " was not built");
    out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace tolvexan::rtc
