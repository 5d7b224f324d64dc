/*
 * Carries the viewer's PIN attempts from prompt to verdict. on_typed leaves a started attempt in
 * pending_, on_reply uses it up and records in host_verified_ whether the host proved the PIN, and
 * on_result weighs the host's verdict against that flag.
 */
#include "viewer/pin_exchange.hpp"

#include "tolvexan/rtc/description.hpp"

namespace tolvexan::viewer {

bool ViewerPinExchange::on_pin_required() {
  if (prompt_shown_) return false;
  prompt_shown_ = true;
  return true;
}

ViewerPinExchange::Step ViewerPinExchange::on_typed(std::string_view pin, const std::optional<std::string>& local_sdp,
                                                    const std::optional<std::string>& remote_sdp) {
  if (auto refusal = check_typed_pin(pin)) return Prompt{std::move(*refusal)};
  // Without both descriptions there are no fingerprints to bind to, so the PIN is not used and no
  // attempt starts.
  if (!local_sdp || !remote_sdp) return Nothing{};
  auto local = rtc::sdp_fingerprint(*local_sdp);
  auto remote = rtc::sdp_fingerprint(*remote_sdp);
  if (!local || !remote) return Prompt{std::string(kNoFingerprint)};
  // A new attempt: what an earlier reply proved does not carry over, so a
  // success reported for this attempt counts only once its own reply checked out.
  host_verified_ = false;
  auto [pending, message] = start_viewer_pin(computer_id_, pin, *local, *remote);
  // Replaces any attempt still waiting; a reply is checked only against the newest one.
  pending_.emplace(std::move(pending));
  return Send{proto::Control::PinStart{std::move(message)}};
}

std::optional<proto::Control> ViewerPinExchange::on_reply(const proto::Control::PinReply& reply) {
  if (!pending_) return std::nullopt;
  auto confirm = finish_viewer_pin(pending_, reply.msg, reply.confirm);
  host_verified_ = confirm.has_value();
  return proto::Control::PinConfirm{confirm ? std::move(*confirm) : random_pin_confirm()};
}

ViewerPinExchange::Verdict ViewerPinExchange::on_result(const proto::Control::PinResult& result) const {
  if (result.ok) {
    // The host's "ok" alone is not enough: without a verified confirm from on_reply the exchange
    // ends.
    if (host_verified_) return Passed{};
    return End{std::string(kCouldNotVerifyHost)};
  }
  if (result.tries_left == 0) return End{result.message.value_or("Wrong PIN.")};
  std::optional<std::string_view> text;
  // A view into `result`, used only within this call.
  if (result.message) text = *result.message;
  return Prompt{pin_retry_prompt(text, result.tries_left)};
}

}  // namespace tolvexan::viewer
