// Remote access: the loop that keeps this computer's signalling link open
// and serves one viewer after another, and the host's REST helpers of the
// account and link flows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/net/http.hpp"
#include "base/net/websocket.hpp"
#include "base/runtime.hpp"
#include "host/support.hpp"
#include "proto/rest.hpp"

namespace tolvexan::host {

inline constexpr std::string_view kRemovedKind = "removed";
inline constexpr std::string_view kRemovedText =
    "this computer was removed from its account; run `tolvexan remote enable` to add it again";
// The error with which remote access ends when the server no longer knows
// this computer; recognise it with is_removed.
Error removed_error();
bool is_removed(const Error& e);

// The wait before the next connection attempt: 1 s, doubled after every
// wait up to 60 s, back to 1 s after a connection.
class Backoff {
 public:
  std::chrono::seconds delay() const { return delay_; }
  // The delay to wait now; the next one is doubled.
  std::chrono::seconds next();
  // The same, the delay to wait now being at most `at_most`.
  std::chrono::seconds next(std::chrono::seconds at_most);
  void reset() { delay_ = std::chrono::seconds(1); }

 private:
  std::chrono::seconds delay_{1};
};

// While another copy of this computer holds it (the server refuses the
// upgrade with 409), a copy tries again at least this often, so that it is
// back soon after the other one ends.
inline constexpr std::chrono::seconds kHeldRetry{5};

struct RemoteHostSettings {
  HostConfig config;
  std::string device_id;
  std::string device_token;
  std::string pin_key;
};

// Runs until `stop` (success) or until the server shows that it no longer
// knows this computer (removed_error()).
base::Task<Result<void>> run_remote_access_loop(RemoteHostSettings settings, HostEventSender events,
                                                base::CancellationToken stop,
                                                std::shared_ptr<DisconnectReceiver> disconnect);

// "the server said: {}" with the reply's "error" text, or its status and reason.
Error api_error_text(const base::net::HttpReply& reply);

// Polls the link at the server's interval until it is decided; "cancelled"
// when the token fires during a wait.
base::Task<Result<proto::LinkStatus>> poll_link_status(std::string server, proto::LinkStarted started,
                                                       base::CancellationToken cancel);

}  // namespace tolvexan::host
