// The service behind the REST API and the signalling sockets: support codes,
// links approved in a browser, the accounts' computers, and the relay that
// pairs a viewer's session with a host. It owns no sockets and reads no
// clock: the transport passes `now` (seconds since 1970) into every call
// and calls `tick` once a second. It is used from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "server/signal_codec.hpp"
#include "server/store.hpp"

namespace tolvexan::server {

struct ServiceOptions {
  std::filesystem::path state_file;  // empty: nothing is kept across restarts
  std::string public_url;            // base of the approval page's address
  std::vector<IceServerConfig> ice_servers;
  std::int64_t support_code_lifetime = 300;  // "It works once, for 5 minutes."
  std::int64_t link_lifetime = 600;
  std::uint32_t poll_interval = 2;
  std::int64_t session_open_time = 60;  // a joined session must open /ws/view within this
  // A support code counts against its address until its host opens /ws/host,
  // for this long at most; it can still be joined if its host comes later.
  std::int64_t code_host_time = 30;
  // A computer's connection that holds it after a takeover, asked whether
  // it is still there, must answer within this, or no longer holds it. A
  // few seconds: a live host busy with a viewer's start answers late.
  std::int64_t holder_answer_time = 5;
  unsigned tries_per_window = 20;       // failed joins and connects per address
  std::int64_t tries_window = 600;
  // Codes and links waiting at once, from everyone: a bound on the memory
  // that callers who need no account can take.
  std::size_t max_live_codes = 10000;
  std::size_t max_live_links = 10000;
  // And from one address (an IPv6 /64), for each of support codes,
  // computer links and app sign-ins, well below those: a few addresses
  // cannot take them all.
  std::size_t max_waiting_per_address = 100;
};

// A refused call: the HTTP status and the text of its ApiError body.
struct ApiFailure {
  unsigned status = 500;
  std::string message;
};

template <typename T>
using ApiResult = std::variant<T, ApiFailure>;

struct Done {};

struct NewCode {
  std::string code;
  std::string ticket;
  std::int64_t expires_at = 0;
};

struct Joined {
  std::string session;
  std::vector<IceServerConfig> ice_servers;
};

enum class LinkKind { device, app };

struct LinkInfo {
  std::string code;
  std::string poll;
  std::string url;
  std::int64_t expires_at = 0;
  std::uint32_t interval = 0;
};

enum class LinkState { pending, approved, signed_in, denied, expired };

struct LinkOutcome {
  LinkState state = LinkState::pending;
  std::string device;  // approved
  std::string token;   // approved, signed_in
  Account person;      // approved (owner), signed_in (user)
};

// What the approval page shows about a link code.
struct LinkPage {
  LinkKind kind = LinkKind::device;
  std::string code;
  std::string name;  // the computer or app that asks
  std::string os;
};

struct DeviceView {
  DeviceRecord record;
  bool online = false;
};

// One open signalling socket as the service sees it.
class SignalPeer {
 public:
  virtual ~SignalPeer() = default;
  // Queues one text frame.
  virtual void send(std::string text) = 0;
  // Sends what is queued, then closes with this reason.
  virtual void close(std::string reason) = 0;
  // Sends a ping after what is queued; the answer comes as host_heard.
  virtual void ping() = 0;
};

using ConnId = std::uint64_t;

// Who opens /ws/host: a support code's host or a linked computer.
struct HostGrant {
  std::string code;    // support code, or empty
  std::string device;  // device id, or empty
};

enum class ViewerGrant { allowed, unknown_session, refused };

class Service {
 public:
  Service(ServiceOptions options, std::unique_ptr<SignalCodec> codec);

  // Reads the state file (a missing one is an empty state).
  Result<void> load();

  const ServiceOptions& options() const { return options_; }
  void set_public_url(std::string url) { options_.public_url = std::move(url); }
  const SignalCodec& codec() const { return *codec_; }

  // REST. `bearer` is the credential of the Authorization header, if any;
  // `address` the caller's IP address (for the limit on tries).
  // Whether a new code or link of `address` would pass the bounds on live
  // ones, in all and of that address: the refusal when it would not.
  std::optional<ApiFailure> no_room_for_code(const std::string& address = {}) const;
  std::optional<ApiFailure> no_room_for_link(LinkKind kind = LinkKind::device, const std::string& address = {}) const;
  NewCode new_support_code(const std::string& name, const std::string& os, std::int64_t now,
                           const std::string& address = {});
  ApiResult<Joined> join(const std::optional<std::string>& bearer, const std::string& code,
                         const std::string& address, std::int64_t now);
  ApiResult<Joined> connect(const std::optional<std::string>& bearer, const std::string& device_id,
                            const std::string& address, std::int64_t now);
  LinkInfo start_link(LinkKind kind, const std::string& name, const std::string& os, std::int64_t now,
                      const std::string& address = {});
  ApiResult<LinkOutcome> poll_link(const std::string& poll, std::int64_t now);
  ApiResult<std::vector<DeviceView>> list_devices(const std::optional<std::string>& bearer) const;
  ApiResult<std::string> rename_device(const std::optional<std::string>& bearer, const std::string& name,
                                       std::int64_t now);
  ApiResult<Done> remove_device(const std::optional<std::string>& bearer, std::int64_t now);
  ApiResult<Done> sign_out_app(const std::optional<std::string>& bearer);

  // The approval page.
  std::optional<LinkPage> find_link(const std::string& code, std::int64_t now) const;
  ApiResult<LinkKind> decide_link(const std::string& code, const std::string& email, const std::string& name,
                                  bool approve, std::int64_t now);

  // Signalling. Authorisation runs before the upgrade; attaching after it.
  ApiResult<HostGrant> authorize_host(const std::optional<std::string>& bearer, std::int64_t now) const;
  // A computer refused because the connection that took it over holds it:
  // that connection is asked (a ping) whether it is still there, unless a
  // question to it is open already. Answers the connection asked, or 0 when
  // there is nobody to ask. Unanswered for `holder_answer_time`, it no
  // longer holds the computer, and the next upgrade of it takes it over.
  ConnId ask_holder(const std::optional<std::string>& bearer, std::int64_t now);
  // Whether a question to this connection waits for its answer.
  bool holder_asked(ConnId conn) const;
  ConnId attach_host(const HostGrant& grant, std::shared_ptr<SignalPeer> peer, std::int64_t now);
  // Anything from a host's socket, a ping or a pong included (its frames
  // count by themselves).
  void host_heard(ConnId conn, std::int64_t now);
  void host_frame(ConnId conn, std::string_view text, std::int64_t now);
  void host_closed(ConnId conn, std::int64_t now);

  ViewerGrant authorize_viewer(const std::optional<std::string>& bearer, const std::string& session) const;
  // Sends "error" "unknown session" and closes when the session is gone.
  ConnId attach_viewer(const std::string& session, std::shared_ptr<SignalPeer> peer, std::int64_t now);
  void viewer_frame(ConnId conn, std::string_view text, std::int64_t now);
  void viewer_closed(ConnId conn, std::int64_t now);

  // Expires codes, links and sessions that were never opened.
  void tick(std::int64_t now);

  // For tests and the load report.
  std::size_t live_sessions() const { return sessions_.size(); }
  std::size_t host_connections() const { return hosts_.size(); }
  std::size_t live_codes() const { return codes_.size(); }
  std::size_t live_links() const { return links_.size(); }
  const StoreData& data() const { return data_; }

 private:
  struct SupportCode {
    std::string code;
    std::string ticket_hash;
    std::string name;
    std::string os;
    std::int64_t expires_at = 0;
    bool consumed = false;
    ConnId host = 0;
    std::string owner;  // the key of the address that asked for it
    std::int64_t created_at = 0;
    bool counted = true;  // counted against its owner
  };
  struct Link {
    LinkKind kind = LinkKind::device;
    std::string code;
    std::string poll;
    std::string name;
    std::string os;
    std::int64_t expires_at = 0;
    LinkOutcome outcome;
    std::string owner;
    bool waiting = true;  // counted against its owner until its time is up
  };
  enum class SessionState { waiting_viewer, asking, accepted, ended };
  struct Session {
    std::string id;
    ConnId host = 0;
    std::string helper;  // account e-mail
    ConnId viewer = 0;
    SessionState state = SessionState::waiting_viewer;
    std::int64_t created_at = 0;
  };
  struct HostConn {
    std::shared_ptr<SignalPeer> peer;
    HostGrant grant;
    std::set<std::string> sessions;
    bool took_over = false;  // it replaced an open connection of its computer
    std::int64_t asked_at = 0;  // when it was asked whether it is still there; 0: not since it was heard
  };
  struct ViewerConn {
    std::shared_ptr<SignalPeer> peer;
    std::string session;
  };

  const Account* account_of_app(const std::optional<std::string>& bearer) const;
  const DeviceRecord* device_of_token(const std::optional<std::string>& bearer) const;
  bool too_many_tries(const std::string& address, std::int64_t now);
  void count_failure(const std::string& address, std::int64_t now);
  Result<void> commit(StoreData next);
  std::string host_display_name(const HostConn& host) const;
  std::string host_os(const HostConn& host) const;
  Joined open_session(ConnId host, const std::string& helper, std::int64_t now);
  // Ends a session: tells the side that did not end it, then forgets it
  // once both sockets are gone.
  void end_session(const std::string& id, ConnId notify, std::optional<std::string> bye_reason);
  void forget_session(const std::string& id);
  // The computer's open connection took it over from another one, and has
  // not left a question about whether it is still there unanswered.
  bool held_after_takeover(const std::string& device_id, std::int64_t now) const;
  void detach_host_of_device(const std::string& device_id, const std::string& error_message);
  void send_to(ConnId conn, std::string text);
  // What an address has waiting, by kind ('c' codes, 'd' computer links,
  // 'a' app sign-ins): counted as they come and go.
  static std::string owner_key(char kind, const std::string& owner) { return kind + owner; }
  std::size_t waiting_of(char kind, const std::string& owner) const;
  void count_waiting(char kind, const std::string& owner, int change);
  void stop_counting(SupportCode& code);
  std::map<std::string, SupportCode>::iterator forget_code(std::map<std::string, SupportCode>::iterator it);
  void stop_waiting(Link& link);
  std::map<std::string, Link>::iterator forget_link(std::map<std::string, Link>::iterator it);

  ServiceOptions options_;
  std::unique_ptr<SignalCodec> codec_;
  StoreData data_;
  std::map<std::string, std::string> device_by_token_;  // token hash -> device id

  std::map<std::string, SupportCode> codes_;            // by code
  std::map<std::string, std::string> code_by_ticket_;   // ticket hash -> code
  std::map<std::string, Link> links_;                   // by poll handle
  std::map<std::string, std::string> link_by_code_;     // code -> poll handle
  std::map<std::string, Session> sessions_;
  std::map<ConnId, HostConn> hosts_;
  std::map<ConnId, ViewerConn> viewers_;
  std::map<std::string, ConnId> host_of_device_;
  std::map<std::string, std::deque<std::int64_t>> failures_;  // address -> times
  std::map<std::string, std::size_t> waiting_by_owner_;       // owner_key -> codes or links
  ConnId next_conn_ = 1;
};

}  // namespace tolvexan::server
