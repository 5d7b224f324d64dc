/*
 * Turns RTCP datagrams into typed packets and back. On the way in, parse_compound walks the
 * datagram by each header's length, strips padding and hands the body to parse_one, which picks a
 * decoder by type and count and keeps what it doesn't know as Unknown. On the way out, serialize
 * visits the packet with Writer, whose overloads put their fields between begin and finish; finish
 * patches the length. Output is appended to a shared vector, and a failed packet is cut off again
 * so that earlier ones stay intact.
 */
#include "tolvexan/rtc/rtcp.hpp"

#include <cmath>
#include <limits>

#include "rtc_impl/rtp/bytes.hpp"

namespace tolvexan::rtc::rtcp {
namespace {

using Bytes = std::span<const std::uint8_t>;
using TwFb = TransportWideFeedback;

Error malformed(const char* what) { return Error(std::string("malformed RTCP ") + what, "rtcp"); }

// Moves bit 23 up to the sign bit and shifts back arithmetically: 0xFFFFFF becomes 0xFFFFFF00,
// then -1, while 0x7FFFFF stays 8388607.
std::int32_t sign_extend24(std::uint32_t v) {
  return static_cast<std::int32_t>(v << 8) >> 8;
}

Result<std::vector<ReportBlock>> parse_reports(Bytes b, std::size_t at, std::size_t count) {
  // One check covers all blocks of 24 bytes, so the reads in the loop need none of their own.
  if (at + 24 * count > b.size()) return malformed("report blocks");
  std::vector<ReportBlock> out(count);
  for (auto& r : out) {
    r.ssrc = bytes::get32(b, at);
    r.fraction_lost = b[at + 4];
    r.cumulative_lost = sign_extend24(bytes::get24(b, at + 5));
    r.highest_sequence = bytes::get32(b, at + 8);
    r.jitter = bytes::get32(b, at + 12);
    r.last_sr = bytes::get32(b, at + 16);
    r.delay_since_last_sr = bytes::get32(b, at + 20);
    at += 24;
  }
  return out;
}

// The body starts on a word boundary of the packet, so offsets into it can be used directly for
// the chunk alignment.
Result<SourceDescription> parse_sdes(Bytes b, std::size_t count) {
  SourceDescription sdes;
  std::size_t i = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (i + 4 > b.size()) return malformed("SDES chunk");
    SdesChunk chunk{bytes::get32(b, i), {}};
    i += 4;
    for (;;) {
      if (i >= b.size()) return malformed("SDES item list");
      std::uint8_t type = b[i];
      if (type == 0) {
        // The list ends with at least one zero and runs to the next word: a zero at offset 9 or at
        // 8 both lead to 12. The min keeps i inside the body when the last chunk lacks its fill
        // bytes.
        i = std::min(b.size(), (i + 4) & ~std::size_t{3});
        break;
      }
      // The first test must come before the second, which reads the length byte at i + 1.
      if (i + 2 > b.size() || i + 2 + b[i + 1] > b.size()) return malformed("SDES item");
      std::size_t len = b[i + 1];
      chunk.items.push_back({type, std::string(b.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                               b.begin() + static_cast<std::ptrdiff_t>(i + 2 + len))});
      i += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

Result<Bye> parse_bye(Bytes b, std::size_t count) {
  if (4 * count > b.size()) return malformed("BYE");
  Bye bye;
  for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(bytes::get32(b, 4 * i));
  std::size_t i = 4 * count;
  // The reason is optional: bytes left after the sources start with its length. Zero fill after
  // the sources reads as an empty reason.
  if (i < b.size()) {
    std::size_t len = b[i];
    if (i + 1 + len > b.size()) return malformed("BYE reason");
    bye.reason.assign(b.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      b.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
  }
  return bye;
}

// Decodes in two passes, because the status chunks for all packets come before the first delta.
// The first pass creates one entry per packet, and the second walks those entries to learn how
// wide each delta is.
Result<TwFb> parse_twcc(Bytes b) {
  if (b.size() < 16) return malformed("transport-wide feedback");
  TwFb fb;
  fb.sender_ssrc = bytes::get32(b, 0);
  fb.media_ssrc = bytes::get32(b, 4);
  fb.base_sequence = bytes::get16(b, 8);
  std::size_t count = bytes::get16(b, 10);
  fb.reference_time = sign_extend24(bytes::get24(b, 12));
  fb.feedback_count = b[15];
  std::size_t i = 16;
  fb.packets.reserve(count);
  // The sequence number follows from the position and wraps at 16 bits: base 65535 gives 65535,
  // then 0. Symbol 3 has no status and is refused.
  auto add = [&](std::uint32_t symbol) -> bool {
    if (symbol > 2) return false;
    auto seq = static_cast<std::uint16_t>(fb.base_sequence + fb.packets.size());
    fb.packets.push_back({seq, static_cast<TwFb::Status>(symbol), 0});
    return true;
  };
  while (fb.packets.size() < count) {
    if (i + 2 > b.size()) return malformed("transport-wide feedback chunks");
    std::uint32_t chunk = bytes::get16(b, i);
    i += 2;
    // Taken before the loops below, since add makes fb.packets grow. It stops the last chunk from
    // creating entries beyond count.
    std::size_t left = count - fb.packets.size();
    if ((chunk & 0x8000) == 0) {
      // Run-length chunk: two bits of status, then 13 bits of run. 0x2005 means symbol 1 for five
      // packets.
      std::uint32_t symbol = (chunk >> 13) & 3;
      std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, left);
      // Checked once here, so the result of add can be ignored in the loop. A run of zero adds
      // nothing, but i has moved on, so the outer loop still ends.
      if (run && symbol > 2) return malformed("transport-wide feedback status");
      for (std::size_t k = 0; k < run; ++k) add(symbol);
    } else if ((chunk & 0x4000) == 0) {
      // Fourteen one-bit symbols, highest bit first. They can only be 0 or 1, so add cannot fail.
      for (std::size_t k = 0; k < std::min<std::size_t>(14, left); ++k) add((chunk >> (13 - k)) & 1);
    } else {
      // Seven two-bit symbols from bit 13 down; here 3 can occur and makes the packet malformed.
      for (std::size_t k = 0; k < std::min<std::size_t>(7, left); ++k) {
        if (!add((chunk >> (12 - 2 * k)) & 3)) return malformed("transport-wide feedback status");
      }
    }
  }
  // Only received packets have a delta: one unsigned byte or two signed bytes. The others keep 0
  // and take up no input.
  for (auto& p : fb.packets) {
    if (p.status == TwFb::Status::small_delta) {
      if (i + 1 > b.size()) return malformed("transport-wide feedback deltas");
      p.delta_ticks = b[i];
      i += 1;
    } else if (p.status == TwFb::Status::large_delta) {
      if (i + 2 > b.size()) return malformed("transport-wide feedback deltas");
      // The cast restores the sign: 0xFFFF becomes -1.
      p.delta_ticks = static_cast<std::int16_t>(bytes::get16(b, i));
      i += 2;
    }
  }
  return fb;
}

// The body comes without header and padding. The five-bit count means the number of blocks, chunks
// or sources for some types and a message format for the feedback types.
Result<Packet> parse_one(std::uint8_t type, std::uint8_t count, Bytes body) {
  switch (type) {
    case kSenderReport: {
      if (body.size() < 24) return malformed("sender report");
      SenderReport sr;
      sr.ssrc = bytes::get32(body, 0);
      // The high word holds seconds and the low word the fraction, as in the NTP format.
      sr.ntp_time = (std::uint64_t{bytes::get32(body, 4)} << 32) | bytes::get32(body, 8);
      sr.rtp_time = bytes::get32(body, 12);
      sr.packet_count = bytes::get32(body, 16);
      sr.octet_count = bytes::get32(body, 20);
      TVX_TRY(sr.reports, parse_reports(body, 24, count));
      return Packet{std::move(sr)};
    }
    case kReceiverReport: {
      if (body.size() < 4) return malformed("receiver report");
      ReceiverReport rr;
      rr.ssrc = bytes::get32(body, 0);
      TVX_TRY(rr.reports, parse_reports(body, 4, count));
      return Packet{std::move(rr)};
    }
    case kSourceDescription: {
      TVX_TRY(auto sdes, parse_sdes(body, count));
      return Packet{std::move(sdes)};
    }
    case kBye: {
      TVX_TRY(auto bye, parse_bye(body, count));
      return Packet{std::move(bye)};
    }
    case kTransportFeedback:
    case kPayloadFeedback: {
      // Both feedback types open with the same two SSRCs, so this check also covers formats that
      // end up as Unknown.
      if (body.size() < 8) return malformed("feedback");
      std::uint32_t sender = bytes::get32(body, 0);
      std::uint32_t media = bytes::get32(body, 4);
      Bytes fci = body.subspan(8);
      if (type == kTransportFeedback && count == 1) {
        GenericNack nack{sender, media, {}};
        // Reads whole four-byte pairs; a shorter remainder is ignored.
        for (std::size_t i = 0; i + 4 <= fci.size(); i += 4)
          nack.pairs.push_back({bytes::get16(fci, i), bytes::get16(fci, i + 2)});
        return Packet{std::move(nack)};
      }
      if (type == kTransportFeedback && count == 15) {
        // Gets the whole body rather than fci, because parse_twcc counts its offsets from the
        // sender SSRC.
        TVX_TRY(auto fb, parse_twcc(body));
        return Packet{std::move(fb)};
      }
      if (type == kPayloadFeedback && count == 1) return Packet{PictureLossIndication{sender, media}};
      if (type == kPayloadFeedback && count == 4) {
        FullIntraRequest fir{sender, media, {}};
        // Each entry takes eight bytes, of which the three after the sequence number are skipped.
        for (std::size_t i = 0; i + 8 <= fci.size(); i += 8)
          fir.entries.push_back({bytes::get32(fci, i), fci[i + 4]});
        return Packet{std::move(fir)};
      }
      // An unlisted feedback format leaves the switch and is kept as Unknown along with unlisted
      // types.
      break;
    }
    default:
      break;
  }
  return Packet{Unknown{type, count, std::vector<std::uint8_t>(body.begin(), body.end())}};
}

// Writes a header with a placeholder length; `finish` fills it in after
// zero-padding the body to a word.
std::size_t begin(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t count) {
  // The returned offset is what finish needs to measure the packet, as out may already hold
  // earlier ones. count must be at most 31, or it would spill into the padding and version bits.
  std::size_t at = out.size();
  bytes::put8(out, 0x80u | static_cast<std::uint32_t>(count));
  bytes::put8(out, type);
  bytes::put16(out, 0);
  return at;
}

Result<void> finish(std::vector<std::uint8_t>& out, std::size_t at) {
  while ((out.size() - at) % 4) out.push_back(0);
  // The length field counts words without the first: 28 bytes give 6. parse_compound adds the 1
  // back.
  std::size_t words = (out.size() - at) / 4 - 1;
  if (words > 0xFFFF) {
    // Drops this packet alone and leaves what came before it in out.
    out.resize(at);
    return Error("RTCP packet too long", "rtcp");
  }
  bytes::set16(out, at + 2, static_cast<std::uint32_t>(words));
  return {};
}

Result<void> put_reports(std::vector<std::uint8_t>& out, const std::vector<ReportBlock>& reports) {
  for (const auto& r : reports) {
    // An error here leaves a half-written packet in out; serialize cuts it off.
    if (r.cumulative_lost < -(1 << 23) || r.cumulative_lost >= (1 << 23))
      return Error("cumulative loss outside 24 bits", "rtcp");
    bytes::put32(out, r.ssrc);
    bytes::put8(out, r.fraction_lost);
    // Two's complement in 24 bits, the reverse of sign_extend24: -1 is written as 0xFFFFFF.
    bytes::put24(out, static_cast<std::uint32_t>(r.cumulative_lost) & 0xFFFFFF);
    bytes::put32(out, r.highest_sequence);
    bytes::put32(out, r.jitter);
    bytes::put32(out, r.last_sr);
    bytes::put32(out, r.delay_since_last_sr);
  }
  return {};
}

Error too_many(const char* what) { return Error(std::string("more than 31 ") + what, "rtcp"); }

// Visitor for std::visit with one overload per packet type. Count limits are checked before begin,
// so begin never sees a count above 31.
struct Writer {
  std::vector<std::uint8_t>& out;

  Result<void> operator()(const SenderReport& sr) {
    if (sr.reports.size() > 31) return too_many("report blocks");
    auto at = begin(out, kSenderReport, sr.reports.size());
    bytes::put32(out, sr.ssrc);
    bytes::put32(out, static_cast<std::uint32_t>(sr.ntp_time >> 32));
    bytes::put32(out, static_cast<std::uint32_t>(sr.ntp_time));
    bytes::put32(out, sr.rtp_time);
    bytes::put32(out, sr.packet_count);
    bytes::put32(out, sr.octet_count);
    TVX_CHECK(put_reports(out, sr.reports));
    return finish(out, at);
  }
  Result<void> operator()(const ReceiverReport& rr) {
    if (rr.reports.size() > 31) return too_many("report blocks");
    auto at = begin(out, kReceiverReport, rr.reports.size());
    bytes::put32(out, rr.ssrc);
    TVX_CHECK(put_reports(out, rr.reports));
    return finish(out, at);
  }
  Result<void> operator()(const SourceDescription& sdes) {
    if (sdes.chunks.size() > 31) return too_many("SDES chunks");
    auto at = begin(out, kSourceDescription, sdes.chunks.size());
    for (const auto& c : sdes.chunks) {
      // Each chunk is padded on its own, so alignment is measured from its start and not from the
      // end of the packet.
      std::size_t chunk_at = out.size();
      bytes::put32(out, c.ssrc);
      for (const auto& item : c.items) {
        // Type 0 marks the end of the item list, so an item with it would make a reader stop
        // early.
        if (item.type == 0) return Error("SDES item of type 0", "rtcp");
        if (item.value.size() > 255) return Error("SDES item longer than 255 bytes", "rtcp");
        bytes::put8(out, item.type);
        bytes::put8(out, static_cast<std::uint32_t>(item.value.size()));
        out.insert(out.end(), item.value.begin(), item.value.end());
      }
      // One zero is written even when the chunk is already aligned, because it ends the list: 8
      // bytes grow to 12.
      out.push_back(0);
      while ((out.size() - chunk_at) % 4) out.push_back(0);
    }
    return finish(out, at);
  }
  Result<void> operator()(const Bye& bye) {
    if (bye.ssrcs.size() > 31) return too_many("BYE sources");
    if (bye.reason.size() > 255) return Error("BYE reason longer than 255 bytes", "rtcp");
    auto at = begin(out, kBye, bye.ssrcs.size());
    for (auto s : bye.ssrcs) bytes::put32(out, s);
    // An empty reason leaves out the length byte as well, so the packet ends after its sources.
    if (!bye.reason.empty()) {
      bytes::put8(out, static_cast<std::uint32_t>(bye.reason.size()));
      out.insert(out.end(), bye.reason.begin(), bye.reason.end());
    }
    return finish(out, at);
  }
  Result<void> operator()(const PictureLossIndication& pli) {
    auto at = begin(out, kPayloadFeedback, 1);
    bytes::put32(out, pli.sender_ssrc);
    bytes::put32(out, pli.media_ssrc);
    return finish(out, at);
  }
  Result<void> operator()(const FullIntraRequest& fir) {
    auto at = begin(out, kPayloadFeedback, 4);
    bytes::put32(out, fir.sender_ssrc);
    bytes::put32(out, fir.media_ssrc);
    for (const auto& e : fir.entries) {
      bytes::put32(out, e.ssrc);
      // The sequence number fills the top byte and the three bytes below it stay zero.
      bytes::put32(out, std::uint32_t{e.sequence} << 24);
    }
    return finish(out, at);
  }
  Result<void> operator()(const GenericNack& nack) {
    auto at = begin(out, kTransportFeedback, 1);
    bytes::put32(out, nack.sender_ssrc);
    bytes::put32(out, nack.media_ssrc);
    for (const auto& p : nack.pairs) {
      bytes::put16(out, p.packet_id);
      bytes::put16(out, p.lost_bitmask);
    }
    return finish(out, at);
  }
  Result<void> operator()(const TwFb& fb) {
    const auto& ps = fb.packets;
    // The packet count is a 16-bit field. Each packet's own sequence is not written; a reader
    // rebuilds it from the base and the position, so entries must be consecutive.
    if (ps.size() > 0xFFFF) return Error("transport-wide feedback for more than 65535 packets", "rtcp");
    if (fb.reference_time < -(1 << 23) || fb.reference_time >= (1 << 23))
      return Error("transport-wide reference time outside 24 bits", "rtcp");
    auto at = begin(out, kTransportFeedback, 15);
    bytes::put32(out, fb.sender_ssrc);
    bytes::put32(out, fb.media_ssrc);
    bytes::put16(out, fb.base_sequence);
    bytes::put16(out, static_cast<std::uint32_t>(ps.size()));
    bytes::put24(out, static_cast<std::uint32_t>(fb.reference_time) & 0xFFFFFF);
    bytes::put8(out, fb.feedback_count);
    // Picks chunks greedily. A vector chunk holds 7 packets, so equal statuses use a run chunk
    // from 7 on: ten lost packets then one received give a run of 10 and a vector with one used
    // slot.
    std::size_t i = 0;
    while (i < ps.size()) {
      std::size_t run = 1;
      while (i + run < ps.size() && run < 0x1FFF && ps[i + run].status == ps[i].status) ++run;
      if (run >= 7) {
        bytes::put16(out, (static_cast<std::uint32_t>(ps[i].status) << 13) | static_cast<std::uint32_t>(run));
        i += run;
        continue;
      }
      // Top bits 11 mark a vector of two-bit symbols. Unused slots stay 0, and a reader ignores
      // them because it stops at the packet count.
      std::uint32_t chunk = 0xC000;
      for (std::size_t k = 0; k < 7 && i + k < ps.size(); ++k)
        chunk |= static_cast<std::uint32_t>(ps[i + k].status) << (12 - 2 * k);
      bytes::put16(out, chunk);
      // May step past the end in the last chunk, which ends the loop.
      i += 7;
    }
    // Deltas follow all chunks in packet order, with a width that must match the status written
    // above.
    for (const auto& p : ps) {
      if (p.status == TwFb::Status::small_delta) {
        if (p.delta_ticks < 0 || p.delta_ticks > 255) return bad_delta(at);
        bytes::put8(out, static_cast<std::uint32_t>(p.delta_ticks));
      } else if (p.status == TwFb::Status::large_delta) {
        if (p.delta_ticks < -32768 || p.delta_ticks > 32767) return bad_delta(at);
        bytes::put16(out, static_cast<std::uint32_t>(p.delta_ticks) & 0xFFFF);
      } else if (p.status != TwFb::Status::not_received) {
        return bad_delta(at);
      }
    }
    return finish(out, at);
  }
  Result<void> operator()(const Unknown& u) {
    if (u.count > 31) return Error("RTCP count above 31", "rtcp");
    auto at = begin(out, u.type, u.count);
    out.insert(out.end(), u.body.begin(), u.body.end());
    // A body of 5 bytes gets 0, 0, 3; the last byte is the padding count including itself, and
    // parse_compound cuts the body back to 5.
    if (std::size_t rest = u.body.size() % 4) {
      // Keep the body exact: pad with RTCP padding the parser strips.
      std::size_t pad = 4 - rest;
      out.insert(out.end(), pad - 1, 0);
      out.push_back(static_cast<std::uint8_t>(pad));
      out[at] |= 0x20;
    }
    return finish(out, at);
  }

  Result<void> bad_delta(std::size_t at) {
    out.resize(at);
    return Error("transport-wide feedback delta does not fit its status", "rtcp");
  }
};

}  // namespace

// Expands each pair to its own id plus one number per set bit, where bit i stands for id + i + 1.
// The cast wraps past 65535.
std::vector<std::uint16_t> GenericNack::lost_sequences() const {
  std::vector<std::uint16_t> out;
  for (const auto& p : pairs) {
    out.push_back(p.packet_id);
    for (int i = 0; i < 16; ++i)
      if (p.lost_bitmask & (1u << i)) out.push_back(static_cast<std::uint16_t>(p.packet_id + i + 1));
  }
  return out;
}

// Packs greedily into the latest pair, so ascending input gives the fewest pairs: 100, 101, 116,
// 117 become 100 with mask 0x8001 and 117 with mask 0.
GenericNack GenericNack::from_sequences(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                        std::span<const std::uint16_t> lost) {
  GenericNack nack{sender_ssrc, media_ssrc, {}};
  for (auto seq : lost) {
    if (!nack.pairs.empty()) {
      auto& last = nack.pairs.back();
      // The 16-bit difference handles wraparound: 0 after 65535 gives 1. An older number gives a
      // large difference and a repeat of the pair's id gives 0, so both start a new pair.
      auto diff = static_cast<std::uint16_t>(seq - last.packet_id);
      if (diff >= 1 && diff <= 16) {
        last.lost_bitmask = static_cast<std::uint16_t>(last.lost_bitmask | (1u << (diff - 1)));
        continue;
      }
    }
    nack.pairs.push_back({seq, 0});
  }
  return nack;
}

// Takes up a place in the sequence; without it, later packets would be numbered one too low.
void TransportWideFeedback::add_lost() {
  auto seq = static_cast<std::uint16_t>(base_sequence + packets.size());
  packets.push_back({seq, Status::not_received, 0});
}

// Must be called in sequence order, mixed with add_lost, since the number comes from the entry
// count. On false nothing is added, so the caller must still account for that packet.
bool TransportWideFeedback::add_received(std::int64_t delta_micros) {
  double ticks = std::round(static_cast<double>(delta_micros) / static_cast<double>(kTickMicros));
  // Checked while still a double, as converting a value outside the int32 range would be
  // undefined.
  if (ticks < -32768 || ticks > 32767) return false;
  auto t = static_cast<std::int32_t>(ticks);
  auto seq = static_cast<std::uint16_t>(base_sequence + packets.size());
  // 255 ticks still fit the one-byte form; 256 and -1 need the two-byte form.
  packets.push_back({seq, t >= 0 && t <= 255 ? Status::small_delta : Status::large_delta, t});
  return true;
}

// Fails as a whole: one malformed packet discards those parsed before it.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return malformed("datagram: empty");
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < datagram.size()) {
    if (at + 4 > datagram.size()) return malformed("header");
    if ((datagram[at] >> 6) != 2) return malformed("version");
    bool padded = (datagram[at] & 0x20) != 0;
    auto count = static_cast<std::uint8_t>(datagram[at] & 0x1F);
    std::uint8_t type = datagram[at + 1];
    // A length field of 6 means 28 bytes with the header. The result is at least 4, so the loop
    // always moves on.
    std::size_t len = (std::size_t{bytes::get16(datagram, at + 2)} + 1) * 4;
    if (at + len > datagram.size()) return malformed("length");
    Bytes body = datagram.subspan(at + 4, len - 4);
    if (padded) {
      // The last byte counts the padding including itself, so 0 is invalid, and it may not exceed
      // the body.
      if (body.empty() || body.back() == 0 || body.back() > body.size()) return malformed("padding");
      body = body.first(body.size() - body.back());
    }
    TVX_TRY(auto packet, parse_one(type, count, body));
    out.push_back(std::move(packet));
    at += len;
  }
  return out;
}

Result<void> serialize(const Packet& packet, std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  auto written = std::visit(Writer{out}, packet);
  // Writer may stop in the middle of a packet; going back to start restores out to what the caller
  // passed in.
  if (!written) out.resize(start);
  return written;
}

// An empty list gives an empty buffer, which parse_compound would reject.
Result<std::vector<std::uint8_t>> serialize_compound(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) TVX_CHECK(serialize(p, out));
  return out;
}

}  // namespace tolvexan::rtc::rtcp
