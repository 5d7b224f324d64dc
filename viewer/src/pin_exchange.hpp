// The viewer's PIN exchange as a state of its own: when to prompt, what a
// typed PIN sends, how the host's reply is answered, and what the host's
// result means. The session performs the sends and emits the prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/control.hpp"
#include "viewer/pin.hpp"

namespace tolvexan::viewer {

class ViewerPinExchange {
 public:
  explicit ViewerPinExchange(std::string computer_id) : computer_id_(std::move(computer_id)) {}

  // The host asks for the PIN: true the first time only (prompt then).
  bool on_pin_required();

  struct Prompt { std::string error; };  // ask again, with this text
  struct Send { proto::Control message; };
  struct Nothing {};
  using Step = std::variant<Nothing, Prompt, Send>;

  // A typed PIN, with the viewer's offer and the host's answer as they stand.
  Step on_typed(std::string_view pin, const std::optional<std::string>& local_sdp,
                const std::optional<std::string>& remote_sdp);
  // The host's reply to the attempt started last: the confirm to send, or
  // nothing when no attempt is pending.
  std::optional<proto::Control> on_reply(const proto::Control::PinReply& reply);

  struct Passed {};
  struct End { std::string reason; };
  using Verdict = std::variant<Passed, End, Prompt>;
  Verdict on_result(const proto::Control::PinResult& result) const;

  bool host_verified() const { return host_verified_; }

 private:
  std::string computer_id_;
  std::optional<PendingPin> pending_;
  bool host_verified_ = false;
  bool prompt_shown_ = false;
};

}  // namespace tolvexan::viewer
