/*
 * Runs one libnice agent, with one stream of one component, on a private GMainContext and thread,
 * and turns its signals into calls of the Events functions. create() connects the handlers and
 * then starts the thread; from there candidates, state changes and datagrams come up through
 * Impl's static handlers, while send() and the setters call the agent on the caller's thread. The
 * atomic `stopped` gates both ways: once it is set, handlers drop what they get and send() returns
 * false. Servers take a separate path: their URLs are parsed and their names resolved on detached
 * threads, which yields the addresses that set_servers() takes.
 */
#include "rtc_impl/transport/ice_transport.hpp"

#include <agent.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <charconv>
#include <thread>

#include "base/log.hpp"
#include "rtc_impl/runtime.hpp"

namespace tolvexan::rtc {

namespace {
constexpr const char* kIceTransportLog = "tolvexan_rtc::ice";
// What the system is asked for (it doubles it, within its own maximum).
constexpr int kSocketBuffer = 2 * 1024 * 1024;

// Blocks for as long as the resolver does, so resolve_ice_servers runs it on a detached thread.
// Only IPv4 is asked for, which makes the cast to sockaddr_in valid; the first address wins, and a
// host without an IPv4 address gives nullopt.
std::optional<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
  inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return std::string(text);
}

std::optional<std::string> ipv4_literal(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  return host;
}

std::mutex& lookup_mutex() {
  static std::mutex m;
  return m;
}
// Touch the returned reference only while holding lookup_mutex(). The object is never destroyed,
// so it stays valid during static destruction; an empty function in it means system_lookup.
HostLookup& lookup_override() {
  static HostLookup* l = new HostLookup;
  return *l;
}
}  // namespace

// "turn:relay.example:5000?transport=udp" is split at '?' first, then loses its scheme, then is
// cut at the last colon, giving turn = true, port 5000 and host "relay.example". Without a port
// the default of IceUrl stays.
Result<IceUrl> parse_ice_url(std::string_view url) {
  IceUrl out;
  auto query = url.find('?');
  auto params = query == std::string_view::npos ? std::string_view{} : url.substr(query + 1);
  url = url.substr(0, query);
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    out.turn = true;
    url.remove_prefix(5);
    if (!params.empty() && params != "transport=udp")
      return Error(fmt::format("ICE server: only TURN over UDP is supported ({})", params));
  } else {
    return Error(fmt::format("ICE server: unsupported URL {}", url));
  }
  auto colon = url.rfind(':');
  if (colon != std::string_view::npos && url.find(']') == std::string_view::npos) {
    auto port_text = url.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number: "34a" stops before the end, an empty port fails to parse,
    // and 70000 fits `unsigned` but not the range, so the check comes before the narrowing cast.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return Error(fmt::format("ICE server: bad port in {}", url));
    out.port = static_cast<std::uint16_t>(port);
    url = url.substr(0, colon);
  }
  if (url.empty()) return Error("ICE server: URL without a host");
  out.host = std::string(url);
  return out;
}

// Every handler gets this object's address as its `data`, so it must not move or die while the
// agent can still call back; the owning unique_ptr keeps the address stable when an IceTransport
// is moved into place.
struct IceTransport::Impl {
  std::optional<RuntimeUse> thread_use;  // while the loop's thread runs: it posts through `events`
  Events events;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  bool own_addresses = false;  // local addresses given, not the interfaces' own
  std::thread thread;
  std::atomic<bool> stopped{false};

  // libnice is C code and the handler is noexcept, so an exception from the event function is
  // swallowed here; let out, it would end the process. "a=candidate:1 ..." is passed on as
  // "candidate:1 ...".
  static void on_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (!sdp) return;
    std::string text(sdp);
    g_free(sdp);
    if (text.starts_with("a=")) text.erase(0, 2);
    try {
      self->events.on_candidate(std::move(text));
    } catch (...) {
    }
  }
  static void on_gathering_done(NiceAgent*, guint, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    try {
      self->events.on_gathering_done();
    } catch (...) {
    }
  }
  // The selected pair's socket takes the bursts that SCTP sends at once
  // (its whole window): with the system's default buffer a burst on a fast
  // link overflows it, and each datagram lost costs a retransmission timeout.
  static void widen_buffers(NiceAgent* agent, guint stream) {
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
    if (!socket) return;
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
      GError* error = nullptr;
      // A refused size is only logged: the connection goes on with the buffer it has.
      if (!g_socket_set_option(socket, SOL_SOCKET, option, kSocketBuffer, &error)) {
        TVX_DEBUG(kIceTransportLog, "socket buffer: {}", error ? error->message : "?");
        if (error) g_error_free(error);
      }
    }
    g_object_unref(socket);
  }
  // CONNECTED and READY both map to connected, so the receiver can be told of it twice in a row
  // and must tolerate that.
  static void on_state(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped || component != 1) return;
    IceState s = IceState::checking;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        widen_buffers(agent, stream);
        s = IceState::connected;
        break;
      case NICE_COMPONENT_STATE_FAILED: s = IceState::failed; break;
      // The agent's own view of a pair that worked says little of whether
      // the other side is still there: the peer connection judges that from
      // what comes from it (ConsentWatch).
      case NICE_COMPONENT_STATE_DISCONNECTED: return;
      default: s = IceState::checking; break;
    }
    try {
      self->events.on_state(s);
    } catch (...) {
    }
  }
  // The bytes are copied because `buf` belongs to libnice and is only good during this call.
  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped || len == 0) return;
    try {
      auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);
      self->events.on_data(std::vector<std::uint8_t>(bytes, bytes + len));
    } catch (...) {
    }
  }
};

Result<std::unique_ptr<IceTransport>> IceTransport::create(const Configuration& config, Events events) {
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->agent = nice_agent_new_full(impl->context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  // From here on `ice` owns the half-built state, so each early return below cleans up through the
  // destructor, which copes with a null agent and a thread that never started.
  std::unique_ptr<IceTransport> ice(new IceTransport(std::move(impl)));
  auto& d = *ice->impl_;
  if (!d.agent) return Error("ICE: cannot create the agent");
  // With keepalive-conncheck the keepalives are connectivity checks, which the other side answers,
  // rather than one-way indications.
  g_object_set(d.agent, "ice-tcp", FALSE, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  if (config.transport_policy == TransportPolicy::relay) g_object_set(d.agent, "force-relay", TRUE, nullptr);

  auto addresses = config.local_addresses.empty() ? ice_addresses_from_env() : config.local_addresses;
  for (auto address : addresses) {
    if (auto colon = address.find(':'); colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
      address.resize(colon);  // "0.0.0.0:0": the port is the system's choice anyway
    // A wildcard adds nothing, so if no other address is listed, own_addresses stays false and
    // libnice picks the interfaces' addresses itself.
    if (address == "0.0.0.0" || address.empty()) continue;
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, address.c_str()))
      return Error(fmt::format("ICE: bad local address {}", address));
    nice_agent_add_local_address(d.agent, &a);
    d.own_addresses = true;
  }

  d.stream = nice_agent_add_stream(d.agent, 1);
  if (d.stream == 0) return Error("ICE: cannot add a stream");

  // The handlers are connected before the thread starts and before gather() can be called, so no
  // event is missed.
  g_signal_connect(d.agent, "new-candidate-full", G_CALLBACK(Impl::on_candidate), &d);
  g_signal_connect(d.agent, "candidate-gathering-done", G_CALLBACK(Impl::on_gathering_done), &d);
  g_signal_connect(d.agent, "component-state-changed", G_CALLBACK(Impl::on_state), &d);
  nice_agent_attach_recv(d.agent, d.stream, 1, d.context, Impl::on_recv, &d);

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(d.agent, d.stream, &ufrag, &pwd)) return Error("ICE: no local credentials");
  ice->ufrag_ = ufrag;
  ice->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  // Taken before the thread exists and given back in stop() only after the join, so it covers the
  // thread's whole life.
  d.thread_use.emplace();
  // The reference to Impl holds because the destructor joins this thread, through stop(), before
  // impl_ goes.
  d.thread = std::thread([&d] {
    g_main_context_push_thread_default(d.context);
    g_main_loop_run(d.loop);
    g_main_context_pop_thread_default(d.context);
  });
  return ice;
}

IceTransport::IceTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
// Compares text: the whole 127.x.x.x range counts, but for IPv6 only "::1" itself.
bool is_loopback(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  const std::string_view t(text);
  return t.starts_with("127.") || t == "::1";
}
}  // namespace

// Also false while no pair has been selected, so the answer can change once the connection is up.
bool IceTransport::selected_pair_is_loopback() const {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!impl_->agent || !nice_agent_get_selected_pair(impl_->agent, impl_->stream, 1, &local, &remote)) return false;
  return local && remote && is_loopback(local->addr) && is_loopback(remote->addr);
}

// The order matters: stop() joins the loop's thread so that no handler is running, then the
// callbacks are detached, and only then are the agent and its context released.
IceTransport::~IceTransport() {
  stop();
  auto& d = *impl_;
  if (d.agent) {
    nice_agent_attach_recv(d.agent, d.stream, 1, d.context, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(d.agent, &d);
    g_object_unref(d.agent);
  }
  // Let the agent's pending sources finish on a context nobody runs now.
  while (g_main_context_iteration(d.context, FALSE)) {
  }
  if (d.loop) g_main_loop_unref(d.loop);
  if (d.context) g_main_context_unref(d.context);
}

// The first caller does the work; a later one returns at once, even if the first is still joining.
// Must not be called from an event function on the loop's thread, since that thread would then be
// joining itself.
void IceTransport::stop() {
  auto& d = *impl_;
  if (d.stopped.exchange(true)) return;
  if (d.thread.joinable()) {
    // Quit from inside the loop: a quit that came before the loop started
    // running would be lost.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        d.loop, nullptr);
    g_source_attach(source, d.context);
    // The context holds its own reference after the attach, so this gives up only the one from
    // creation.
    g_source_unref(source);
    d.thread.join();
  }
  d.thread_use.reset();
}

// Each TURN server is added to the agent, but STUN servers after the first are ignored.
void IceTransport::set_servers(const std::vector<Server>& servers) {
  auto& d = *impl_;
  bool have_stun = false;
  for (const auto& server : servers) {
    if (server.turn) {
      nice_agent_set_relay_info(d.agent, d.stream, 1, server.ip.c_str(), server.port, server.username.c_str(),
                                server.credential.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    } else if (!have_stun) {
      have_stun = true;
      // The port goes through C varargs, where no conversion takes place, hence the explicit
      // guint.
      g_object_set(d.agent, "stun-server", server.ip.c_str(), "stun-server-port", guint{server.port}, nullptr);
    }
  }
}

// Affects later calls of resolve_ice_servers only, as each call copies the function under the
// lock. An empty function brings back getaddrinfo.
void set_host_lookup_for_tests(HostLookup lookup) {
  std::lock_guard lock(lookup_mutex());
  lookup_override() = std::move(lookup);
}

// An empty server.ip marks an entry as unresolved throughout: literals fill it at once, the
// look-up thread fills the rest, and `finish` drops what is still empty. The order of the servers
// is kept, and URLs that do not parse are left out at the start.
void resolve_ice_servers(const std::vector<IceServer>& servers, std::chrono::milliseconds limit,
                         std::function<void(std::vector<IceTransport::Server>)> done) {
  struct Wanted {
    std::string url;
    IceTransport::Server server;
    std::string host;
  };
  std::vector<Wanted> wanted;
  bool lookups = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) {
        TVX_WARN(kIceTransportLog, "ignoring ICE server: {}", parsed.error().to_string());
        continue;
      }
      Wanted w{url, IceTransport::Server{parsed->turn, {}, parsed->port, server.username, server.credential},
               parsed->host};
      if (auto ip = ipv4_literal(parsed->host)) w.server.ip = *ip;
      lookups = lookups || w.server.ip.empty();
      wanted.push_back(std::move(w));
    }
  }
  auto finish = [](const std::vector<Wanted>& list) {
    std::vector<IceTransport::Server> out;
    for (const auto& w : list) {
      if (w.server.ip.empty()) {
        TVX_WARN(kIceTransportLog, "ignoring ICE server {}: its host name did not resolve in time", w.url);
        continue;
      }
      out.push_back(w.server);
    }
    return out;
  };
  // Here `done` runs on the caller's own thread, before this function returns.
  if (!lookups) return done(finish(wanted));

  // One thread looks the names up; the caller's deadline does not wait
  // for a resolver that hangs.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Wanted> wanted;
    bool looked_up = false;
  };
  // Both threads share ownership, so a look-up that outlasts the deadline still writes to live
  // memory after the waiter has gone.
  auto shared = std::make_shared<Shared>();
  // The shared list and the one moved into the look-up thread have the same order, so index i
  // means the same server in both. The thread reads its own list without the lock and writes only
  // to the shared one.
  shared->wanted = wanted;
  HostLookup lookup;
  {
    std::lock_guard lock(lookup_mutex());
    lookup = lookup_override() ? lookup_override() : HostLookup(system_lookup);
  }
  std::thread([shared, lookup, wanted = std::move(wanted)]() mutable {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!wanted[i].server.ip.empty()) continue;
      // Looked up without the lock, so the waiter can leave at its deadline while this call hangs.
      // Names go one after another: with a limit of 2 s and names taking 1 s and 5 s, the waiter
      // gets the first, and any name after the second is lost too.
      auto ip = lookup(wanted[i].host);
      std::lock_guard lock(shared->mutex);
      if (ip) shared->wanted[i].server.ip = *ip;
    }
    std::lock_guard lock(shared->mutex);
    shared->looked_up = true;
    shared->cv.notify_all();
  }).detach();
  // The waiter posts through `done`: the stack's runtime stays for it.
  std::thread([shared, limit, finish, done = std::move(done), use = RuntimeUse()] {
    std::vector<Wanted> found;
    {
      std::unique_lock lock(shared->mutex);
      // The predicate covers spurious wake-ups and a look-up that ended before the wait began. A
      // timeout is no error: whatever has been found by then is taken.
      shared->cv.wait_for(lock, limit, [&] { return shared->looked_up; });
      found = shared->wanted;
    }
    // Called after the lock is released, so a slow `done` does not hold up the look-up thread.
    done(finish(found));
  }).detach();
}

void IceTransport::set_controlling(bool controlling) {
  g_object_set(impl_->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

// Success only means that gathering has started; the candidates and its end are reported through
// the events.
Result<void> IceTransport::gather() {
  if (!nice_agent_gather_candidates(impl_->agent, impl_->stream)) {
    // The interfaces' own addresses leave loopback out: on a computer with
    // no other network there is nothing to gather.
    if (!impl_->own_addresses) {
      return Error(
          "ICE: gathering failed to start (no network address but loopback? TOLVEXAN_ICE_ADDRESSES=127.0.0.1 "
          "connects peers on this computer)");
    }
    return Error("ICE: gathering failed to start");
  }
  return {};
}

Result<void> IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str()))
    return Error("ICE: the remote credentials were refused");
  return {};
}

Result<void> IceTransport::add_remote_candidate(std::string_view candidate) {
  std::string line(candidate);
  if (!line.starts_with("a=")) line.insert(0, "a=");
  // The trailing space ties the match to the address field, which the port follows, as in
  // "candidate:1 1 udp 2113937151 abcd.local 50000 typ host".
  if (line.find(".local ") != std::string::npos) {
    TVX_DEBUG(kIceTransportLog, "skipping an mDNS candidate");
    return {};
  }
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, line.c_str());
  // Drops the "a=" that is sure to be there by now, and caps the quoted text at 120 characters.
  if (!c) return Error(fmt::format("ICE: malformed candidate: {}", line.substr(2, 120)));
  if (c->component_id != 1) {
    nice_candidate_free(c);
    return {};
  }
  GSList* list = g_slist_append(nullptr, c);
  int added = nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list);
  // libnice keeps copies, so the list and the candidate in it are freed whether or not it was
  // accepted.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // Only a negative count is an error; zero candidates added passes as success.
  if (added < 0) return Error("ICE: the candidate was refused");
  return {};
}

void IceTransport::remote_gathering_done() { nice_agent_peer_candidate_gathering_done(impl_->agent, impl_->stream); }

// True means that libnice took the datagram, not that it arrived. On false nothing is queued here
// for another try.
bool IceTransport::send(std::span<const std::uint8_t> datagram) {
  if (impl_->stopped) return false;
  return nice_agent_send(impl_->agent, impl_->stream, 1, static_cast<guint>(datagram.size()),
                         reinterpret_cast<const gchar*>(datagram.data())) >= 0;
}

}  // namespace tolvexan::rtc
