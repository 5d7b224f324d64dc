// One of our peers with an H.264 track, driven by JSON lines on standard
// input and output, for the media interop tests.
//
//   rtc_media_peer send       answers an offer and sends H.264 made by
//                             OpenH264 from a moving test picture; reports
//                             every PLI it reads; stops on {"type":"stop"}
//   rtc_media_peer receive OUT  offers to receive video (and a "control"
//                             channel), writes the access units it gets as
//                             Annex-B to OUT, and reports once it has 30
//
// Lines out: {"type":"offer"|"answer","sdp"}, {"type":"candidate",...} (null
// at the end), {"type":"pli"}, {"type":"received","units","packets","gaps"},
// {"type":"done","ok"}. Lines in: offer, answer, candidate, stop.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tolvexan/rtc/peer_connection.hpp"
#include "tolvexan/rtc/rtp.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tolvexan::rtc;
using namespace std::chrono_literals;

namespace {

// Runs one peer connection that either answers with a live H.264 stream or offers to receive one
// and saves it, talking to the other process in JSON lines. Everything runs on this one loop in
// the main thread: work the connection posts, timers, and input lines handed over by a reader
// thread, so the state in main needs no locks. When sending, frames go from the encoder to the
// track on a timer and RTCP requests force keyframes; when receiving, packets go through the
// depacketizer to the file. finish() sets the exit code and stops the loop, after which main
// closes the connection and exits.
asio::io_context io;
int exit_code = 1;
constexpr int kWidth = 320, kHeight = 240;
constexpr std::size_t kUnitsWanted = 30;

// std::endl flushes each line; the reader at the other end would otherwise wait for text still in
// the buffer.
void emit(const json::object& o) { std::cout << json::serialize(o) << std::endl; }

// The reason goes to standard error, so standard output carries JSON only. io.stop() does not
// interrupt the running handler, so callers return right after calling this.
void finish(bool ok, const std::string& why) {
  if (!ok) std::cerr << "rtc_media_peer: " << why << std::endl;
  exit_code = ok ? 0 : 1;
  emit({{"type", "done"}, {"ok", ok}});
  io.stop();
}

CodecParameters h264() {
  return CodecParameters{"video/H264", 90000, 0,
                         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}, 102};
}

struct Handler : PeerHandler {
  std::function<void(std::shared_ptr<RemoteTrack>)> on_remote;
  // A candidate without a mid or an index is reported under the first media section, "0" and 0.
  void on_local_candidate(IceCandidate c) override {
    emit({{"type", "candidate"},
          {"candidate", c.candidate},
          {"sdpMid", c.sdp_mid.value_or("0")},
          {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}});
  }
  void on_gathering_state(GatheringState s) override {
    if (s == GatheringState::complete) emit({{"type", "candidate"}, {"candidate", nullptr}});
  }
  void on_connection_state(PeerConnectionState s) override {
    std::cerr << "rtc_media_peer: state " << to_string(s) << std::endl;
    // Only `failed` ends the run; other states are just logged, and the deadline in main bounds
    // the wait.
    if (s == PeerConnectionState::failed) finish(false, "the connection failed");
  }
  void on_track(std::shared_ptr<RemoteTrack> t) override {
    if (on_remote) on_remote(std::move(t));
  }
  void on_failure(const tolvexan::Error& e) override { std::cerr << "rtc_media_peer: " << e.to_string() << std::endl; }
};

// OpenH264 on a moving test picture.
class Encoder {
 public:
  // Must succeed before next() or keyframe() is called, as both use encoder_ unchecked.
  bool open() {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return false;
    SEncParamBase p{};
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.fMaxFrameRate = 30;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.iTargetBitrate = 800000;
    if (encoder_->Initialize(&p) != 0) return false;
    // I420 takes 12 bits a pixel: 320 x 240 x 3 / 2 = 115200 bytes, of which 76800 are luma and
    // 19200 each chroma plane.
    yuv_.resize(kWidth * kHeight * 3 / 2);
    return true;
  }
  ~Encoder() {
    // The normal way out of main is _Exit, which skips destructors, so this runs only on main's
    // early returns.
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }
  void keyframe() { encoder_->ForceIntraFrame(true); }
  std::vector<std::uint8_t> next() {
    // A diagonal ramp that moves four levels a frame: the top left pixel is 0, then 4, then 8. It
    // wraps at 256, so the picture repeats after 64 frames.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) yuv_[y * kWidth + x] = static_cast<std::uint8_t>((x + y + frame_ * 4) & 0xff);
    // 128 is neutral chroma, so the picture is grey.
    std::fill(yuv_.begin() + kWidth * kHeight, yuv_.end(), 128);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    pic.iStride[0] = kWidth;
    pic.iStride[1] = pic.iStride[2] = kWidth / 2;
    pic.pData[0] = yuv_.data();
    // The planes lie back to back: luma at 0, then chroma at 76800 and 96000.
    pic.pData[1] = yuv_.data() + kWidth * kHeight;
    pic.pData[2] = pic.pData[1] + kWidth * kHeight / 4;
    pic.uiTimeStamp = frame_ * 33;
    ++frame_;
    SFrameBSInfo info{};
    std::vector<std::uint8_t> out;
    // A failed or skipped frame gives an empty vector, which next_frame does not send. frame_ has
    // moved on already, so the timestamps keep their pace.
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      // A layer's NAL units are contiguous in pBsBuf, start codes included, so their summed
      // lengths give the bytes to copy: 12, 8 and 500 make 520.
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> yuv_;
  int frame_ = 0;
};

// Access units back from RTP: single NAL units, STAP-A and FU-A.
struct Depacketizer {
  // push() only appends here; the caller must clear it after each finished unit, or the next one
  // would be added to it.
  std::vector<std::uint8_t> unit;
  std::vector<std::uint8_t> fragment;
  // Never reset, so one bad payload fails the whole run once the wanted units are in.
  bool broken = false;

  // True when the packet ended an access unit (taken with `unit`).
  bool push(const RtpView& p) {
    auto payload = p.payload();
    auto start_code = [this] { unit.insert(unit.end(), {0, 0, 0, 1}); };
    // An empty payload adds nothing, but its marker bit still counts below.
    if (!payload.empty()) {
      std::uint8_t type = payload[0] & 0x1F;
      if (type >= 1 && type <= 23) {
        start_code();
        unit.insert(unit.end(), payload.begin(), payload.end());
      } else if (type == 24) {
        // Skips the STAP-A header byte; then each NAL unit follows a two-byte big-endian length.
        // For the bytes 24, 0, 3, a, b, c, n is 3, at goes from 1 to 3 and then to 6, and the loop
        // ends.
        std::size_t at = 1;
        while (at + 2 <= payload.size()) {
          std::size_t n = static_cast<std::size_t>(payload[at] << 8 | payload[at + 1]);
          at += 2;
          // A zero length or one past the end stops the parse; units copied before it stay in the
          // output.
          if (n == 0 || at + n > payload.size()) {
            broken = true;
            break;
          }
          start_code();
          unit.insert(unit.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + n));
          at += n;
        }
      } else if (type == 28 && payload.size() >= 2) {
        // The start bit begins a new NAL unit and replaces any unfinished one. Its header is
        // rebuilt from the top three bits of the first byte and the type in the second: 0x7C and
        // 0x85 give 0x60 | 0x05 = 0x65.
        if (payload[1] & 0x80)
          fragment = {static_cast<std::uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F))};
        fragment.insert(fragment.end(), payload.begin() + 2, payload.end());
        // Only the end bit moves the fragments into the access unit, so a start code is written
        // once per NAL unit and not per packet.
        if (payload[1] & 0x40) {
          start_code();
          unit.insert(unit.end(), fragment.begin(), fragment.end());
          fragment.clear();
        }
      } else {
        broken = true;
      }
    }
    // In H.264 over RTP the marker bit is set on the last packet of an access unit.
    return p.marker();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) == "receive" && argc < 3)) {
    std::cerr << "usage: rtc_media_peer send | receive OUT\n";
    return 2;
  }
  const bool sending = std::string(argv[1]) == "send";
  // Keeps io.run() from returning when nothing is pending; only finish() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());

  Configuration config;
  config.post = [](std::function<void()> f) { asio::post(io, std::move(f)); };
  auto handler = std::make_shared<Handler>();
  MediaSettings media;
  media.register_video_codec(h264());
  InterceptorRegistry interceptors;
  if (sending) {
    configure_nack(interceptors, media);
    configure_rtcp_reports(interceptors);
  } else {
    if (auto r = configure_default_interceptors(interceptors, media); !r) {
      std::cerr << r.error().to_string() << std::endl;
      return 1;
    }
  }
  auto made = PeerConnection::create(config, handler, media, interceptors);
  if (!made) {
    std::cerr << made.error().to_string() << std::endl;
    return 1;
  }
  auto pc = *made;

  // ---- sending ----
  Encoder encoder;
  TrackInit init;
  init.stream_id = "tolvexan-screen";
  init.track_id = "tolvexan-screen-video";
  init.label = "screen";
  init.codec = h264();
  // The number is not known before negotiation; next_frame reads the agreed one from the sender.
  init.codec.payload_type = 0;
  auto track = LocalVideoTrack::create(init);
  std::shared_ptr<RtpSender> sender;
  asio::steady_timer frames(io);
  std::uint8_t payload_type = 0;
  // Polls every 50 ms until a payload type is negotiated, then sends a frame about every 33 ms.
  // Encoding starts only then, so the stream's first keyframe is not spent on a frame that could
  // not be sent.
  std::function<void()> next_frame = [&] {
    if (payload_type == 0) {
      auto params = sender->parameters();
      if (!params) return finish(false, params.error().to_string());
      if (!params->codecs.empty()) payload_type = params->codecs.front().payload_type;
    }
    if (payload_type != 0) {
      auto unit = encoder.next();
      if (!unit.empty()) {
        auto r = track->write_sample(unit, 33ms, track->ssrc(), payload_type);
        if (!r) std::cerr << "rtc_media_peer: write_sample: " << r.error().to_string() << std::endl;
      }
    }
    frames.expires_after(payload_type == 0 ? 50ms : 33ms);
    frames.async_wait([&](boost::system::error_code ec) {
      // Cancelling the timer sets ec, which ends the chain.
      if (!ec) next_frame();
    });
  };
  std::function<void()> read_rtcp = [&] {
    track->read_rtcp([&](tolvexan::Result<std::vector<rtcp::Packet>> batch) {
      // Not reading again on an error ends this loop.
      if (!batch) return;  // closed
      for (const auto& p : *batch)
        if (std::holds_alternative<rtcp::PictureLossIndication>(p) ||
            std::holds_alternative<rtcp::FullIntraRequest>(p)) {
          emit({{"type", "pli"}});
          encoder.keyframe();
          // One batch gives at most one "pli" line and one forced keyframe, however many PLI or
          // FIR packets it holds.
          break;
        }
      read_rtcp();
    });
  };

  // ---- receiving ----
  std::ofstream out;
  std::shared_ptr<RemoteTrack> remote;
  Depacketizer depacketizer;
  std::size_t units = 0, packets = 0, gaps = 0;
  std::optional<std::uint16_t> last_sequence;
  std::function<void()> read_rtp = [&] {
    remote->next_event([&](tolvexan::Result<RemoteTrackEvent> e) {
      if (!e || e->kind == RemoteTrackEvent::Kind::ended) return;
      auto p = RtpView::parse(e->packet);
      if (!p) return finish(false, "a bad RTP packet on the track");
      ++packets;
      // The cast makes the count wrap, so 0 after 65535 is no gap. A jump counts once whatever its
      // size: 10 to 14 adds one, and a packet out of order adds to the count too.
      if (last_sequence && static_cast<std::uint16_t>(*last_sequence + 1) != p->sequence()) ++gaps;
      last_sequence = p->sequence();
      if (depacketizer.push(*p)) {
        out.write(reinterpret_cast<const char*>(depacketizer.unit.data()),
                  static_cast<std::streamsize>(depacketizer.unit.size()));
        depacketizer.unit.clear();
        if (++units == kUnitsWanted) {
          out.flush();
          emit({{"type", "received"},
                {"units", units},
                {"packets", packets},
                {"gaps", gaps},
                {"broken", depacketizer.broken}});
          // Gaps are only reported; a broken payload is what makes the run fail. Returning without
          // read_rtp() ends the reading.
          return finish(!depacketizer.broken, "a payload that does not depacketize");
        }
      }
      read_rtp();
    });
  };
  handler->on_remote = [&](std::shared_ptr<RemoteTrack> t) {
    if (remote) return;
    remote = std::move(t);
    std::cerr << "rtc_media_peer: remote track, SSRC " << remote->ssrc() << ", payload type "
              << int(remote->codec().payload_type) << std::endl;
    read_rtp();
  };

  bool remote_set = false;
  // Candidates may come before the remote description is in place, so they wait here in order, the
  // closing null included.
  std::vector<std::optional<IceCandidate>> early;
  auto add_candidate = [&](std::optional<IceCandidate> c) {
    pc->add_ice_candidate(std::move(c), [](tolvexan::Result<void> r) {
      if (!r) std::cerr << "rtc_media_peer: add_ice_candidate: " << r.error().to_string() << std::endl;
    });
  };
  auto send_local = [&](const char* type) {
    auto local = pc->local_description();
    emit({{"type", type}, {"sdp", local ? local->to_sdp() : ""}});
  };

  if (sending) {
    if (!encoder.open()) {
      std::cerr << "rtc_media_peer: no OpenH264 encoder" << std::endl;
      return 1;
    }
    // The track is added before the reader thread starts, so before any offer can be handled.
    pc->add_track(track, [&](tolvexan::Result<std::shared_ptr<RtpSender>> r) {
      if (!r) return finish(false, r.error().to_string());
      // Has to be set before next_frame(), which dereferences it.
      sender = *r;
      read_rtcp();
      next_frame();
    });
  } else {
    // Opened before any offer is made, so a bad path fails without involving the other peer.
    out.open(argv[2], std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "rtc_media_peer: cannot write " << argv[2] << std::endl;
      return 1;
    }
    // The transceiver and the channel are requested ahead of create_offer so that the offer covers
    // both.
    pc->add_transceiver("video", Direction::recvonly, [&](tolvexan::Result<void> r) {
      if (!r) return finish(false, r.error().to_string());
    });
    pc->create_data_channel("control", {}, [&](tolvexan::Result<std::shared_ptr<DataChannel>> r) {
      if (!r) return finish(false, r.error().to_string());
    });
    pc->create_offer([&](tolvexan::Result<Description> d) {
      if (!d) return finish(false, d.error().to_string());
      pc->set_local_description(*d, [&](tolvexan::Result<void> r) {
        if (!r) return finish(false, r.error().to_string());
        send_local("offer");
      });
    });
  }

  auto on_line = [&](const std::string& line) {
    json::value v;
    try {
      v = json::parse(line);
    } catch (...) {
      return finish(false, "bad line from the other peer");
    }
    auto& o = v.as_object();
    std::string type(o.at("type").as_string());
    if (type == "offer" || type == "answer") {
      auto d = Description::parse(std::string(o.at("sdp").as_string()),
                                   type == "offer" ? SdpType::offer : SdpType::answer);
      if (!d) return finish(false, d.error().to_string());
      // `type` is captured by value because on_line may have returned by the time this runs.
      pc->set_remote_description(*d, [&, type](tolvexan::Result<void> r) {
        if (!r) return finish(false, r.error().to_string());
        // Set before the waiting candidates are handed over; later ones then go straight to the
        // connection.
        remote_set = true;
        for (auto& c : early) add_candidate(std::move(c));
        early.clear();
        if (type != "offer") return;
        pc->create_answer([&](tolvexan::Result<Description> a) {
          if (!a) return finish(false, a.error().to_string());
          pc->set_local_description(*a, [&](tolvexan::Result<void> r) {
            if (!r) return finish(false, r.error().to_string());
            send_local("answer");
          });
        });
      });
    } else if (type == "candidate") {
      std::optional<IceCandidate> c;
      // A null leaves c empty, which passes on the end of the candidates.
      if (!o.at("candidate").is_null()) {
        IceCandidate ic;
        ic.candidate = std::string(o.at("candidate").as_string());
        if (o.contains("sdpMid") && o.at("sdpMid").is_string()) ic.sdp_mid = std::string(o.at("sdpMid").as_string());
        c = ic;
      }
      if (remote_set)
        add_candidate(std::move(c));
      else
        early.push_back(std::move(c));
    } else if (type == "stop") {
      finish(true, "");
    }
  };

  // getline blocks, so it has its own thread, which only posts copies of the lines to the loop.
  // End of input ends this thread but not the run.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      asio::post(io, [&on_line, line] { on_line(line); });
    }
  });
  reader.detach();

  // Bounds the whole run. Thirty frames at 33 ms take about a second, so the rest is room for
  // connecting.
  asio::steady_timer deadline(io, std::chrono::seconds(40));
  deadline.async_wait([](boost::system::error_code ec) {
    if (!ec) finish(false, "timed out");
  });
  io.run();
  frames.cancel();
  // A stopped io_context runs nothing until it is restarted, and the close below needs the loop
  // for its callback.
  io.restart();
  bool closed = false;
  pc->close([&] { closed = true; });
  while (!closed) io.run_one_for(std::chrono::milliseconds(50));
  // _Exit does not flush streams, so this has to come first.
  std::cout.flush();
  std::_Exit(exit_code);  // the stdin reader may still be blocked
}
