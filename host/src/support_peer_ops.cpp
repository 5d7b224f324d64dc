// The conversation's peer operations on the real peer, input thread and
// capture.
#include "host/support.hpp"

namespace tolvexan::host {

// Fills each member with a lambda that forwards to the function doing the work. Owning arguments
// are moved on, so a peer given to close belongs to close_host_peer from then on.
PeerOps PeerOps::real() {
  PeerOps ops;
  ops.create = [](HostPeerArgs args) { return create_host_peer(std::move(args)); };
  ops.add_remote_candidate = [](HostPeer& peer, std::optional<proto::IceCandidate> candidate) {
    // Needs the host:: prefix: inside this member function the bare name would find the PeerOps
    // member of the same name first.
    return host::add_remote_candidate(peer, std::move(candidate));
  };
  ops.release_held_candidates = [](HostPeer& peer) { host::release_held_candidates(peer); };
  ops.close = [](std::unique_ptr<HostPeer> peer) { return close_host_peer(std::move(peer)); };
  ops.has_video = [](std::string_view sdp) { return sdp_has_video(sdp); };
  ops.spawn_input = [](std::optional<RecorderHandles> handles) { return spawn_input_thread(std::move(handles)); };
  ops.start_capture = [](const CaptureSource& source,
                         bool allow_virtual_monitor) -> Result<std::shared_ptr<ScreenCapture>> {
    auto capture = std::make_shared<ScreenCapture>(source);
    capture->set_allow_virtual_monitor(allow_virtual_monitor);
    // A failed start goes back as the error, so a capture returned here has started, unlike one
    // from unstarted_capture below.
    TVX_CHECK(capture->start());
    return capture;
  };
  ops.unstarted_capture = [](const CaptureSource& source) { return std::make_shared<ScreenCapture>(source); };
  return ops;
}

}  // namespace tolvexan::host
