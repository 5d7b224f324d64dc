// The data channels: SCTP over DTLS, the channel-open exchange, sending,
// closing and the end of each channel.
#include "rtc_impl/peer_connection_impl.hpp"

namespace tolvexan::rtc {

// Picks the lowest free stream of this side's parity: even numbers for the DTLS client, odd ones
// for the server, so that both ends can open channels at once without choosing the same number. A
// client with streams 0 and 2 in use gets 4.
std::uint16_t PeerConnection::Impl::next_stream() {
  std::uint16_t s = dtls_client_ ? 0 : 1;
  while (channels_.count(s)) s = static_cast<std::uint16_t>(s + 2);
  return s;
}

// Channels made before the association was up are opened now in the order they were made, so on a
// DTLS client with no channels yet the first gets stream 0 and the second stream 2.
void PeerConnection::Impl::on_sctp_connected() {
  set_state(PeerConnectionState::connected);
  auto waiting = std::move(unassigned_);
  unassigned_.clear();
  for (auto& ch : waiting) open_channel(ch);
}

// Gives the channel its stream and announces it to the other side. The channel is not open yet:
// that waits for the Ack in on_sctp_message, and until then channel_send refuses messages.
void PeerConnection::Impl::open_channel(const std::shared_ptr<DataChannel::State>& ch) {
  if (ch->closed) return;
  auto stream = next_stream();
  ch->stream = stream;
  ch->remote_max_message_size = remote_max_message_;
  // Registered before the Open message leaves, so that the Ack finds the channel and next_stream
  // does not hand out the number again.
  channels_[stream] = ch;
  dcep::Open open;
  open.label = ch->label;
  open.protocol = ch->protocol;
  // The optionals are tested, not their values, so a limit of 0 retransmits still makes a
  // partially reliable channel. Unordered with 3 retransmits becomes kPartialRexmitUnordered with
  // reliability 3. make_channel has refused an init that sets both limits.
  if (ch->init.max_retransmits) {
    open.channel_type = ch->init.ordered ? dcep::kPartialRexmit : dcep::kPartialRexmitUnordered;
    open.reliability = *ch->init.max_retransmits;
  } else if (ch->init.max_packet_life_time_ms) {
    open.channel_type = ch->init.ordered ? dcep::kPartialTimed : dcep::kPartialTimedUnordered;
    open.reliability = *ch->init.max_packet_life_time_ms;
  } else {
    open.channel_type = ch->init.ordered ? dcep::kReliable : dcep::kReliableUnordered;
  }
  send_control(stream, dcep::serialize(open));
}

void PeerConnection::Impl::send_control(std::uint16_t stream, std::vector<std::uint8_t> data) {
  SctpTransport::Outgoing out;
  out.stream = stream;
  out.ppid = dcep::kControl;
  out.data = std::move(data);
  sctp_->send(std::move(out));
}

// Takes control messages first: an Ack opens a channel of ours, an Open creates one of the other
// side's. Other payloads go to the channel of their stream. A control message that cannot be
// parsed fails the whole connection, while an unknown payload protocol closes just its channel.
void PeerConnection::Impl::on_sctp_message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> data) {
  if (closed_) return;
  if (ppid == dcep::kControl) {
    auto parsed = dcep::parse(data);
    if (!parsed) return fail(std::move(parsed).error().context("a bad data channel control message"));
    if (std::holds_alternative<dcep::Ack>(*parsed)) {
      auto it = channels_.find(stream);
      // A repeated Ack, or one for a stream without a channel, is ignored, which keeps on_open
      // from being delivered twice.
      if (it == channels_.end() || it->second->open) return;
      it->second->open = true;
      it->second->deliver([](DataChannelHandler& h) { h.on_open(); });
      return;
    }
    auto& open = std::get<dcep::Open>(*parsed);
    if (channels_.count(stream))
      return fail(Error(fmt::format("DATA_CHANNEL_OPEN on stream {}, which is in use", stream)));
    auto ch = std::make_shared<DataChannel::State>();
    ch->owner = weak_from_this();
    ch->events = events_;
    ch->label = open.label;
    ch->protocol = open.protocol;
    ch->init.ordered = open.ordered();
    // The mask strips the top bit, which marks the unordered variants, so that one comparison
    // covers both; ordered() has read that bit already. The reliability is wider than
    // max_retransmits, so 70000 is clamped to 65535 instead of wrapping to 4464.
    if ((open.channel_type & 0x7f) == dcep::kPartialRexmit)
      ch->init.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability, 65535));
    if ((open.channel_type & 0x7f) == dcep::kPartialTimed) ch->init.max_packet_life_time_ms = open.reliability;
    ch->stream = stream;
    ch->remote_max_message_size = remote_max_message_;
    // The accepting side waits for no Ack: its channel is open as soon as the Open is accepted.
    ch->open = true;
    channels_[stream] = ch;
    send_control(stream, dcep::serialize(dcep::Ack{}));
    auto channel = std::make_shared<DataChannel>(ch);
    // The application is handed the channel before on_open is delivered.
    notify([channel](PeerHandler& h) { h.on_data_channel(channel); });
    ch->deliver([](DataChannelHandler& h) { h.on_open(); });
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    TVX_DEBUG(kPeerConnectionLog, "a message on stream {}, which has no channel", stream);
    return;
  }
  auto& ch = it->second;
  Message m;
  // SCTP cannot carry an empty user message, so empty strings and empty binaries have payload
  // protocols of their own. Whatever bytes came with those are left out and m.data stays empty.
  switch (ppid) {
    case dcep::kString: m.binary = false; m.data = std::move(data); break;
    case dcep::kBinary: m.binary = true; m.data = std::move(data); break;
    case dcep::kStringEmpty: m.binary = false; break;
    case dcep::kBinaryEmpty: m.binary = true; break;
    default:
      return close_channel(ch, Error(fmt::format("data channel {}: unknown payload protocol {}", ch->label, ppid)));
  }
  // Claimed after the data has moved into m, since its size is what counts against the read-ahead.
  // The hold travels with the message to the handler.
  m.hold = read_ahead_->claim(m.data.size());
  ch->deliver([m = std::move(m)](DataChannelHandler& h) mutable { h.on_message(std::move(m)); });
}

// The other side reset its stream. Either it began the close and gets our reset in return, or this
// is its reply to close_channel, where reset_sent is already set.
void PeerConnection::Impl::on_incoming_reset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  // A copy, not a reference: finish_channel erases the map entry and goes on using the channel.
  auto ch = it->second;
  if (!ch->reset_sent) {
    ch->reset_sent = true;
    sctp_->reset_stream(stream);
  }
  finish_channel(ch);
}

// The first request wins and later ones return at once. With a live association this merely sends
// the reset; the channel stays in channels_, its stream number taken, until on_incoming_reset
// finishes it.
void PeerConnection::Impl::close_channel(const std::shared_ptr<DataChannel::State>& ch, std::optional<Error> error) {
  if (ch->closed || ch->close_requested) return;
  ch->close_requested = true;
  if (error) {
    TVX_DEBUG(kPeerConnectionLog, "{}", error->to_string());
    ch->deliver([e = *error](DataChannelHandler& h) { h.on_error(e); });
  }
  int stream = ch->stream;
  // With no stream assigned or no association there is no reply to wait for, so the channel
  // finishes here. It also leaves the waiting list, or on_sctp_connected would still come across
  // it.
  if (stream < 0 || !sctp_ || !sctp_->is_connected()) {
    auto pos = std::find(unassigned_.begin(), unassigned_.end(), ch);
    if (pos != unassigned_.end()) unassigned_.erase(pos);
    return finish_channel(ch);
  }
  ch->reset_sent = true;
  sctp_->reset_stream(static_cast<std::uint16_t>(stream));
}

void PeerConnection::Impl::finish_channel(const std::shared_ptr<DataChannel::State>& ch) {
  // The exchange lets one caller through, so on_close is delivered once however many paths end the
  // channel.
  if (ch->closed.exchange(true)) return;
  ch->open = false;
  if (int stream = ch->stream; stream >= 0) channels_.erase(static_cast<std::uint16_t>(stream));
  ch->deliver([](DataChannelHandler& h) { h.on_close(); });
}

void PeerConnection::Impl::close_all_channels() {
  // finish_channel erases from channels_, so the loop walks a copy, which also keeps each channel
  // alive during its call.
  auto channels = channels_;
  for (auto& [stream, ch] : channels) finish_channel(ch);
  auto waiting = std::move(unassigned_);
  unassigned_.clear();
  for (auto& ch : waiting) finish_channel(ch);
}

namespace {
// A message's bytes counted as buffered from the moment it is sent until
// the transport counts them (or the send is dropped).
class PostedBytes {
 public:
  PostedBytes(std::shared_ptr<DataChannel::State> ch, std::size_t bytes) : ch_(std::move(ch)), bytes_(bytes) {
    ch_->add_buffered(bytes_);
  }
  // The moved-from object is left with a null ch_, so its destructor subtracts nothing and the
  // bytes are taken off once.
  PostedBytes(PostedBytes&& other) noexcept : ch_(std::move(other.ch_)), bytes_(other.bytes_) {}
  PostedBytes& operator=(PostedBytes&&) = delete;
  ~PostedBytes() { release(); }
  void release() {
    if (ch_) ch_->remove_buffered(bytes_);
    ch_.reset();
  }

 private:
  std::shared_ptr<DataChannel::State> ch_;
  std::size_t bytes_;
};
}  // namespace

void PeerConnection::Impl::channel_send(std::shared_ptr<DataChannel::State> ch, Message message,
                                        DataChannel::SendDone done) {
  // Counted on the caller's side, before the strand gets to the message, so the buffered amount
  // rises at once. It has to precede the captures below, which move ch and message away.
  PostedBytes posted(ch, message.data.size());
  run([ch = std::move(ch), message = std::move(message), done = std::move(done),
       posted = std::move(posted)](Impl& self) mutable {
    auto finish = [&self, done](Result<void> r) {
      if (done) self.complete(Completion<void>(done), std::move(r));
    };
    // Checked on the strand, as the channel may have closed since the call. On these early returns
    // the destructor of posted takes the bytes off again.
    if (ch->closed || ch->close_requested) return finish(Error("data channel: closed"));
    if (!ch->open || !self.sctp_) return finish(Error("data channel: not open"));
    if (message.data.size() > ch->remote_max_message_size)
      return finish(Error(fmt::format("data channel: a message of {} bytes is larger than the {} the peer accepts",
                                      message.data.size(), ch->remote_max_message_size.load())));
    std::uint32_t ppid = message.binary ? (message.data.empty() ? dcep::kBinaryEmpty : dcep::kBinary)
                                        : (message.data.empty() ? dcep::kStringEmpty : dcep::kString);
    SctpTransport::Outgoing out{.stream = static_cast<std::uint16_t>(ch->stream.load()),
                                .ppid = ppid,
                                .data = std::move(message.data),
                                .ordered = ch->init.ordered,
                                .max_retransmits = ch->init.max_retransmits,
                                .max_packet_life_time_ms = ch->init.max_packet_life_time_ms,
                                .done = {}};
    // Holds the connection weakly, so that a message waiting in the transport does not keep it
    // alive.
    if (done) out.done = [weak = self.weak_from_this(), done](Result<void> r) {
      if (auto s = weak.lock()) s->complete(Completion<void>(done), std::move(r));
    };
    self.sctp_->send(std::move(out));  // counts it as buffered
    // Released after the transport has counted the message: 1000 bytes read as 2000 for a moment,
    // rather than dipping to 0 while they are still unsent.
    posted.release();
  });
}

void PeerConnection::Impl::channel_close(std::shared_ptr<DataChannel::State> ch) {
  run([ch = std::move(ch)](Impl& self) { self.close_channel(ch); });
}

Result<std::shared_ptr<DataChannel>> PeerConnection::Impl::make_channel(std::string label, DataChannelInit init) {
  if (closed_) return Error("the peer connection is closed");
  // The Open message carries both lengths in 16 bits.
  if (label.size() > 65535 || init.protocol.size() > 65535) return Error("data channel: label or protocol too long");
  if (init.max_retransmits && init.max_packet_life_time_ms)
    return Error("data channel: max_retransmits and max_packet_life_time_ms exclude each other");
  auto ch = std::make_shared<DataChannel::State>();
  ch->owner = weak_from_this();
  ch->events = events_;
  ch->label = std::move(label);
  // Copied, because init itself is moved into the channel on the next line.
  ch->protocol = init.protocol;
  ch->init = std::move(init);
  // Without an association the channel waits in unassigned_ for on_sctp_connected. Either way it
  // is returned before it is open.
  if (sctp_ && sctp_->is_connected())
    open_channel(ch);
  else
    unassigned_.push_back(ch);
  return std::make_shared<DataChannel>(ch);
}

}  // namespace tolvexan::rtc
