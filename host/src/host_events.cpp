/*
 * Supplies the text for an end without a reason and packs a session and reason into an owning Bye.
 */
#include "host/host_events.hpp"

namespace tolvexan::host {

std::string reason_or_session_ended(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string(texts::kSessionEnded);
}

proto::Signal bye_with_reason(std::string_view session, std::string_view reason) {
  return proto::Signal::Bye{std::string(session), std::string(reason)};
}

}  // namespace tolvexan::host
