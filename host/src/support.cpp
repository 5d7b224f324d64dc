/*
 * Runs the host's side of a signalling connection as one event loop. Small tasks turn socket
 * items, ticks, stop and disconnect requests, screen loss and peer events into a single input
 * queue, and the loop finishes one input before taking the next, so the viewer's state needs no
 * lock. Approval and starting a capture run as separate tasks whose results return as inputs
 * tagged with their session. A viewer goes through request, approval, offer, capture, peer and
 * answer, in that order. The support-code flow wraps this: it fetches a code, connects with its
 * ticket, serves one conversation and reports its end.
 */
#include "host/support.hpp"

#include <cstdlib>
#include <exception>
#include <vector>

#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/select.hpp"
#include "host/signalling.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "proto/rest.hpp"

namespace tolvexan::host {

namespace {

constexpr const char* kSupportLog = "tolvexan_host::support";
// Bounds what a viewer can make the host store before its peer exists; the 257th early candidate
// is dropped.
constexpr std::size_t kMaxHeldCandidates = 256;

using Clock = std::chrono::steady_clock;

// Everything the conversation waits for, on one queue in arrival order.
struct TickItem {};
struct StopItem {};
struct DisconnectItem {};
struct ScreenGoneItem {
  std::string why;
};
// Carries the session it was asked for, because that viewer may be gone, and another one in its
// place, by the time the answer arrives.
struct ApprovalResult {
  std::string session;
  bool allowed = false;
};
// The offer travels with the capture and back, so it need not be kept in the viewer while the
// capture starts.
struct CaptureResult {
  std::string session;
  std::string offer;
  Result<std::shared_ptr<ScreenCapture>> outcome;
};
using Input = std::variant<InboundItem, TickItem, StopItem, DisconnectItem, ScreenGoneItem, ApprovalResult,
                           CaptureResult, PeerEvent>;
using InputSender = base::UnboundedSender<Input>;

// Ends when the source queue closes or when the conversation's queue no longer takes items, which
// is what a true result of send stands for here and in the other forwarders.
base::Task<void> forward_inbound(base::Receiver<InboundItem> from, InputSender to) {
  while (auto item = co_await from.recv()) {
    if (to.send(Input(std::move(*item)))) co_return;
  }
}

base::Task<void> forward_peer_events(base::Receiver<PeerEvent> from, InputSender to) {
  while (auto item = co_await from.recv()) {
    if (to.send(Input(std::move(*item)))) co_return;
  }
}

// The receiver is shared, not owned, so it outlives this task and whatever holds the other
// reference can go on using it.
base::Task<void> forward_disconnects(std::shared_ptr<DisconnectReceiver> from, InputSender to) {
  while (auto item = co_await from->recv()) {
    if (to.send(Input(DisconnectItem{}))) co_return;
  }
}

base::Task<void> watch_screen(std::shared_ptr<ScreenPresence> screen, InputSender to) {
  auto why = co_await screen_gone(std::move(screen));
  to.send(Input(ScreenGoneItem{std::move(why)}));
}

// Sends a single item and ends; the loop treats a stop as final, so a second one would have no
// use.
base::Task<void> watch_stop(base::CancellationToken stop, InputSender to) {
  co_await stop.cancelled();
  to.send(Input(StopItem{}));
}

// The first tick is due at once; a late tick is taken once, and the next
// one is due a whole period after it.
base::Task<void> tick_every(Clock::duration period, InputSender to) {
  for (;;) {
    if (to.send(Input(TickItem{}))) co_return;
    co_await base::sleep_for(period);
  }
}

// An exception, whether thrown by the callback itself or while its task is awaited, counts as a
// refusal, so the loop gets an answer in those cases too. The parameters are taken by value, so
// the task refers to nothing inside the conversation.
base::Task<void> ask_approval(ApprovalCallback approval, proto::Person helper, std::string session,
                              InputSender results) {
  bool allowed = false;
  try {
    auto pending = (*approval)(std::move(helper));
    allowed = co_await std::move(pending);
  } catch (const std::exception&) {
    allowed = false;
  }
  ApprovalResult result{std::move(session), allowed};
  results.send(Input(std::move(result)));
}

// Starting a capture blocks, so it runs on the blocking pool and the loop keeps handling ticks, a
// stop and candidates meanwhile. An exception is turned into an error outcome; without a result
// the viewer would stay in capture_pending and its later offers would be ignored.
base::Task<void> start_capture_for_session(std::string session, std::string offer, CaptureSource source,
                                           bool allow_virtual_monitor, PeerOps ops, InputSender results) {
  // A test aid of the capture start; it delays nothing here.
  if (const char* slow = std::getenv("TOLVEXAN_TEST_SLOW_CAPTURE_MS")) (void)std::string(slow);
  Result<std::shared_ptr<ScreenCapture>> outcome = Error("the capture did not start");
  try {
    // The job gets its own copies of the function, the source and the flag, so it does not depend
    // on this coroutine's frame while it runs on another thread.
    auto start = ops.start_capture;
    auto job = [start, source, allow_virtual_monitor] { return start(source, allow_virtual_monitor); };
    outcome = co_await base::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    outcome = Error(std::string("the capture start failed: ") + e.what());
  }
  CaptureResult result{std::move(session), std::move(offer), std::move(outcome)};
  results.send(Input(std::move(result)));
}

// Only the exact value "1" turns this on; "true", "01" or an empty value leave it off.
bool relay_only_from_env() {
  const char* v = std::getenv("TOLVEXAN_RELAY_ONLY");
  return v != nullptr && std::string_view(v) == "1";
}

// Maps an error's kind to a prepared text for the viewer. An unknown kind gets the general text,
// so the error's own wording goes to the log and the host's events but not to the other side.
std::string_view reason_for_viewer(const Error& e) {
  if (e.is(kCaptureErrorNoMonitor)) return texts::kNoMonitorBye;
  if (e.is("no_display")) return texts::kNoDisplayBye;
  if (e.is("not_allowed")) return texts::kNotAllowedBye;
  return texts::kCouldNotStartBye;
}

// The one viewer being served, from its request to its end. approved must be true before an offer
// is taken, capture_pending covers the time from the offer to the capture's result, and peer stays
// null until the connection is fully set up. held_candidates has a value only as long as
// candidates still need holding.
struct ActiveViewer {
  std::string session;
  proto::Person helper;
  std::vector<proto::IceServer> ice_servers;
  std::unique_ptr<HostPeer> peer;
  std::optional<std::vector<std::optional<proto::IceCandidate>>> held_candidates =
      std::vector<std::optional<proto::IceCandidate>>{};
  std::shared_ptr<ScreenCapture> capture;
  bool approved = false;
  bool capture_pending = false;
  // Told once: a link that drops and comes back connects the peer again.
  bool connected_reported = false;
};

// Owns the state of one signalling connection and at most one viewer. Handlers do not end anything
// themselves: they set end_text_ when the viewer is finished, or final_end_ when the whole
// conversation is, and run acts on it once the handler has returned. That way a handler never
// destroys a viewer it still holds a reference to, except handle_screen_gone, which closes the
// viewer itself and does not touch it afterwards.
class Conversation {
 public:
  Conversation(SessionArgs args, SignalSender outgoing, InputSender inputs)
      : args_(std::move(args)), outgoing_(std::move(outgoing)), inputs_(std::move(inputs)) {
    name_ = args_.config->name;
    // The presence of a PIN is what selects remote-access mode, in which viewers follow one
    // another on the same connection; without one, the conversation ends with its viewer.
    remote_ = args_.pin.has_value();
    auto [tx, rx] = base::unbounded_channel<PeerEvent>();
    peer_events_ = std::move(tx);
    peer_events_rx_ = std::move(rx);
  }

  // A destructor cannot await, so this only aborts. When run has returned normally the list is
  // already empty and nothing happens here.
  ~Conversation() {
    for (auto& t : tasks_) t.abort();
  }

  // Can be called only once, because it moves the peer event receiver into its forwarder. The
  // optional sources get a task only when they are set.
  base::Task<HostSessionEnd> run(base::Receiver<Input> inputs) {
    auto ex = co_await base::asio::this_coro::executor;
    tasks_.push_back(base::spawn(ex, forward_peer_events(std::move(peer_events_rx_), inputs_)));
    tasks_.push_back(base::spawn(ex, watch_stop(args_.stop, inputs_)));
    if (args_.disconnect) tasks_.push_back(base::spawn(ex, forward_disconnects(args_.disconnect, inputs_)));
    if (args_.screen) tasks_.push_back(base::spawn(ex, watch_screen(args_.screen, inputs_)));
    // Must come before the ticker starts: its first tick is due at once, and measured from a
    // default time point the server could already seem silent for longer than the limit.
    last_heard_ = Clock::now();
    tasks_.push_back(base::spawn(ex, tick_every(args_.timing.tick, inputs_)));

    for (;;) {
      // Moving the string out of the optional leaves the optional engaged, so without this reset
      // the next input after a remote viewer's end would be taken for another end.
      end_text_.reset();
      auto input = co_await inputs.recv();
      if (!input) {
        HostSessionEnd lost{HostSessionEnd::Failed{std::string(texts::kLostConnection)}};
        co_await stop_tasks();
        co_return lost;
      }
      co_await handle(std::move(*input));
      // Checked before end_text_, so when one input sets both, the whole conversation ends and not
      // just the viewer.
      if (final_end_) {
        co_await close_viewer();
        HostSessionEnd end = std::move(*final_end_);
        co_await stop_tasks();
        co_return finish(std::move(end));
      }
      // In remote-access mode the end is only reported and the loop waits for the next viewer.
      // Otherwise it becomes the result, and reporting it is left to the caller.
      if (end_text_) {
        co_await close_viewer();
        if (remote_) {
          report(HostEvent::Ended{std::move(*end_text_)});
          continue;
        }
        HostSessionEnd end{HostSessionEnd::Ended{std::move(*end_text_)}};
        co_await stop_tasks();
        co_return finish(std::move(end));
      }
    }
  }

 private:
  // The helper tasks are aborted and awaited, not only aborted: one still
  // waiting when the runtime stops would never be resumed nor freed.
  base::Task<void> stop_tasks() {
    // All are aborted first and joined afterwards, so the wait is not a series of abort-then-wait
    // steps.
    for (auto& t : tasks_) t.abort();
    for (auto& t : tasks_) {
      auto joined = co_await t.join();
      (void)joined;
    }
    tasks_.clear();
  }

  // Gives up the conversation's sender of outgoing signals. The viewer has been closed by now, and
  // once no other copy is left the writer sends what is still queued, such as a last Bye, and then
  // closes the connection.
  HostSessionEnd finish(HostSessionEnd end) {
    SignalSender dropped = std::move(outgoing_);
    return end;
  }

  void send(proto::Signal signal) { outgoing_.send(std::move(signal)); }
  void report(HostEvent::Value event) { args_.events.send(HostEvent{std::move(event)}); }

  // Late messages are filtered here. A signal, approval or capture result that names a session
  // other than the current one gets null, and the callers then ignore it.
  ActiveViewer* viewer_for(std::string_view session) {
    return viewer_ && viewer_->session == session ? &*viewer_ : nullptr;
  }

  base::Task<void> close_viewer() {
    if (!viewer_) co_return;
    // The viewer is taken out before the await, so viewer_ is already empty while the peer closes.
    // If no peer was built, destroying the local viewer is all the cleanup there is.
    ActiveViewer viewer = std::move(*viewer_);
    viewer_.reset();
    if (viewer.peer) {
      auto close = args_.peers.close;
      auto pending = close(std::move(viewer.peer));
      co_await std::move(pending);
    }
  }

  base::Task<void> handle(Input input) {
    if (auto* item = std::get_if<InboundItem>(&input)) {
      co_await handle_inbound(std::move(*item));
    } else if (std::holds_alternative<TickItem>(input)) {
      // Silence is only noticed on a tick. With the default 5 s tick and 45 s limit, a server last
      // heard at 0 s is given up at the first tick after 45 s, so at about 50 s at the latest.
      if (server_went_silent(last_heard_, Clock::now(), args_.timing.silence_limit)) {
        final_end_ = HostSessionEnd{HostSessionEnd::Failed{std::string(texts::kServerSilent)}};
      }
    } else if (std::holds_alternative<StopItem>(input)) {
      // A viewer that was accepted is told Bye; one still waiting for approval has no session to
      // leave yet, so its request is declined instead.
      if (viewer_) {
        if (viewer_->approved) {
          send(bye_with_reason(viewer_->session, texts::kStoppedSharingBye));
        } else {
          send(proto::Signal::Decline{viewer_->session, std::nullopt});
        }
      }
      final_end_ = HostSessionEnd{HostSessionEnd::StoppedHere{}};
    } else if (std::holds_alternative<DisconnectItem>(input)) {
      // Without a viewer there is nothing to disconnect and the request is dropped, so it cannot
      // hit a viewer who comes later.
      if (viewer_) {
        send(bye_with_reason(viewer_->session, texts::kDisconnectedBye));
        end_text_ = std::string(texts::kDisconnected);
      }
    } else if (auto* gone = std::get_if<ScreenGoneItem>(&input)) {
      co_await handle_screen_gone(gone->why);
    } else if (auto* approval = std::get_if<ApprovalResult>(&input)) {
      handle_approval(*approval);
    } else if (auto* capture = std::get_if<CaptureResult>(&input)) {
      co_await handle_capture(std::move(*capture));
    } else if (auto* event = std::get_if<PeerEvent>(&input)) {
      handle_peer_event(std::move(*event));
    }
  }

  base::Task<void> handle_inbound(InboundItem item) {
    // Any item counts as a sign of life, including frames whose content is not used.
    last_heard_ = Clock::now();
    if (auto* text = std::get_if<inbound::Text>(&item)) {
      auto signal = proto::Signal::from_json(text->text);
      // Text that does not parse as a signal is skipped without ending the conversation.
      if (signal.ok()) co_await handle_signal(std::move(*signal));
    } else if (std::holds_alternative<inbound::Closed>(item)) {
      final_end_ = HostSessionEnd{HostSessionEnd::Failed{std::string(texts::kLostConnection)}};
    } else if (auto* failed = std::get_if<inbound::Failed>(&item)) {
      final_end_ = HostSessionEnd{HostSessionEnd::Failed{"Connection to the server failed: " + failed->text}};
    }
  }

  base::Task<void> handle_signal(proto::Signal signal) {
    using S = proto::Signal;
    if (auto* welcome = signal.get<S::Welcome>()) {
      // A welcome with a code means the support flow and the code is passed on for display; one
      // without a code only says that the host is online. A missing expiry is reported as 0.
      if (welcome->code) {
        TVX_DEBUG(kSupportLog, "support code code={}", *welcome->code);
        report(HostEvent::Code{*welcome->code, welcome->expires_at.value_or(0)});
      } else {
        report(HostEvent::Online{});
      }
    } else if (auto* host_name = signal.get<S::HostName>()) {
      // Reported only on a real change. The new name also goes to peers created from now on, since
      // name_ is read when their arguments are built.
      if (host_name->name != name_) {
        name_ = host_name->name;
        report(HostEvent::HostName{name_});
      }
    } else if (auto* request = signal.get<S::ConnectRequest>()) {
      handle_connect_request(std::move(*request));
    } else if (auto* offer = signal.get<S::Offer>()) {
      handle_offer(std::move(*offer));
    } else if (auto* candidate = signal.get<S::Candidate>()) {
      ActiveViewer* viewer = viewer_for(candidate->session);
      if (!viewer) co_return;
      // Candidates can arrive before the peer exists, during approval or while the capture starts.
      // They are then held in arrival order, up to the limit, and start_viewer_session hands them
      // over.
      if (viewer->peer) {
        auto add = args_.peers.add_remote_candidate;
        auto pending = add(*viewer->peer, std::move(candidate->candidate));
        co_await std::move(pending);
      } else if (viewer->held_candidates && viewer->held_candidates->size() < kMaxHeldCandidates) {
        viewer->held_candidates->push_back(std::move(candidate->candidate));
      }
    } else if (auto* bye = signal.get<S::Bye>()) {
      if (viewer_for(bye->session)) end_text_ = reason_or_session_ended(bye->reason);
    } else if (auto* error = signal.get<S::Error>()) {
      TVX_WARN(kSupportLog, "server: {}", error->message);
      // The server's error is recognised by its exact message. Other messages are logged and
      // change nothing. An expired code ends as a viewer's end would, a removed device ends the
      // conversation in both modes.
      if (error->message == "code expired") {
        end_text_ = std::string(texts::kCodeExpired);
      } else if (error->message == "device removed") {
        final_end_ = HostSessionEnd{HostSessionEnd::Removed{}};
      }
    }
  }

  // The screen is gone for good (the person logged out, the display server
  // ended): the viewer is told why, whatever it was doing, and the
  // conversation ends; in remote-access mode the viewer's end is reported
  // first, as after every viewer.
  base::Task<void> handle_screen_gone(const std::string& why) {
    const std::string text = fmt::format("{} ({}).", texts::kScreenGone, why);
    if (viewer_) {
      send(bye_with_reason(viewer_->session, texts::kScreenGoneBye));
      // In support mode the viewer is left to run, which closes it when it sees final_end_. Here
      // it is closed early so that its end is reported after the peer is gone.
      if (remote_) {
        co_await close_viewer();
        report(HostEvent::Ended{text});
      }
    }
    final_end_ = HostSessionEnd{HostSessionEnd::Ended{text, true}};
  }

  void handle_connect_request(proto::Signal::ConnectRequest request) {
    // The busy check comes before approval is asked, so a second helper neither prompts the person
    // at the host nor disturbs the current viewer.
    if (viewer_) {
      send(proto::Signal::Decline{request.session, std::string(texts::kBusy)});
      return;
    }
    if (!remote_) report(HostEvent::ConnectRequest{request.helper});
    // The helper and session are copied here because they are moved into the viewer just below. An
    // answer that is ready at once still finds the viewer in place, since it comes through the
    // queue and is read only after this handler returns.
    base::spawn(executor_(), ask_approval(args_.approval, request.helper, request.session, inputs_));
    ActiveViewer viewer;
    viewer.session = std::move(request.session);
    viewer.helper = std::move(request.helper);
    viewer.ice_servers = std::move(request.ice_servers);
    viewer_ = std::move(viewer);
  }

  void handle_offer(proto::Signal::Offer offer) {
    ActiveViewer* viewer = viewer_for(offer.session);
    // Enforces the order of steps: no offer counts before approval, and a repeated offer is
    // ignored while a capture is starting or once a peer exists.
    if (!viewer || !viewer->approved || viewer->peer || viewer->capture_pending) return;
    if (args_.peers.has_video(offer.sdp)) {
      viewer->capture_pending = true;
      // A virtual monitor is allowed only in remote-access mode and only when the configuration
      // permits it.
      const bool allow_virtual_monitor = remote_ && args_.config->virtual_monitor;
      base::spawn(executor_(), start_capture_for_session(offer.session, offer.sdp, args_.config->capture,
                                                         allow_virtual_monitor, args_.peers, inputs_));
    } else if (remote_) {
      viewer->capture_pending = true;
      CaptureResult result{offer.session, offer.sdp, args_.peers.unstarted_capture(args_.config->capture)};
      inputs_.send(Input(std::move(result)));
    } else {
      // Support mode is only for showing the screen, so an offer without video ends the session
      // and both sides are told.
      send(bye_with_reason(offer.session, texts::kScreenOnlyBye));
      end_text_ = std::string(texts::kNoScreenAsked);
    }
  }

  void handle_approval(const ApprovalResult& result) {
    ActiveViewer* viewer = viewer_for(result.session);
    if (!viewer) return;
    // The viewer stays in place after acceptance and waits for its offer. After a refusal
    // end_text_ makes run remove it, in remote-access mode leaving room for the next one.
    if (result.allowed) {
      viewer->approved = true;
      send(proto::Signal::Accept{viewer->session});
    } else {
      send(proto::Signal::Decline{viewer->session, std::nullopt});
      end_text_ = std::string(texts::kDeclined);
    }
  }

  base::Task<void> handle_capture(CaptureResult result) {
    ActiveViewer* viewer = viewer_for(result.session);
    // If the viewer left while the capture was starting, the result is dropped here, and with it
    // this reference to the capture.
    if (!viewer || !viewer->approved) co_return;
    viewer->capture_pending = false;
    if (!result.outcome.ok()) {
      start_failed(*viewer, result.outcome.error());
      co_return;
    }
    auto started = co_await start_viewer_session(*viewer, std::move(*result.outcome), std::move(result.offer));
    if (!started.ok()) start_failed(*viewer, started.error());
  }

  // Builds the peer and answers the offer. The viewer reference stays valid across the awaits
  // because run handles no other input until this returns. Any failure returns early with
  // viewer.peer still null; the caller then tells the viewer, and run closes it, which releases
  // the capture stored here.
  base::Task<Result<void>> start_viewer_session(ActiveViewer& viewer, std::shared_ptr<ScreenCapture> capture,
                                                std::string offer) {
    viewer.capture = std::move(capture);
    const bool video = args_.peers.has_video(offer);
    // Without video the input side gets default-constructed handles in place of the configured
    // ones.
    std::optional<RecorderHandles> target = video ? args_.config->input : std::optional<RecorderHandles>(RecorderHandles());
    TVX_CO_TRY(auto input, args_.peers.spawn_input(std::move(target)));
    if (viewer.capture) {
      // The monitor's rectangle is queued before the peer is created and takes over the sender, so
      // it precedes whatever the peer sends to the input side.
      if (auto monitor = viewer.capture->current_monitor()) input.send(MonitorRect::of(*monitor));
    }
    // The peer gets its own copies of the signal and event senders. The terminal is allowed only
    // when remote-access mode and the configuration's shell setting are both on.
    HostPeerArgs peer_args{
        .input = std::move(input),
        .session_id = viewer.session,
        .ice_servers = viewer.ice_servers,
        .computer_name = name_,
        .os_name = args_.config->os,
        .clipboard_allowed = args_.config->clipboard,
        .relay_only = relay_only_from_env(),
        .pin = args_.pin,
        .signal_out = outgoing_,
        .peer_events = peer_events_,
        .capture = viewer.capture,
        .video_wanted = video,
        .terminal_allowed = remote_ && args_.config->shell,
        .terminal = args_.config->terminal,
        .offer_sdp = std::move(offer),
    };
    auto create = args_.peers.create;
    auto pending = create(std::move(peer_args));
    TVX_CO_TRY(auto peer, co_await std::move(pending));

    auto held = std::move(viewer.held_candidates);
    // Moving from the optional leaves it engaged, so the reset is what ends the holding phase. No
    // candidate is lost between this and setting viewer.peer, because new signals wait in the
    // input queue.
    viewer.held_candidates.reset();
    if (held && !held->empty()) {
      TVX_DEBUG(kSupportLog, "candidates from before the connection count={}", held->size());
      for (auto& candidate : *held) {
        auto add = args_.peers.add_remote_candidate;
        auto adding = add(*peer, std::move(candidate));
        co_await std::move(adding);
      }
    }
    viewer.peer = std::move(peer);
    // The answer is queued before the peer's candidates are released. Both use the same outgoing
    // queue, so signals that the release produces reach the viewer after the answer.
    send(proto::Signal::Answer{viewer.session, viewer.peer->answer});
    args_.peers.release_held_candidates(*viewer.peer);
    report(HostEvent::Connecting{viewer.helper});
    co_return Result<void>{};
  }

  // The viewer gets only the short reason, while the host's log and end text carry the full error.
  // Setting end_text_ leaves the closing to run.
  void start_failed(ActiveViewer& viewer, const Error& error) {
    TVX_ERROR(kSupportLog, "starting the session: {}", error.to_string());
    send(proto::Signal::Bye{viewer.session, std::string(reason_for_viewer(error))});
    end_text_ = "Could not start sharing: " + error.to_string();
  }

  void report_connected(ActiveViewer& viewer) {
    if (viewer.connected_reported) return;
    viewer.connected_reported = true;
    report(HostEvent::Connected{viewer.helper});
  }

  void handle_peer_event(PeerEvent event) {
    // Events of a closed peer may still be in the queue when the next viewer is already there;
    // comparing ids keeps them from ending or connecting the wrong session.
    if (!viewer_ || !viewer_->peer || viewer_->peer->id != event.peer) return;
    ActiveViewer& viewer = *viewer_;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PeerConnected>) {
            // With a PIN, a connected link does not mean an admitted viewer, so in remote-access
            // mode the report waits for PeerPinAccepted.
            if (!remote_) report_connected(viewer);
          } else if constexpr (std::is_same_v<E, PeerFailed>) {
            send(bye_with_reason(viewer.session, texts::kConnectionFailed));
            end_text_ = std::string(texts::kConnectionFailed);
          } else if constexpr (std::is_same_v<E, PeerClosed>) {
            end_text_ = std::string(texts::kSessionEnded);
          } else if constexpr (std::is_same_v<E, PeerPinAccepted>) {
            report_connected(viewer);
          } else if constexpr (std::is_same_v<E, PeerPinRefused>) {
            send(proto::Signal::Bye{viewer.session, e.message});
            end_text_ = "Refused " + viewer.helper.email + ": " + e.message;
          }
        },
        event.event);
  }

  base::Executor executor_() const { return executor; }

 public:
  // Must be set before run is called, because the request and offer handlers spawn their tasks on
  // it.
  base::Executor executor;

 private:
  SessionArgs args_;
  SignalSender outgoing_;
  InputSender inputs_;
  PeerEventSender peer_events_;
  base::Receiver<PeerEvent> peer_events_rx_;
  // Holds only the tasks that feed the loop for as long as it runs. Approval and capture tasks are
  // not in it; they end by themselves after sending their one result.
  std::vector<base::JoinHandle<void>> tasks_;
  std::optional<ActiveViewer> viewer_;
  std::string name_;
  bool remote_ = false;
  Clock::time_point last_heard_;
  std::optional<HostSessionEnd> final_end_;
  // Describes the end of the current viewer for one round of the loop, whereas final_end_ stays
  // set once it has a value.
  std::optional<std::string> end_text_;
};

// Turns each receive into one inbound item. A binary message does not end the loop, while a closed
// or failed connection is reported as the last item. The two are kept apart because the host shows
// a different text for each.
base::Task<void> read_signalling(base::net::WebSocket connection, base::UnboundedSender<InboundItem> to) {
  for (;;) {
    auto received = co_await connection.receive();
    if (received.ok()) {
      if (to.send(InboundItem(inbound::Text{std::move(*received)}))) co_return;
      continue;
    }
    const Error& e = received.error();
    if (e.is("protocol")) {  // a binary message: heard, nothing more
      if (to.send(InboundItem(inbound::Other{}))) co_return;
      continue;
    }
    if (e.is(base::net::kind_closed)) {
      to.send(InboundItem(inbound::Closed{}));
    } else {
      to.send(InboundItem(inbound::Failed{e.to_string()}));
    }
    co_return;
  }
}

}  // namespace

ApprovalCallback allow_every_viewer() {
  // One shared instance serves all calls; it is immutable, so handing out further references to it
  // needs no copy of the function.
  static const ApprovalCallback allow = std::make_shared<const std::function<base::Task<bool>(proto::Person)>>(
      [](proto::Person) -> base::Task<bool> { co_return true; });
  return allow;
}

bool server_went_silent(Clock::time_point last_heard, Clock::time_point now, Clock::duration limit) {
  return now - last_heard > limit;
}

base::Task<HostSessionEnd> run_conversation(base::Receiver<InboundItem> inbound, SignalSender outgoing,
                                            SessionArgs args) {
  auto inputs = base::unbounded_channel<Input>();
  auto ex = co_await base::asio::this_coro::executor;
  auto forwarder = base::spawn(ex, forward_inbound(std::move(inbound), inputs.first));
  HostSessionEnd end;
  {
    // The inner block destroys the conversation, and with it its remaining senders, before this
    // function returns, even when run ended without passing through finish.
    Conversation conversation(std::move(args), std::move(outgoing), inputs.first);
    conversation.executor = ex;
    end = co_await conversation.run(std::move(inputs.second));
  }
  // The forwarder may be waiting on an inbound queue that is still open, so it would not end by
  // itself at this point.
  forwarder.abort();
  co_return end;
}

base::Task<std::pair<HostSessionEnd, base::JoinHandle<void>>> serve_host_session(base::net::WebSocket connection,
                                                                                  SessionArgs args) {
  auto ex = co_await base::asio::this_coro::executor;
  auto out = base::unbounded_channel<proto::Signal>();
  auto in = base::unbounded_channel<InboundItem>();
  // Pings count as heard, like every other item of the read half.
  base::UnboundedSender<InboundItem> heard = in.first;
  connection.on_control_frame([heard]() mutable { heard.send(InboundItem(inbound::Other{})); });
  // The reader is never aborted (a receive in flight must not be cut off):
  // it ends when the writer's close frame is answered or the link breaks.
  base::spawn(ex, read_signalling(connection, std::move(in.first)));
  // The writer's handle is returned instead of awaited, so the caller can act on the end at once
  // and choose how long to wait for the last signals to go out.
  auto writer = base::spawn(ex, write_signalling_messages(std::move(out.second), connection));
  auto end = co_await run_conversation(std::move(in.second), std::move(out.first), std::move(args));
  co_return std::make_pair(std::move(end), std::move(writer));
}

base::Task<void> await_task_up_to_two_seconds(base::JoinHandle<void> task) {
  auto done = co_await task.join_for(std::chrono::seconds(2));
  (void)done;
}

std::string reply_text(const base::net::HttpReply& reply) {
  return proto::host_rest_error_text(reply.status, reply.body);
}

namespace {

// (In an optional: what the race returns must be default-constructible.)
base::Task<std::optional<Result<base::net::WebSocket>>> request_code_and_connect(base::net::HttpClient client,
                                                                                 HostConfig config) {
  // Trailing slashes are trimmed, as signalling_url does, so both requests go to the same base
  // path however the address was typed.
  const std::string url = std::string(base::net::trim_trailing_slashes(config.server)) + "/api/support/codes";
  proto::ClientInfo info;
  info.name = config.name;
  info.os = config.os;
  info.protocol = 1;
  std::string body = info.to_json();
  auto reply = co_await client.post(url, std::move(body));
  if (!reply.ok()) co_return Result<base::net::WebSocket>(std::move(reply).error());
  if (!reply->success()) co_return Result<base::net::WebSocket>(Error("the server refused a code: " + reply_text(*reply)));
  auto code = base::net::decoded(proto::NewSupportCode::from_json(reply->body));
  if (!code.ok()) co_return Result<base::net::WebSocket>(std::move(code).error());
  // The ticket from the reply, not the code that is shown to people, is the credential for the
  // signalling connection.
  co_return co_await connect_host_signalling(config.server, code->ticket);
}

}  // namespace

namespace {

base::Task<Result<void>> support_code_flow(HostConfig config, ApprovalCallback approval, HostEventSender events,
                                           base::CancellationToken stop) {
  // User agent "tolvexan/0.1.0", 20 s for the whole request.
  base::net::HttpClientOptions http;
  TVX_CO_TRY(auto client, base::net::HttpClient::create(http));
  auto screen = ScreenPresence::follow(config.capture);
  // The configuration is passed by copy, because it is moved into the session arguments after the
  // race.
  auto opening = request_code_and_connect(client, config);
  auto stopped = stop.cancelled();
  auto raced = co_await base::select(std::move(stopped), std::move(opening));
  // Index 0 is the stop, index 1 the connection. Stopping before a connection exists counts as a
  // normal end: it is reported like one and the result is a success.
  if (raced.index() == 0) {
    events.send(HostEvent{HostEvent::Ended{std::string(texts::kStoppedSharing)}});
    co_return Result<void>{};
  }
  auto connection = std::move(*std::get<1>(std::move(raced)));
  if (!connection.ok()) co_return std::move(connection).error();

  SessionArgs args;
  args.screen = screen;
  args.config = std::make_shared<const HostConfig>(std::move(config));
  args.approval = std::move(approval);
  args.events = events;
  args.stop = stop;
  auto served = co_await serve_host_session(std::move(*connection), std::move(args));
  std::string text;
  // Ends that carry a text are shown with it. A stop on this side has its own text, and the rest,
  // such as Removed, are shown as ended by the server.
  std::visit(
      [&](const auto& end) {
        using E = std::decay_t<decltype(end)>;
        if constexpr (std::is_same_v<E, HostSessionEnd::Ended> || std::is_same_v<E, HostSessionEnd::Failed>) {
          text = end.text;
        } else if constexpr (std::is_same_v<E, HostSessionEnd::StoppedHere>) {
          text = std::string(texts::kStoppedSharing);
        } else {
          text = std::string(texts::kServerEnded);
        }
      },
      served.first.value);
  events.send(HostEvent{HostEvent::Ended{std::move(text)}});
  // The end has already been reported, so a slow or dead link delays only the return of this flow,
  // and by no more than the two seconds.
  co_await await_task_up_to_two_seconds(std::move(served.second));
  co_return Result<void>{};
}

}  // namespace

base::Task<Result<void>> run_support_code_flow(HostConfig config, ApprovalCallback approval, HostEventSender events,
                                               base::CancellationToken stop) {
  // This is a plain function and not a coroutine, so the preparation is called as soon as the flow
  // is requested, before the returned task is awaited.
  rtc::prepare_stack();  // while the code is fetched and the helper comes
  return support_code_flow(std::move(config), std::move(approval), std::move(events), std::move(stop));
}

}  // namespace tolvexan::host
