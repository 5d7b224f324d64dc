#include "rtc_impl/transport/sctp_transport.hpp"

#include <usrsctp.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"

namespace tolvexan::rtc {

namespace {
constexpr const char* kSctpTransportLog = "tolvexan_rtc::sctp";

struct Entry {
  std::weak_ptr<SctpTransport> first;
  Strand second;
  // Whether a service of the transport is posted and not yet begun.
  std::shared_ptr<std::atomic<bool>> posted;
};

struct Registry {
  // Guards the map, which the library's callbacks read while they hold the
  // library's own locks: never held across a call into the library.
  std::mutex mutex;
  std::map<std::uintptr_t, Entry> transports;
  std::uintptr_t next_id = 1;
  // Guards the count of transports and the library's start and finish,
  // which take the library's locks (usrsctp_finish waits for its timer
  // thread); the callbacks never take it.
  std::mutex library_mutex;
  int users = 0;
  std::optional<RuntimeHold> library_hold;  // while the library's threads run
};
// Never destroyed: the stack's event thread may still close a transport
// while static objects are being torn down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::optional<Entry> lookup(void* key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.transports.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == r.transports.end()) return std::nullopt;
  return it->second;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) noexcept {
  try {
    auto found = lookup(addr);
    if (!found) return -1;
    auto* bytes = static_cast<const std::uint8_t*>(buffer);
    asio::post(found->second, [w = found->first, packet = std::vector<std::uint8_t>(bytes, bytes + length)]() mutable {
      if (auto t = w.lock()) t->handle_packet(std::move(packet));
    });
    return 0;
  } catch (...) {
    return -1;
  }
}

// The socket became readable or writable, or failed: the strand looks.
void socket_upcall(struct socket*, void* key, int) noexcept {
  try {
    auto found = lookup(key);
    if (!found || found->posted->exchange(true)) return;
    asio::post(found->second, [w = found->first] {
      if (auto t = w.lock()) t->service();
    });
  } catch (...) {
  }
}

void acquire_library() {
  auto& r = registry();
  std::lock_guard lock(r.library_mutex);
  if (r.users++ == 0) {
    r.library_hold.emplace();  // its timer thread posts to the runtime
    usrsctp_init(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(0);
    usrsctp_sysctl_set_sctp_max_burst_default(10);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_sendspace(1024 * 1024);
    usrsctp_sysctl_set_sctp_recvspace(1024 * 1024);
    // An idle association asks the other side about once a second (plus
    // a retransmission timeout): its answers are what keeps a quiet
    // connection from counting as disconnected (ConsentWatch).
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    // Whether the other side is gone is the peer connection's to decide,
    // once its consent expires (30 s): an association that gave up after
    // its usual 10 unanswered retransmissions and heartbeats ended some
    // sessions a moment sooner, as though the other side had closed them.
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(30);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_rto_min_default(100);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  }
}

void release_library() {
  auto& r = registry();
  std::lock_guard lock(r.library_mutex);
  if (--r.users > 0) return;
  // Closed sockets linger briefly inside the library.
  for (int i = 0; i < 100; ++i) {
    if (usrsctp_finish() == 0) {
      r.library_hold.reset();  // its threads have ended
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Its timer thread still runs, and may still post: the runtime must
  // stay for it.
  TVX_DEBUG(kSctpTransportLog, "usrsctp did not finish");
}

template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}
}  // namespace

SctpTransport::SctpTransport(Strand strand, Events events, std::size_t max_message_size)
    : strand_(std::move(strand)), events_(std::move(events)), max_message_size_(max_message_size) {}

Result<std::shared_ptr<SctpTransport>> SctpTransport::create(Strand strand, Events events,
                                                              std::size_t max_message_size, std::uint32_t path_mtu) {
  acquire_library();
  std::shared_ptr<SctpTransport> t(new SctpTransport(strand, std::move(events), max_message_size));
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    t->id_ = r.next_id++;
    r.transports.emplace(t->id_, Entry{std::weak_ptr<SctpTransport>(t), strand, t->service_posted_});
  }
  void* key = reinterpret_cast<void*>(t->id_);
  usrsctp_register_address(key);
  t->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!t->socket_) return Error::from_errno(errno, "SCTP: cannot create a socket");
  auto* s = t->socket_;
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, socket_upcall, key);
  linger lg{1, 0};
  set_option(s, SOL_SOCKET, SO_LINGER, lg);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  int on = 1;
  set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  sctp_paddrparams params{};
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = path_mtu;
  set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  // A message goes to the socket whole: the buffers hold the largest one.
  int buffer = static_cast<int>(std::max<std::size_t>(1024 * 1024, max_message_size + 64 * 1024));
  set_option(s, SOL_SOCKET, SO_SNDBUF, buffer);
  set_option(s, SOL_SOCKET, SO_RCVBUF, buffer);
  return t;
}

SctpTransport::~SctpTransport() {
  close();
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.transports.erase(id_);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  release_library();
}

Result<void> SctpTransport::connect(std::uint16_t local_port, std::uint16_t remote_port) {
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return Error::from_errno(errno, "SCTP: bind");
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return Error::from_errno(errno, "SCTP: connect");
  return {};
}

void SctpTransport::incoming(std::span<const std::uint8_t> packet) {
  if (closed_ || packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::handle_packet(std::vector<std::uint8_t> packet) {
  if (events_.send_packet) events_.send_packet(packet);
}

void SctpTransport::handle_closed_socket() {
  if (closed_) return;
  connected_ = false;
  if (events_.on_closed) events_.on_closed();
}

void SctpTransport::service() {
  service_posted_->store(false);
  if (closed_) return;
  receive();
  flush();
}

void SctpTransport::receive() {
  if (receive_buffer_.empty()) receive_buffer_.resize(64 * 1024);
  while (!closed_ && socket_) {
    if (events_.may_receive && !events_.may_receive()) return;
    sockaddr_conn from{};
    socklen_t from_length = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    auto n = usrsctp_recvv(socket_, receive_buffer_.data(), receive_buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                           &from_length, &info, &info_length, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return;
      if (errno == EINTR) continue;
      TVX_DEBUG(kSctpTransportLog, "receive: {}", std::strerror(errno));
      return handle_closed_socket();
    }
    if (n == 0) {
      // The socket has nothing more to give: the association is gone.
      return handle_closed_socket();
    }
    std::vector<std::uint8_t> data(receive_buffer_.begin(), receive_buffer_.begin() + n);
    const bool has_info = info_type == SCTP_RECVV_RCVINFO;
    handle_receive(std::move(data), has_info ? info.rcv_sid : 0, has_info ? ntohl(info.rcv_ppid) : 0, flags);
  }
}

void SctpTransport::handle_receive(std::vector<std::uint8_t> data, std::uint16_t stream, std::uint32_t ppid,
                                   int flags) {
  if (closed_) return;
  if (flags & MSG_NOTIFICATION) return handle_notification(data);
  auto& buffer = partial_[stream];
  if (buffer.size() + data.size() > max_message_size_) {
    partial_.erase(stream);
    if (events_.on_stream_error)
      events_.on_stream_error(stream, Error(fmt::format("SCTP: a message on stream {} is larger than {} bytes",
                                                        stream, max_message_size_)));
    return;
  }
  if (buffer.empty() && (flags & MSG_EOR)) {
    partial_.erase(stream);
    if (events_.on_message) events_.on_message(stream, ppid, std::move(data));
    return;
  }
  buffer.insert(buffer.end(), data.begin(), data.end());
  if (flags & MSG_EOR) {
    auto message = std::move(buffer);
    partial_.erase(stream);
    if (events_.on_message) events_.on_message(stream, ppid, std::move(message));
  }
}

void SctpTransport::handle_notification(std::span<const std::uint8_t> data) {
  if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header;
  std::memcpy(&header, data.data(), sizeof header);
  if (header.sn_length > data.size()) return;
  if (header.sn_type == SCTP_ASSOC_CHANGE && data.size() >= sizeof(sctp_assoc_change)) {
    sctp_assoc_change change;
    std::memcpy(&change, data.data(), sizeof change);
    if (change.sac_state == SCTP_COMM_UP) {
      if (!connected_) {
        connected_ = true;
        if (events_.on_connected) events_.on_connected();
        flush();
      }
    } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
               change.sac_state == SCTP_CANT_STR_ASSOC) {
      connected_ = false;
      if (events_.on_closed) events_.on_closed();
    }
  } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && data.size() >= sizeof(sctp_stream_reset_event)) {
    sctp_stream_reset_event ev;
    std::memcpy(&ev, data.data(), sizeof ev);
    std::size_t count = (std::min<std::size_t>(ev.strreset_length, data.size()) - sizeof ev) / sizeof(std::uint16_t);
    if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream;
        std::memcpy(&stream, data.data() + sizeof ev + i * sizeof stream, sizeof stream);
        partial_.erase(stream);
        if (events_.on_incoming_reset) events_.on_incoming_reset(stream);
      }
    }
  } else if (header.sn_type == SCTP_SENDER_DRY_EVENT) {
    // The notification may have waited in the socket while more was sent:
    // it counts only when the stack still holds nothing. If it does,
    // another one comes once that is acknowledged.
    if (holds_nothing()) acknowledged(handed_);
  }
}

namespace {
// Asks for the bytes an association holds for sending (usrsctp answers it,
// though usrsctp.h does not name it).
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSockstat {
  sctp_assoc_t ss_assoc_id;
  std::uint32_t ss_total_sndbuf;
  std::uint32_t ss_total_recv_buf;
};
}  // namespace

bool SctpTransport::holds_nothing() const {
  if (!socket_) return false;
  // Chunks sent and not yet acknowledged (sstat_unackdata) are not all it
  // holds: what waits in the stream queues, not yet made into chunks, is
  // counted only in the bytes of its send buffer.
  sctp_status status{};
  socklen_t length = sizeof status;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) return false;
  if (status.sstat_unackdata != 0) return false;
  SctpSockstat use{};
  use.ss_assoc_id = status.sstat_assoc_id;
  length = sizeof use;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, kSctpGetSndbufUse, &use, &length) != 0) {
    // Then nothing is ever taken as acknowledged: better a sender that
    // waits than one that sends past its window.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      TVX_WARN(kSctpTransportLog, "the SCTP stack does not tell what it holds ({}): buffered amounts stay up",
               std::strerror(errno));
    return false;
  }
  return use.ss_total_sndbuf == 0;
}

// Everything handed to the stack up to `handed` has been acknowledged.
void SctpTransport::acknowledged(std::uint64_t handed) {
  for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
    auto& list = it->second;
    while (!list.empty() && list.front().first <= handed) {
      it->second.pop_front();
    }
    std::uint16_t stream = it->first;
    it = list.empty() ? unacknowledged_.erase(it) : std::next(it);
    report_buffered(stream);
  }
}

std::size_t SctpTransport::buffered(std::uint16_t stream) const {
  std::size_t total = 0;
  if (auto q = queued_bytes_.find(stream); q != queued_bytes_.end()) total += q->second;
  if (auto u = unacknowledged_.find(stream); u != unacknowledged_.end())
    for (const auto& [seq, bytes] : u->second) total += bytes;
  return total;
}

void SctpTransport::report_buffered(std::uint16_t stream) {
  if (events_.on_buffered) events_.on_buffered(stream, buffered(stream));
}

bool SctpTransport::try_send(Outgoing& m) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = m.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m.ordered ? 0 : SCTP_UNORDERED);
  if (m.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *m.max_retransmits;
  } else if (m.max_packet_life_time_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *m.max_packet_life_time_ms;
  }
  static const std::uint8_t zero = 0;
  const void* data = m.data.empty() ? &zero : m.data.data();
  std::size_t size = m.data.empty() ? 1 : m.data.size();
  auto n = usrsctp_sendv(socket_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) {
    auto seq = ++handed_;
    unacknowledged_[m.stream].emplace_back(seq, m.data.size());
    if (m.done) m.done({});
    return true;
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return false;
  if (m.done) m.done(Error::from_errno(errno, "SCTP: send"));
  return true;
}

void SctpTransport::send(Outgoing message) {
  if (closed_) {
    if (message.done) message.done(Error("SCTP: the association is closed"));
    return;
  }
  const auto stream = message.stream;
  if (connected_ && queue_.empty() && try_send(message)) return report_buffered(stream);
  queued_bytes_[stream] += message.data.size();
  queue_.push_back(Queued{std::move(message), false});
  report_buffered(stream);
}

void SctpTransport::do_reset(std::uint16_t stream) {
  std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  sctp_reset_streams srs{};
  srs.srs_assoc_id = SCTP_ALL_ASSOC;
  srs.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs.srs_number_streams = 1;
  std::memcpy(buffer.data(), &srs, sizeof srs);
  std::memcpy(buffer.data() + sizeof srs, &stream, sizeof stream);
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                         static_cast<socklen_t>(buffer.size())) != 0)
    TVX_DEBUG(kSctpTransportLog, "stream reset of {} failed: {}", stream, std::strerror(errno));
}

void SctpTransport::reset_stream(std::uint16_t stream) {
  if (closed_ || !connected_) return;
  if (queue_.empty()) return do_reset(stream);
  Queued q;
  q.message.stream = stream;
  q.reset = true;
  queue_.push_back(std::move(q));
}

void SctpTransport::flush() {
  if (closed_ || !connected_) return;
  while (!queue_.empty()) {
    auto& front = queue_.front();
    const auto stream = front.message.stream;
    if (front.reset) {
      do_reset(stream);
    } else if (!try_send(front.message)) {
      return;
    } else {
      auto& bytes = queued_bytes_[stream];
      bytes -= std::min(bytes, front.message.data.size());
      if (bytes == 0) queued_bytes_.erase(stream);
    }
    queue_.pop_front();
    report_buffered(stream);
  }
}

void SctpTransport::shutdown() {
  if (closed_ || !socket_) return;
  if (usrsctp_shutdown(socket_, SHUT_WR) != 0) TVX_DEBUG(kSctpTransportLog, "shutdown: {}", std::strerror(errno));
}

void SctpTransport::close() {
  if (closed_) return;
  closed_ = true;
  connected_ = false;
  for (auto& q : queue_)
    if (!q.reset && q.message.done) q.message.done(Error("SCTP: the association is closed"));
  queue_.clear();
  std::vector<std::uint16_t> streams;
  for (const auto& [stream, bytes] : queued_bytes_) streams.push_back(stream);
  for (const auto& [stream, list] : unacknowledged_) streams.push_back(stream);
  queued_bytes_.clear();
  unacknowledged_.clear();
  for (auto stream : streams) report_buffered(stream);
  if (socket_) {
    usrsctp_close(socket_);
    socket_ = nullptr;
  }
}

}  // namespace tolvexan::rtc
