// The host's task for the "control" data channel of one viewer: the
// greeting, the PIN gate, the viewer's input, clipboard and display choices,
// and the screen size, display list and quality reports going the other way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "base/watch.hpp"
#include "host/capture/screen_capture.hpp"
#include "host/input.hpp"
#include "host/peer_channel.hpp"
#include "host/pin.hpp"
#include "host/quality.hpp"
#include "host/video_pump.hpp"
#include "proto/control.hpp"
#include "session/clipboard.hpp"

namespace tolvexan::host {

// Starts the "clipboard" thread; tests give a memory clipboard.
using ClipboardStarter = std::function<std::optional<session::ClipboardSender>(session::ClipboardOutgoing)>;

struct ControlChannelInputs {
  InputSender input;
  PinGate gate;
  std::string name = {};
  std::string os = {};
  std::shared_ptr<std::atomic<bool>> keyframe_wanted = {};
  base::WatchReceiver<ScreenSize> screen_size = {};
  base::WatchReceiver<std::optional<QualityStep>> current_quality = {};
  std::shared_ptr<ScreenCapture> capture = {};  // none: no display to choose or start
  bool clipboard = false;
  bool video = false;
  bool shell = false;  // the terminal may be asked for (abilities)
  ClipboardStarter start_clipboard = {};  // empty: the system clipboard
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
};

// "pin_required" while the PIN is owed, else "screen" with video, else nothing.
std::optional<proto::Control> first_control_message(bool video, std::string_view name, std::string_view os,
                                                    const PinGate& gate, std::uint32_t width, std::uint32_t height);
// The monitors of the capture and the one shown (0: none).
proto::Control displays_message(const ScreenCapture* capture);
// The input item a control message stands for; nothing for other messages.
std::optional<InputEvent> input_event_of(const proto::Control& message);
// The "quality" report of a step.
proto::Control quality_message(const QualityStep& step);

// Sends one message as JSON text; a failed send is only logged.
base::Task<void> host_send_control_message(PeerChannel& channel, proto::Control message);

// Serves the channel until it closes.
base::Task<void> run_control_channel(std::shared_ptr<PeerChannel> channel, ControlChannelInputs inputs);

}  // namespace tolvexan::host
