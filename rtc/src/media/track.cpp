// Placeholder until the media tracks land.
#include "tolvexan/rtc/track.hpp"

namespace tolvexan::rtc {

class LocalVideoTrack::Impl {
 public:
  explicit Impl(TrackInit i) : init(std::move(i)) {}
  TrackInit init;
};

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(TrackInit init) {
  return std::make_shared<LocalVideoTrack>(std::make_shared<Impl>(std::move(init)));
}
LocalVideoTrack::LocalVideoTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalVideoTrack::~LocalVideoTrack() = default;
const TrackInit& LocalVideoTrack::init() const { return impl_->init; }
std::uint32_t LocalVideoTrack::ssrc() const { return impl_->init.ssrc; }
std::vector<std::uint32_t> LocalVideoTrack::ssrcs() const { return {}; }
Result<void> LocalVideoTrack::write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds, std::uint32_t,
                                           std::uint8_t) {
  return Error("media tracks are not built yet");
}
void LocalVideoTrack::read_rtcp(TrackCompletion<std::vector<rtcp::Packet>> done) {
  done(Error("media tracks are not built yet"));
}

class RtpSender::Impl {};
RtpSender::RtpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RtpSender::~RtpSender() = default;
Result<SendParameters> RtpSender::parameters() const { return Error("media tracks are not built yet"); }
std::shared_ptr<LocalVideoTrack> RtpSender::track() const { return nullptr; }

class RemoteTrack::Impl {};
RemoteTrack::RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteTrack::~RemoteTrack() = default;
std::string RemoteTrack::kind() const { return "video"; }
std::string RemoteTrack::mid() const { return {}; }
std::uint32_t RemoteTrack::ssrc() const { return 0; }
CodecParameters RemoteTrack::codec() const { return {}; }
void RemoteTrack::next_event(TrackCompletion<RemoteTrackEvent> done) { done(RemoteTrackEvent{}); }
void RemoteTrack::write_rtcp(std::vector<std::uint8_t>, TrackCompletion<void> done) {
  done(Error("media tracks are not built yet"));
}

}  // namespace tolvexan::rtc
