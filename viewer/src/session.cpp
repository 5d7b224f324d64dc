/*
 * Runs one session as a single loop over an inbox. Helper coroutines post socket messages, caller
 * commands and ticks there, and the peer and the clipboard post to it too; each item is handled to
 * its end before the next is taken, so the session's flags need no lock. An Accepted signal
 * creates the peer, the answer completes it, and the session is live once the peer is connected,
 * the control channel is open and the PIN step is passed. A handler ends the session by setting
 * end_reason_ or by returning an error. Both ways out send the queued signals before the helpers
 * are stopped.
 */
#include "viewer/session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/net/url.hpp"
#include "base/net/websocket.hpp"
#include "proto/codes.hpp"
#include "proto/rest.hpp"
#include "proto/signal.hpp"
#include "session/clipboard.hpp"
#include "tolvexan/rtc/peer_connection.hpp"
#include "viewer/api.hpp"
#include "viewer/peer.hpp"
#include "viewer/peer_message.hpp"
#include "viewer/pin.hpp"
#include "viewer/pin_exchange.hpp"
#include "viewer/session_timing.hpp"

namespace tolvexan::viewer {

namespace {

constexpr const char* kSessionLog = "tolvexan_viewer::session";

namespace net = base::net;
using proto::Signal;
using Clock = SessionClock;

constexpr std::string_view kYouEnded = "You ended the session.";
constexpr std::string_view kSessionEnded = "The session ended.";
constexpr const char* kClipboardLog = "tolvexan_viewer::clipboard";

// Said once a process: a viewer that reconnects finds the clipboard as
// missing as before.
void clipboard_unavailable(const Error& error) {
  static std::atomic<bool> said{false};
  // exchange sets the flag and returns its old value in one step, so when two sessions get here at
  // once only one of them logs.
  if (said.exchange(true)) return;
  TVX_WARN(kClipboardLog, "clipboard: no text is exchanged with the other computer: {}", error.to_string());
}

base::Task<Result<proto::JoinResponse>> join(const ViewerSessionArgs& args) {
  // Named arguments: GCC 12 destroys temporaries made inside co_await twice.
  std::string server = args.server;
  std::string token = args.token;
  if (const auto* code = std::get_if<CodeTarget>(&args.target)) {
    std::string digits = proto::digits_only(code->code);
    co_return co_await join_support_code(std::move(server), std::move(token), std::move(digits));
  }
  std::string id = std::get<ComputerTarget>(args.target).id;
  co_return co_await connect_to_computer(std::move(server), std::move(token), std::move(id));
}

// Ends when the channel is closed and empty, or when a send fails; either way it closes the
// socket. flush_signals relies on this: it closes the channel and waits for this task.
base::Task<void> signal_writer(base::Receiver<Signal> signals, net::WebSocket socket) {
  while (auto signal = co_await signals.recv()) {
    auto sent = co_await socket.send(signal->to_json());
    if (!sent.ok()) break;
  }
  auto closed = co_await socket.close();
  (void)closed;
}

// Signalling messages the session has not handled yet, at most: past it the
// reader stops reading, and what the other side sends waits in the socket.
constexpr std::size_t kSignalsAhead = 32;

// `credits` holds one entry for each message handed on and not yet handled.
base::Task<void> signal_reader(net::WebSocket socket, base::UnboundedSender<SessionInput> inbox,
                               base::BoundedSender<base::Unit> credits) {
  while (true) {
    // The credit is taken before the read, so it also covers the message being waited for. With 32
    // messages unhandled the next send waits here, and the socket is not read until the loop takes
    // a credit back. A failed send means the session has dropped its end.
    if (!co_await credits.send(base::Unit{})) co_return;
    auto text = co_await socket.receive();
    // The end of the socket goes through the inbox like a message, so the session handles the
    // texts queued before it first.
    if (!text.ok()) {
      (void)inbox.send(session_input::SignalEnded{});
      co_return;
    }
    // send gives a value back only when the item was not delivered, so a true result means the
    // inbox is gone and the task can stop.
    if (inbox.send(session_input::SignalText{std::move(text).value()})) co_return;
  }
}

// CommandsClosed is posted after the last command, so an End still in the queue is handled before
// the closing of the channel is.
base::Task<void> forward_commands(base::Receiver<ViewerCommand> commands, base::UnboundedSender<SessionInput> inbox) {
  while (auto command = co_await commands.recv()) {
    if (inbox.send(session_input::Command{std::move(*command)})) co_return;
  }
  (void)inbox.send(session_input::CommandsClosed{});
}

base::Task<void> tick(base::UnboundedSender<SessionInput> inbox) {
  auto next = Clock::now();
  while (true) {
    co_await base::sleep_until(next);
    // Counted from the planned time and not from now, so a late wake-up does not shift the ticks
    // after it. The first tick comes at once, as next starts at the present time.
    next += kSessionTick;
    if (inbox.send(session_input::Tick{Clock::now()})) co_return;
  }
}

class Session {
 public:
  // Keeps a reference to args, which must outlive the session. Only a computer target gets an id
  // and a PIN exchange; the missing id is how is_code tells a support code session.
  explicit Session(ViewerSessionArgs& args) : args_(args), timers_(Clock::now()) {
    if (const auto* computer = std::get_if<ComputerTarget>(&args.target)) {
      computer_id_ = computer->id;
      peer_label_ = computer->name;
      pin_.emplace(computer->id);
    } else {
      peer_label_ = "the other computer";
    }
    // A copy, because resizes change it before the terminal opens, while args_.options.shell_size
    // goes on saying whether a terminal was asked for.
    shell_size_ = args.options.shell_size;
  }

  // The one place where errors are cleaned up: run_inner may return one from any step, and
  // end_on_error then tells the host and stops the tasks before the caller sees the result.
  base::Task<Result<std::string>> run() {
    auto result = co_await run_inner();
    if (!result.ok()) co_await end_on_error(result.error());
    co_return result;
  }

 private:
  // Calls the sink directly from the loop, so events keep the order of the handlers, and a sink
  // that blocks would hold up the whole session.
  void emit(ViewerEvent event) { (*args_.sink)(std::move(event)); }
  bool is_code() const { return !computer_id_.has_value(); }

  base::Task<Result<std::string>> run_inner() {
    if (const auto* code = std::get_if<CodeTarget>(&args_.target)) {
      emit(event::Waiting{"Checking the code…"});
      // Checked before the server is asked: a code with 11 digits ends here without a request.
      if (proto::digits_only(code->code).size() != 12) co_return Error("a code has 12 digits");
    } else {
      emit(event::Waiting{fmt::format("Connecting to {}…", peer_label_)});
    }

    TVX_CO_TRY(auto joined, co_await join(args_));
    session_id_ = std::move(joined.session);
    ice_servers_ = std::move(joined.ice_servers);

    TVX_CO_TRY(auto url, viewer_signalling_url(args_.server, session_id_));
    // Done before the connect, so a token that cannot stand in a header gives its own error and
    // not "could not reach the server".
    TVX_CO_CHECK(net::check_header_value("Bearer " + args_.token));
    // A named options value: GCC 12 destroys a defaulted argument of a
    // coroutine called inside co_await twice.
    net::WebSocketOptions socket_options;
    auto socket = co_await net::WebSocket::connect(url, args_.token, socket_options);
    if (!socket.ok()) co_return std::move(socket).error().context("could not reach the server");

    executor_ = co_await base::asio::this_coro::executor;
    auto [signal_tx, signal_rx] = base::unbounded_channel<Signal>();
    // The session keeps a sender of its own for the bye; the peer is later given a copy. An empty
    // signals_ means that nothing can be sent, either not yet or no longer.
    signals_.emplace(std::move(signal_tx));
    writer_ = base::spawn(executor_, signal_writer(std::move(signal_rx), *socket));
    if (is_code()) emit(event::Waiting{"Waiting for the other person to allow the connection…"});

    auto [inbox_tx, inbox] = base::unbounded_channel<SessionInput>();
    inbox_tx_.emplace(inbox_tx);
    auto [credits_tx, credits_rx] = base::bounded_channel<base::Unit>(kSignalsAhead);
    signals_ahead_ = std::move(credits_rx);
    reader_ = base::spawn(executor_, signal_reader(*socket, inbox_tx, std::move(credits_tx)));
    // Moves the command channel out of args_, so a session can be run only once.
    forwarder_ = base::spawn(executor_, forward_commands(std::move(args_.commands), inbox_tx));
    ticker_ = base::spawn(executor_, tick(inbox_tx));
    // Replaces the timers made in the constructor, so that they start now and not before the join
    // and the connect.
    timers_ = SessionTimers(Clock::now());

    // The reason is tested after each item, so whatever is still in the inbox when it is set is
    // left unhandled.
    while (!end_reason_) {
      auto input = co_await inbox.recv();
      if (!input) break;  // cannot happen: the session holds a sender
      Result<void> handled;
      if (auto* peer_message = std::get_if<PeerMessage>(&*input)) {
        // Messages posted while the peer is being created wait in the inbox, since the loop is
        // suspended in on_signal then; peer_ is set by the time they are handled.
        if (!peer_) continue;
        handled = co_await on_peer_message(std::move(*peer_message));
        // The flags that after_item_checks reads to go live or open the terminal are set only by
        // peer messages, so the checks are not needed after other items.
        if (handled.ok() && !end_reason_) co_await after_item_checks();
      } else {
        const bool signal = std::holds_alternative<session_input::SignalText>(*input);
        auto dispatch = [this](auto& item) { return on_input(std::move(item)); };
        auto step = std::visit(dispatch, *input);
        handled = co_await std::move(step);
        // Gives one credit back, only once the message has been handled, which lets signal_reader
        // read one more.
        if (signal) (void)signals_ahead_.try_recv();
      }
      if (!handled.ok()) co_return std::move(handled).error();
    }
    co_return co_await end_with_reason();
  }

  // ---- sources ------------------------------------------------------------

  base::Task<Result<void>> on_input(session_input::SignalText item) {
    auto signal = Signal::from_json(item.text);
    // Text that does not parse as a signal is skipped, and the session goes on.
    if (!signal.ok()) co_return Result<void>{};
    co_return co_await on_signal(std::move(signal).value());
  }

  base::Task<Result<void>> on_input(session_input::SignalEnded) {
    if (!signalling_open_) co_return Result<void>{};
    signalling_open_ = false;
    // Before the session is live the signalling is still needed to set up the connection, so
    // losing it ends the session. Afterwards picture and control go through the peer and the loss
    // is only logged; signalling_open_ then keeps end_on_error from queueing a bye.
    if (!live_) {
      end_reason_ = "Lost the connection to the server.";
    } else {
      TVX_WARN(kSessionLog, "signaling closed during the session");
    }
    co_return Result<void>{};
  }

  // Needed so that std::visit has an overload for each alternative of the inbox item.
  base::Task<Result<void>> on_input(PeerMessage) { co_return Result<void>{}; }  // handled in the loop

  base::Task<Result<void>> on_input(session_input::LocalClipboard item) {
    if (peer_ && live_) {
      proto::Control message = proto::Control::Clipboard{std::move(item.text)};
      co_await send_control_message(*peer_, std::move(message));
    }
    co_return Result<void>{};
  }

  base::Task<Result<void>> on_input(session_input::Command item) {
    co_return co_await on_command(std::move(item.command));
  }

  base::Task<Result<void>> on_input(session_input::CommandsClosed) {
    end_reason_ = std::string(kYouEnded);
    co_return Result<void>{};
  }

  base::Task<Result<void>> on_input(session_input::Tick) {
    // Takes the time of handling, not the one stored in the tick, which may have waited in the
    // inbox behind other items.
    co_await on_tick(Clock::now());
    co_return Result<void>{};
  }

  // ---- signalling ---------------------------------------------------------

  base::Task<Result<void>> on_signal(Signal signal) {
    if (auto* accepted = signal.get<Signal::Accepted>()) {
      // A repeated Accepted is ignored; it would otherwise replace the peer in use.
      if (peer_) co_return Result<void>{};
      // An empty name keeps the label chosen in the constructor, so the texts shown to the user
      // always have something to call the host.
      if (!accepted->host.name.empty()) peer_label_ = accepted->host.name;
      emit(event::Connecting{peer_label_});
      ViewerPeerArgs peer_args{session_id_, ice_servers_,           args_.options,
                               *signals_,   PeerMessageSender(*inbox_tx_), args_.slot};
      TVX_CO_TRY(peer_, co_await create_viewer_peer(std::move(peer_args)));
    } else if (auto* declined = signal.get<Signal::Declined>()) {
      end_reason_ = declined->reason ? fmt::format("The connection was refused: {}", *declined->reason)
                                     : std::string("The other person refused the connection.");
    } else if (auto* answer = signal.get<Signal::Answer>()) {
      if (!peer_) co_return Result<void>{};
      // The answer has to be applied before any remote candidate is added, which is why the early
      // ones are held until here.
      TVX_CO_CHECK(co_await apply_answer(*peer_, std::move(answer->sdp)));
      auto early = std::move(early_remote_candidates_);
      // Moving from an optional leaves it holding an empty vector, so the reset is needed: only
      // with no value do later candidates go straight to the peer.
      early_remote_candidates_.reset();
      if (early && !early->empty()) {
        TVX_DEBUG(kSessionLog, "candidates from before the answer count={}", early->size());
        for (auto& candidate : *early) co_await add_remote_candidate(*peer_, std::move(candidate));
      }
    } else if (auto* candidate = signal.get<Signal::Candidate>()) {
      if (!candidate->candidate) co_return Result<void>{};
      if (early_remote_candidates_) {
        // Candidates past the limit are dropped, so a host that sends them without ever answering
        // cannot make the list grow.
        if (early_remote_candidates_->size() < kMaxEarlyCandidates) {
          early_remote_candidates_->push_back(std::move(*candidate->candidate));
        }
      } else if (peer_) {
        co_await add_remote_candidate(*peer_, std::move(*candidate->candidate));
      }
    } else if (auto* bye = signal.get<Signal::Bye>()) {
      end_reason_ = reason_or_session_ended(bye->reason);
      host_ended_ = true;
    } else if (auto* error = signal.get<Signal::Error>()) {
      TVX_WARN(kSessionLog, "server: {}", error->message);
      // Matches the server's exact wording; other server errors are logged and the session
      // continues.
      if (error->message == "unknown session") end_reason_ = "This session has ended.";
    }
    co_return Result<void>{};
  }

  // A bye with a reason when the session failed here: the person at the
  // other computer sees why it ended too.
  void send_bye(std::optional<std::string> reason = std::nullopt) {
    // Only queues the bye; flush_signals gets it sent. Does nothing before the socket is open or
    // after the flush, when signals_ is empty.
    if (signals_) (void)signals_->send(Signal::Bye{session_id_, std::move(reason)});
  }

  // ---- the peer's messages ------------------------------------------------

  base::Task<Result<void>> on_peer_message(PeerMessage message) {
    namespace pm = peer_message;
    const auto now = Clock::now();
    if (auto* state = std::get_if<pm::PeerState>(&message)) {
      switch (state->state) {
        case rtc::PeerConnectionState::connected:
          // Stays true through a later disconnect, so a recovered connection does not go through
          // the going-live steps again. A live session that drops and returns emits Live,
          // Interrupted, Live; one that was not live yet gets its first Live from
          // after_item_checks.
          peer_connected_ = true;
          if (interrupted_) {
            interrupted_ = false;
            if (live_) emit(event::Live{peer_label_});
          }
          break;
        case rtc::PeerConnectionState::disconnected:
          // A disconnected peer may still recover, so this only reports it; the failed state is
          // the one that ends the session.
          interrupted_ = true;
          emit(event::Interrupted{});
          break;
        case rtc::PeerConnectionState::failed:
          end_reason_ = "The connection failed. The two computers could not reach each other.";
          send_bye(end_reason_);
          break;
        default:
          break;
      }
    } else if (std::holds_alternative<pm::ControlOpen>(message)) {
      control_open_ = true;
      // A support code session has no PIN exchange, so the open control channel completes this
      // condition for it.
      if (is_code()) pin_passed_ = true;
    } else if (std::holds_alternative<pm::ControlClosed>(message)) {
      // Does not end the session here: the timers are told, and a tick ends it when they report
      // grace_over. A bye that arrives before that gives the host's own reason instead.
      timers_.channel_closed(now);
    } else if (auto* control = std::get_if<pm::Control>(&message)) {
      co_await on_host_control(std::move(control->message));
    } else if (std::holds_alternative<pm::KeyframeWanted>(message)) {
      co_await request_keyframe(now);
    } else if (std::holds_alternative<pm::ShellOpen>(message)) {
      shell_channel_open_ = true;
    } else if (auto* data = std::get_if<pm::ShellData>(&message)) {
      emit(event::ShellOutput{std::move(data->bytes), std::move(data->hold)});
    } else if (auto* shell = std::get_if<pm::ShellMessage>(&message)) {
      if (const auto* exit = shell->message.get<proto::Shell::Exit>()) {
        emit(event::ShellExit{exit->code, exit->message});
        send_bye();
        // The host's message wins over the exit code. The code is tested for being present and not
        // for its value, so a code of 0 reads "The terminal closed (exit code 0)."
        if (exit->message) {
          end_reason_ = *exit->message;
        } else if (exit->code) {
          end_reason_ = fmt::format("The terminal closed (exit code {}).", *exit->code);
        } else {
          end_reason_ = "The terminal closed.";
        }
      }
    } else if (std::holds_alternative<pm::ShellClosed>(message)) {
      // The closing counts only for a terminal this session has opened.
      if (shell_opened_) timers_.channel_closed(now);
    } else if (auto* stats = std::get_if<pm::LinkStats>(&message)) {
      timers_.link_stats(stats->bytes, stats->lost);
    } else if (auto* ready = std::get_if<pm::DecoderReady>(&message)) {
      timers_.decoder_ready(ready->name);
    }
    co_return Result<void>{};
  }

  base::Task<void> on_host_control(proto::Control message) {
    using C = proto::Control;
    if (auto* clipboard = message.get<C::Clipboard>()) {
      // Without a local clipboard the host's text is dropped and no event is emitted.
      if (clipboard_) {
        clipboard_->send(std::move(clipboard->text));
        emit(event::Clipboard{});
      }
    } else if (message.get<C::PinRequired>()) {
      if (pin_ && pin_->on_pin_required()) emit(event::PinRequired{peer_label_, std::nullopt});
    } else if (auto* reply = message.get<C::PinReply>()) {
      if (!pin_) co_return;
      // peer_ can be used without a check, as the loop drops peer messages while there is no peer.
      if (auto confirm = pin_->on_reply(*reply)) co_await send_control_message(*peer_, std::move(*confirm));
    } else if (auto* result = message.get<C::PinResult>()) {
      if (!pin_) co_return;
      auto verdict = pin_->on_result(*result);
      if (std::holds_alternative<ViewerPinExchange::Passed>(verdict)) {
        pin_passed_ = true;
      } else if (auto* end = std::get_if<ViewerPinExchange::End>(&verdict)) {
        end_reason_ = std::move(end->reason);
      } else {
        // The third outcome asks for the PIN again, now with the error to show beside the prompt.
        emit(event::PinRequired{peer_label_, std::move(std::get<ViewerPinExchange::Prompt>(verdict).error)});
      }
    } else if (auto* screen = message.get<C::Screen>()) {
      // A screen with a zero side is not reported, so the caller can divide by the width and
      // height it gets.
      if (screen->width != 0 && screen->height != 0) {
        emit(event::Screen{screen->width, screen->height, std::move(screen->name), std::move(screen->os)});
      }
    } else if (auto* displays = message.get<C::Displays>()) {
      emit(event::Displays{std::move(displays->displays), displays->current});
    } else if (auto* abilities = message.get<C::Abilities>()) {
      host_can_shell_ = abilities->shell;
    } else if (auto* quality = message.get<C::Quality>()) {
      emit(event::Quality{quality->link_kbps, quality->kbps, quality->fps});
    }
  }

  base::Task<void> after_item_checks() {
    // The three conditions can come true in any order; whichever message completes them gets here,
    // and live_ makes the block run once.
    if (!live_ && peer_connected_ && control_open_ && pin_passed_) {
      const auto now = Clock::now();
      live_ = true;
      timers_.went_live(now);
      emit(event::Live{peer_label_});
      keyframes_.forget();
      // live_ has to be set before this call, as request_keyframe does nothing in a session that
      // is not live.
      co_await request_keyframe(now);
      if (args_.options.clipboard && args_.options.video && !clipboard_ && !clipboard_started_) {
        clipboard_started_ = true;
        // The callback holds its own sender and touches nothing of the session: copied text goes
        // through the inbox and is sent by the loop. It returns false once the inbox is gone.
        auto inbox = *inbox_tx_;
        auto backend = session::open_system_clipboard();
        if (backend.ok()) {
          clipboard_ = session::spawn_clipboard_thread(
              [inbox](std::string text) mutable {
                return !inbox.send(session_input::LocalClipboard{std::move(text)}).has_value();
              },
              std::move(backend).value());
        } else {
          clipboard_unavailable(backend.error());
        }
      }
    }
    // host_can_shell_ is first tested for having a value and then for the value. Until the host
    // has sent its abilities neither branch runs, and the wait is left to on_tick. A false ends
    // the session; a true still waits for the shell channel to open.
    if (args_.options.shell_size && live_ && !shell_opened_ && host_can_shell_) {
      if (!*host_can_shell_) {
        send_bye();
        end_reason_ = fmt::format(
            "The terminal is off on {}. Turn it on there with:  tolvexan remote shell on", peer_label_);
      } else if (shell_channel_open_) {
        shell_opened_ = true;
        // shell_size_ has a value here: the constructor copies it from the options, and a resize
        // only replaces it with another size.
        proto::Shell open = proto::Shell::Open{shell_size_->cols, shell_size_->rows};
        co_await send_shell_message(*peer_, std::move(open));
        emit(event::ShellOpen{});
      }
    }
  }

  base::Task<void> request_keyframe(Clock::time_point now) {
    if (!args_.options.video || !live_ || !peer_) co_return;
    // Asked last, so a request turned away above never reaches the limiter. Going live, the
    // decoder's wishes and a stalled picture all share this one limiter.
    if (!keyframes_.allow(now)) co_return;
    TVX_DEBUG(kSessionLog, "asking for a keyframe");
    proto::Control message = proto::Control::RequestKeyframe{};
    co_await send_control_message(*peer_, std::move(message));
  }

  // ---- commands -----------------------------------------------------------

  base::Task<Result<void>> on_command(ViewerCommand command) {
    if (auto* pin = std::get_if<command::Pin>(&command)) {
      // A PIN typed before there is a peer, or in a support code session, is ignored.
      if (peer_ && pin_) co_await start_pin(pin->text);
    } else if (auto* control = std::get_if<command::Control>(&command)) {
      if (peer_ && live_) co_await send_control_message(*peer_, std::move(control->message));
    } else if (auto* input = std::get_if<command::ShellInput>(&command)) {
      if (peer_ && shell_opened_ && peer_->shell) co_await send_shell_input(*peer_, std::move(input->bytes));
    } else if (auto* resize = std::get_if<command::ShellResize>(&command)) {
      // Recorded even before the terminal opens. If it was asked for at 80 by 24 and the window
      // becomes 120 by 40 while connecting, Open carries 120 by 40.
      if (args_.options.shell_size) shell_size_ = ShellSize{resize->cols, resize->rows};
      if (peer_ && shell_opened_) {
        proto::Shell message = proto::Shell::Resize{resize->cols, resize->rows};
        co_await send_shell_message(*peer_, std::move(message));
      }
    } else if (auto* end = std::get_if<command::End>(&command)) {
      // The caller's reason goes to the host only; the session itself still returns the text of
      // kYouEnded.
      send_bye(end->reason);
      end_reason_ = std::string(kYouEnded);
    }
    co_return Result<void>{};
  }

  base::Task<void> start_pin(const std::string& pin) {
    // Needs both a peer, for the two session descriptions, and a PIN exchange; on_command checks
    // for them before the call.
    auto step = pin_->on_typed(pin, local_sdp(*peer_), remote_sdp(*peer_));
    if (auto* prompt = std::get_if<ViewerPinExchange::Prompt>(&step)) {
      emit(event::PinRequired{peer_label_, std::move(prompt->error)});
    } else if (auto* send = std::get_if<ViewerPinExchange::Send>(&step)) {
      co_await send_control_message(*peer_, std::move(send->message));
    }
  }

  // ---- the tick -----------------------------------------------------------

  base::Task<void> on_tick(Clock::time_point now) {
    // A snapshot of the session's state, so the timers decide from plain values and the actions
    // stay here.
    TickFacts facts;
    facts.has_peer = peer_ != nullptr;
    facts.live = live_;
    facts.video = args_.options.video;
    facts.terminal_wanted = args_.options.shell_size.has_value();
    facts.host_can_shell_known = host_can_shell_.has_value();
    facts.serial = args_.slot ? args_.slot->serial() : 0;
    auto outcome = timers_.tick(now, facts);
    if (outcome.grace_over) {
      end_reason_ = std::string(kSessionEnded);
      co_return;
    }
    if (outcome.terminal_too_old) {
      send_bye();
      end_reason_ = fmt::format("{} has no terminal: its tolvexan is older. Update it there.", peer_label_);
      co_return;
    }
    // Goes through the limiter too, so a picture that stays stalled for many ticks does not send a
    // request on each one.
    if (outcome.picture_stalled) co_await request_keyframe(now);
    if (outcome.stats) emit(std::move(*outcome.stats));
  }

  // ---- the end ------------------------------------------------------------

  // The helper tasks are gone when the session returns: none waits on a
  // channel that its caller may drop later.
  base::Task<void> stop_helpers() {
    clipboard_.reset();
    // All three are told to stop before the first wait, so they wind down together. Each wait is
    // limited to one second, three in all at worst. The writer is not among them, as flush_signals
    // deals with it.
    for (auto* helper : {&reader_, &forwarder_, &ticker_}) helper->abort();
    for (auto* helper : {&reader_, &forwarder_, &ticker_}) {
      if (!helper->is_finished()) (void)co_await helper->join_for(std::chrono::seconds(1));
    }
  }

  // The bye goes out, and the server has taken it, before the peer closes:
  // the close reaches the host directly and at once, the bye only through
  // the server, and a host that saw the close first would end the session
  // without the reason.
  base::Task<std::string> end_with_reason() {
    // Goes first, so that the clipboard sender is let go before the waits below.
    clipboard_.reset();
    co_await flush_signals();
    if (peer_) {
      // After the host's end (or the server's word that the host is gone)
      // nothing sent to it counts: the close does not wait for it to arrive.
      co_await close_viewer_peer(*peer_, !host_ended_);
      peer_.reset();
    }
    co_await stop_helpers();
    co_return std::move(*end_reason_);
  }

  // The host hears of the end, and why, while the signalling is still open,
  // even when the session stops on an error; the peer is dropped without
  // the close, once the bye is out.
  base::Task<void> end_on_error(const Error& error) {
    clipboard_.reset();
    if (peer_) peer_->stop_readers();
    // Queued before flush_signals, which closes the channel; a bye after it would go nowhere. With
    // the signalling already lost there is no way to deliver one.
    if (signalling_open_) send_bye("The helper's side failed: " + error.to_string());
    co_await flush_signals();
    peer_.reset();
    co_await stop_helpers();
  }

  // The writer sends what is queued (the bye), then closes the socket,
  // whose close the server answers once it has read all before it. The
  // channel is closed for the peer's senders too, which live until the
  // peer goes: left open, the writer would wait for them.
  base::Task<void> flush_signals() {
    if (!signals_) co_return;
    signals_->close();
    signals_.reset();
    // At most two seconds, then the writer is aborted, so a server that does not answer cannot
    // keep the session from ending.
    auto finished = co_await writer_.join_for(std::chrono::seconds(2));
    if (!finished) writer_.abort();
  }

  // Owned by the coroutine frame of run_viewer_session, which also holds the session.
  ViewerSessionArgs& args_;
  base::Executor executor_;
  std::optional<std::string> computer_id_;
  std::string peer_label_;
  std::string session_id_;
  std::vector<proto::IceServer> ice_servers_;
  std::optional<SignalSender> signals_;
  std::optional<base::UnboundedSender<SessionInput>> inbox_tx_;
  // The session's end of the credit channel; one entry is taken out for each signal text handled.
  base::Receiver<base::Unit> signals_ahead_;
  base::JoinHandle<void> writer_, reader_, forwarder_, ticker_;
  std::optional<session::ClipboardSender> clipboard_;
  bool clipboard_started_ = false;
  std::unique_ptr<ViewerPeer> peer_;
  // Has a value until the answer is applied, and none afterwards; the two states choose between
  // holding a candidate and adding it at once.
  std::optional<std::vector<proto::IceCandidate>> early_remote_candidates_{std::vector<proto::IceCandidate>{}};
  std::optional<ViewerPinExchange> pin_;  // a computer's session only
  bool pin_passed_ = false;
  bool peer_connected_ = false;
  bool control_open_ = false;
  bool live_ = false;
  bool interrupted_ = false;
  // No value until the host has sent its abilities, which is different from a host that says no.
  std::optional<bool> host_can_shell_;
  bool shell_channel_open_ = false;
  bool shell_opened_ = false;
  std::optional<ShellSize> shell_size_;
  SessionTimers timers_;
  OncePerSecond keyframes_;
  bool signalling_open_ = true;
  bool host_ended_ = false;  // the session ended with the host's (or the server's) bye
  // Setting it ends the loop after the current item; end_with_reason moves the text out as the
  // result.
  std::optional<std::string> end_reason_;
};

}  // namespace

// Works on bytes, not characters: "a/b" becomes "a%2Fb", and an é in UTF-8, the bytes C3 A9,
// becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: with a signed char a byte above 0x7F would be negative, and the shift below
  // would index before the start of kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> viewer_signalling_url(std::string_view server, std::string_view session_id) {
  // Trailing slashes go first, so the path added at the end does not begin with a double slash.
  std::string_view base = net::trim_trailing_slashes(server);
  std::string url;
  if (base.starts_with("https://")) {
    // 8 and 7 are the lengths of the two prefixes. The comparison is case-sensitive, so a scheme
    // in capitals is refused, as is a server without one.
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    return Error("the server URL must start with https:// or http://");
  }
  return fmt::format("{}/ws/view?session={}", url, percent_encode(session_id));
}

std::string reason_or_session_ended(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string(kSessionEnded);
}

std::string end_reason_of(const Error& error) { return error.to_string(); }

// Takes args by value, so they live in this coroutine's frame until the session, which only refers
// to them, is done.
base::Task<Result<std::string>> run_viewer_session(ViewerSessionArgs args) {
  rtc::prepare_stack();  // while the server is asked
  Session session(args);
  co_return co_await session.run();
}

base::Task<void> run_viewer_session_task(ViewerSessionArgs args) {
  // Copied before args is moved away, since the sink is still needed for the last event.
  EventSink sink = args.sink;
  // The session has stopped its helpers by the time this returns, and only its loop emits events,
  // so Ended comes after all the others.
  auto outcome = co_await run_viewer_session(std::move(args));
  std::string reason = outcome.ok() ? std::move(outcome).value() : end_reason_of(outcome.error());
  (*sink)(event::Ended{std::move(reason)});
}

}  // namespace tolvexan::viewer
