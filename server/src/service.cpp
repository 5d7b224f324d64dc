/*
 * Holds accounts, linked computers and app sign-ins in data_, and live codes, links, sessions and
 * connections in memory. A host or viewer is first authorized, then attached under a ConnId, by
 * which its frames and its closing are reported. A session moves from waiting_viewer to asking
 * when the viewer attaches, to accepted when the host agrees, and then to ended; negotiation
 * frames are relayed in the accepted state. Changes to data_ are made on a copy and go through
 * commit, so a failed save leaves the old state. tick has to be called regularly to clear what has
 * expired.
 */
#include "server/service.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "server/rate_limit.hpp"
#include "server/secrets.hpp"

namespace tolvexan::server {

namespace {

constexpr const char* kServiceLog = "tolvexan_server::service";
constexpr std::int64_t kLinkKeep = 600;  // a decided or expired link is answered this long

// Lets a code typed as abcd-efgh or ABCD EFGH match the stored ABCDEFGH. Letters are mapped by
// hand, so the locale has no say.
std::string without_dash_upper(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

ApiFailure unauthorized() { return {401, "sign in again: this credential is not valid"}; }

// A computer that connects while a connection of it is open takes the
// computer over: the older connection is told so and closed. The one that
// took over then holds it for as long as it stays open, so that the copy it
// replaced, coming back, waits instead of taking it back in turn.
constexpr const char* kReplacedText = "replaced by a newer connection";
constexpr const char* kHeldText = "this computer is online from another connection";

}  // namespace

Service::Service(ServiceOptions options, std::unique_ptr<SignalCodec> codec)
    : options_(std::move(options)), codec_(std::move(codec)) {}

// Without a state file there is nothing to read. device_by_token_ is not part of the stored data;
// it is rebuilt from the records here and in commit.
Result<void> Service::load() {
  if (options_.state_file.empty()) return {};
  TVX_CHECK(prepare_store_folder(options_.state_file));
  TVX_TRY(auto data, load_store(options_.state_file));
  data_ = std::move(data);
  device_by_token_.clear();
  for (const auto& [id, d] : data_.devices) device_by_token_[d.token_hash] = id;
  TVX_INFO(kServiceLog, "state: {} accounts, {} computers, {} app sign-ins", data_.accounts.size(),
           data_.devices.size(), data_.apps.size());
  return {};
}

// Callers copy data_, edit the copy and hand it over. Saving comes first, so on failure memory
// keeps the old state and the caller can report an error. Success replaces data_, which leaves
// pointers from account_of_app and device_of_token stale, so callers copy what they need
// beforehand.
Result<void> Service::commit(StoreData next) {
  if (!options_.state_file.empty()) {
    auto saved = save_store(options_.state_file, next);
    if (!saved.ok()) {
      TVX_ERROR(kServiceLog, "saving the state: {}", saved.error().to_string());
      return std::move(saved).error();
    }
  }
  data_ = std::move(next);
  device_by_token_.clear();
  for (const auto& [id, d] : data_.devices) device_by_token_[d.token_hash] = id;
  return {};
}

// Sign-ins are keyed by token hash, so the bearer is hashed for the lookup. Null stands for a
// missing or empty bearer, an unknown token and a sign-in whose account is gone.
const Account* Service::account_of_app(const std::optional<std::string>& bearer) const {
  if (!bearer || bearer->empty()) return nullptr;
  auto it = data_.apps.find(hash_token(*bearer));
  if (it == data_.apps.end()) return nullptr;
  auto acc = data_.accounts.find(it->second.email);
  return acc == data_.accounts.end() ? nullptr : &acc->second;
}

const DeviceRecord* Service::device_of_token(const std::optional<std::string>& bearer) const {
  if (!bearer || bearer->empty()) return nullptr;
  auto it = device_by_token_.find(hash_token(*bearer));
  if (it == device_by_token_.end()) return nullptr;
  auto d = data_.devices.find(it->second);
  return d == data_.devices.end() ? nullptr : &d->second;
}

// Failures are kept in the order they came, so old ones leave from the front. With a window of 600
// s, a failure at 1000 counts until 1599 and is dropped at 1600. An address with none left loses
// its entry, which keeps the map from growing.
bool Service::too_many_tries(const std::string& address, std::int64_t now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && times.front() <= now - options_.tries_window) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return false;
  }
  return times.size() >= options_.tries_per_window;
}

void Service::count_failure(const std::string& address, std::int64_t now) { failures_[address].push_back(now); }

// ---- support codes --------------------------------------------------------

std::size_t Service::waiting_of(char kind, const std::string& owner) const {
  // The letter is 'c' for support codes, 'a' for app links and 'd' for computer links; an owner
  // without an entry counts as 0.
  auto it = waiting_by_owner_.find(owner_key(kind, owner));
  return it == waiting_by_owner_.end() ? 0 : it->second;
}

// Works in steps of one whatever the size of change: above zero adds, otherwise takes away. An
// entry that reaches 0 is erased and a missing one is left alone, so the count can't go below
// zero.
void Service::count_waiting(char kind, const std::string& owner, int change) {
  const std::string key = owner_key(kind, owner);
  if (change > 0) {
    ++waiting_by_owner_[key];
    return;
  }
  auto it = waiting_by_owner_.find(key);
  if (it != waiting_by_owner_.end() && --it->second == 0) waiting_by_owner_.erase(it);
}

// The flag makes a second call do nothing: tick may have stopped the count long before forget_code
// asks again.
void Service::stop_counting(SupportCode& code) {
  if (!code.counted) return;
  code.counted = false;
  count_waiting('c', code.owner, -1);
}

// Takes the code out of three places: the owner's count, the ticket index and codes_. The ticket
// hash is read before the erase, and the next iterator is returned so that tick can go on with its
// loop.
std::map<std::string, Service::SupportCode>::iterator Service::forget_code(
    std::map<std::string, SupportCode>::iterator it) {
  stop_counting(it->second);
  code_by_ticket_.erase(it->second.ticket_hash);
  return codes_.erase(it);
}

void Service::stop_waiting(Link& link) {
  if (!link.waiting) return;
  link.waiting = false;
  count_waiting(link.kind == LinkKind::app ? 'a' : 'd', link.owner, -1);
}

std::map<std::string, Service::Link>::iterator Service::forget_link(std::map<std::string, Link>::iterator it) {
  stop_waiting(it->second);
  link_by_code_.erase(it->second.code);
  return links_.erase(it);
}

// Changes nothing; it is asked before new_support_code. The 503 is the limit of the whole server,
// the 429 that of one address, counted by rate_key so that an IPv6 /64 shares one allowance.
std::optional<ApiFailure> Service::no_room_for_code(const std::string& address) const {
  if (codes_.size() >= options_.max_live_codes)
    return ApiFailure{503, "too many support codes are waiting; try again in a few minutes"};
  if (waiting_of('c', rate_key(address)) >= options_.max_waiting_per_address)
    return ApiFailure{429, "too many support codes from this address are waiting; try again in a few minutes"};
  return std::nullopt;
}

std::optional<ApiFailure> Service::no_room_for_link(LinkKind kind, const std::string& address) const {
  if (links_.size() >= options_.max_live_links)
    return ApiFailure{503, "too many links are waiting; try again in a few minutes"};
  if (waiting_of(kind == LinkKind::app ? 'a' : 'd', rate_key(address)) >= options_.max_waiting_per_address)
    return ApiFailure{429, "too many links from this address are waiting; try again in a few minutes"};
  return std::nullopt;
}

// The ticket is returned in clear but kept as a hash, which authorize_host later looks up. No host
// is attached yet, so join refuses the code until attach_host sets one.
NewCode Service::new_support_code(const std::string& name, const std::string& os, std::int64_t now,
                                  const std::string& address) {
  std::string code;
  do code = random_support_code();
  while (codes_.count(code));
  std::string ticket = random_token("tvt_");
  SupportCode sc{code, hash_token(ticket), name, os, now + options_.support_code_lifetime, false, 0, rate_key(address),
                 now};
  count_waiting('c', sc.owner, +1);
  code_by_ticket_[sc.ticket_hash] = code;
  codes_[code] = std::move(sc);
  TVX_INFO(kServiceLog, "support code issued for \"{}\"", name);
  return {code, std::move(ticket), now + options_.support_code_lifetime};
}

// Tries are checked before the credential, and the credential before the code, so a request that
// is not signed in adds no failure.
ApiResult<Joined> Service::join(const std::optional<std::string>& bearer, const std::string& code,
                                const std::string& address, std::int64_t now) {
  if (too_many_tries(address, now)) return ApiFailure{429, "too many tries; wait a few minutes"};
  const Account* helper = account_of_app(bearer);
  if (!helper) return unauthorized();
  auto it = codes_.find(code);
  // Unknown, used, expired and hostless codes get the same answer, and each counts as a failed
  // try.
  if (it == codes_.end() || it->second.consumed || it->second.expires_at <= now || it->second.host == 0) {
    count_failure(address, now);
    return ApiFailure{404, "no such code, or it expired"};
  }
  // Marked before the session opens, so the code admits one helper. From here tick no longer
  // expires it; it lives until its host closes.
  it->second.consumed = true;
  return open_session(it->second.host, helper->email, now);
}

ApiResult<Joined> Service::connect(const std::optional<std::string>& bearer, const std::string& device_id,
                                   const std::string& address, std::int64_t now) {
  if (too_many_tries(address, now)) return ApiFailure{429, "too many tries; wait a few minutes"};
  const Account* helper = account_of_app(bearer);
  if (!helper) return unauthorized();
  auto d = data_.devices.find(device_id);
  // A computer of another account is answered as if it did not exist.
  if (d == data_.devices.end() || d->second.owner != helper->email) {
    count_failure(address, now);
    return ApiFailure{404, "no such computer on this account"};
  }
  auto host = host_of_device_.find(device_id);
  if (host == host_of_device_.end()) return ApiFailure{409, "the computer is offline"};
  return open_session(host->second, helper->email, now);
}

// The session starts without a viewer; if the helper does not open its signalling within
// session_open_time, tick forgets it. The id is also noted in the host's entry, so that closing
// the host finds its sessions. The host must already be in hosts_, as indexing would create an
// entry.
Joined Service::open_session(ConnId host, const std::string& helper, std::int64_t now) {
  std::string id;
  do id = random_id("s_");
  while (sessions_.count(id));
  sessions_[id] = Session{id, host, helper, 0, SessionState::waiting_viewer, now};
  hosts_[host].sessions.insert(id);
  return {id, options_.ice_servers};
}

// ---- links ------------------------------------------------------------------

LinkInfo Service::start_link(LinkKind kind, const std::string& name, const std::string& os, std::int64_t now,
                             const std::string& address) {
  // The code is looked up when a person decides the link, the poll token when the waiting program
  // asks for the outcome. links_ is keyed by the token, and link_by_code_ leads from code to
  // token.
  std::string code;
  do code = random_link_code();
  while (link_by_code_.count(code));
  std::string poll = random_token("tvp_");
  Link link{kind, code, poll, name, os, now + options_.link_lifetime, {}, rate_key(address)};
  count_waiting(kind == LinkKind::app ? 'a' : 'd', link.owner, +1);
  link_by_code_[code] = poll;
  links_[poll] = std::move(link);
  std::string base = options_.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {code, poll, base + "/link?code=" + code, now + options_.link_lifetime, options_.poll_interval};
}

// While the link is pending, the same token can be polled repeatedly. A final state removes the
// link, so a further poll is a 404.
ApiResult<LinkOutcome> Service::poll_link(const std::string& poll, std::int64_t now) {
  auto it = links_.find(poll);
  if (it == links_.end()) return ApiFailure{404, "unknown link"};
  Link& link = it->second;
  // Expiry is settled here, on the poll; tick leaves the state alone. A link decided in time keeps
  // its decision even after expires_at.
  if (link.outcome.state == LinkState::pending && link.expires_at <= now) link.outcome.state = LinkState::expired;
  LinkOutcome out = link.outcome;
  if (out.state != LinkState::pending) {
    // A final answer is given once; the token in it exists nowhere else.
    forget_link(it);
  }
  return out;
}

std::optional<LinkPage> Service::find_link(const std::string& code, std::int64_t now) const {
  auto c = link_by_code_.find(without_dash_upper(code));
  if (c == link_by_code_.end()) return std::nullopt;
  const Link& link = links_.at(c->second);
  if (link.outcome.state != LinkState::pending || link.expires_at <= now) return std::nullopt;
  return LinkPage{link.kind, link.code, link.name, link.os};
}

// Refusing needs no name or e-mail and saves nothing. Approving creates or updates the account,
// adds a computer or an app sign-in, and leaves the token in link.outcome for poll_link to hand
// out.
ApiResult<LinkKind> Service::decide_link(const std::string& code, const std::string& email_in,
                                         const std::string& name_in, bool approve, std::int64_t now) {
  auto c = link_by_code_.find(without_dash_upper(code));
  if (c == link_by_code_.end()) return ApiFailure{404, "no such code, or it expired"};
  Link& link = links_.at(c->second);
  if (link.outcome.state != LinkState::pending || link.expires_at <= now)
    return ApiFailure{404, "no such code, or it expired"};
  if (!approve) {
    link.outcome.state = LinkState::denied;
    TVX_INFO(kServiceLog, "link code refused in the browser");
    return link.kind;
  }
  const std::string email = trimmed(email_in);
  const std::string name = trimmed(name_in);
  if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos || has_control(email) ||
      email.find(' ') != std::string::npos)
    return ApiFailure{400, "enter a valid e-mail address"};
  if (name.size() > 200 || has_control(name)) return ApiFailure{400, "the name is too long or holds control characters"};

  StoreData next = data_;
  // Indexing creates the account on first use. An empty name leaves the one already stored.
  Account& account = next.accounts[email];
  account.email = email;
  if (!name.empty()) account.name = name;
  LinkOutcome outcome;
  outcome.person = account;
  std::string token;
  if (link.kind == LinkKind::device) {
    std::string id;
    do id = random_id("dev_");
    while (next.devices.count(id));
    token = random_token("tvd_");
    next.devices[id] = DeviceRecord{id, email, link.name, link.os, now, std::nullopt, hash_token(token)};
    outcome.state = LinkState::approved;
    outcome.device = id;
  } else {
    token = random_token("tva_");
    std::string h = hash_token(token);
    next.apps[h] = AppSignIn{h, email, link.name, now};
    outcome.state = LinkState::signed_in;
  }
  // On a failed save the link is untouched and still pending, so it can be decided again. Setting
  // the outcome first would let a poll hand out a token that the stored state does not know.
  auto saved = commit(std::move(next));
  if (!saved.ok()) return ApiFailure{500, "the server could not save the account"};
  outcome.token = std::move(token);
  link.outcome = std::move(outcome);
  TVX_INFO(kServiceLog, "{} linked to {}", link.kind == LinkKind::device ? "computer" : "app", email);
  return link.kind;
}

// ---- the account's computers -----------------------------------------------

ApiResult<std::vector<DeviceView>> Service::list_devices(const std::optional<std::string>& bearer) const {
  const Account* account = account_of_app(bearer);
  if (!account) return unauthorized();
  std::vector<DeviceView> out;
  for (const auto& [id, d] : data_.devices)
    if (d.owner == account->email) out.push_back({d, host_of_device_.count(id) > 0});
  std::sort(out.begin(), out.end(), [](const DeviceView& a, const DeviceView& b) {
    return a.record.created_at != b.record.created_at ? a.record.created_at < b.record.created_at
                                                      : a.record.id < b.record.id;
  });
  return out;
}

// The bearer is the computer's own token, not an app's. The trimmed name is returned even when it
// equals the old one; in that case nothing is saved and the host gets no message.
ApiResult<std::string> Service::rename_device(const std::optional<std::string>& bearer, const std::string& name_in,
                                              std::int64_t) {
  const DeviceRecord* device = device_of_token(bearer);
  if (!device) return unauthorized();
  const std::string name = trimmed(name_in);
  if (name.empty()) return ApiFailure{400, "a computer's name can't be empty"};
  if (name.size() > 200 || has_control(name)) return ApiFailure{400, "the name is too long or holds control characters"};
  // commit replaces data_ and leaves device dangling, so the id is copied first.
  const std::string id = device->id;
  if (device->name != name) {
    StoreData next = data_;
    next.devices[id].name = name;
    if (!commit(std::move(next)).ok()) return ApiFailure{500, "the server could not save the name"};
    auto host = host_of_device_.find(id);
    if (host != host_of_device_.end()) send_to(host->second, codec_->host_name(name));
  }
  return name;
}

ApiResult<Done> Service::remove_device(const std::optional<std::string>& bearer, std::int64_t) {
  const DeviceRecord* device = device_of_token(bearer);
  if (!device) return unauthorized();
  const std::string id = device->id;
  StoreData next = data_;
  next.devices.erase(id);
  if (!commit(std::move(next)).ok()) return ApiFailure{500, "the server could not save the removal"};
  TVX_INFO(kServiceLog, "computer {} removed from its account", id);
  // Comes after the save, so a failed one leaves the computer linked and connected. By now its
  // token is out of device_by_token_, and a reconnect is refused.
  detach_host_of_device(id, "device removed");
  return Done{};
}

ApiResult<Done> Service::sign_out_app(const std::optional<std::string>& bearer) {
  if (!bearer || bearer->empty()) return unauthorized();
  const std::string h = hash_token(*bearer);
  // Looks at the sign-in itself and not through account_of_app, so one whose account is gone can
  // still be removed.
  if (!data_.apps.count(h)) return unauthorized();
  StoreData next = data_;
  next.apps.erase(h);
  if (!commit(std::move(next)).ok()) return ApiFailure{500, "the server could not save the sign-out"};
  return Done{};
}

// ---- signalling ---------------------------------------------------------------

ApiResult<HostGrant> Service::authorize_host(const std::optional<std::string>& bearer, std::int64_t now) const {
  // Tickets of support codes are looked up before tokens of linked computers. The grant names
  // either a code or a device, and attach_host branches on which one is filled.
  if (!bearer || bearer->empty()) return unauthorized();
  const std::string h = hash_token(*bearer);
  if (auto t = code_by_ticket_.find(h); t != code_by_ticket_.end()) {
    auto c = codes_.find(t->second);
    // Expiry limits the wait for a helper: the ticket of a consumed code passes even after
    // expires_at.
    if (c != codes_.end() && (c->second.consumed || c->second.expires_at > now)) return HostGrant{c->first, {}};
    return ApiFailure{401, "the code expired"};
  }
  if (auto d = device_by_token_.find(h); d != device_by_token_.end()) {
    if (held_after_takeover(d->second, now)) return ApiFailure{409, kHeldText};
    return HostGrant{{}, d->second};
  }
  return unauthorized();
}

// Tests whether a connection that holds its computer after a takeover is still alive. The first
// call pings it and starts the clock in asked_at; later calls leave that time alone, or a silent
// holder could stay for ever. host_heard and host_frame set it back to 0. A return of 0 means that
// nothing holds the computer.
ConnId Service::ask_holder(const std::optional<std::string>& bearer, std::int64_t now) {
  if (!bearer || bearer->empty()) return 0;
  auto d = device_by_token_.find(hash_token(*bearer));
  if (d == device_by_token_.end() || !held_after_takeover(d->second, now)) return 0;
  const ConnId holder = host_of_device_.at(d->second);
  HostConn& h = hosts_.at(holder);
  if (h.asked_at == 0) {
    h.asked_at = now;
    h.peer->ping();
  }
  return holder;
}

bool Service::holder_asked(ConnId conn) const {
  auto h = hosts_.find(conn);
  return h != hosts_.end() && h->second.asked_at != 0;
}

void Service::host_heard(ConnId conn, std::int64_t) {
  if (auto h = hosts_.find(conn); h != hosts_.end()) h->second.asked_at = 0;
}

// Registers a connection and returns its id, or sends it away and returns 0. Authorizing and
// attaching are separate steps, so what authorize_host found is tested again here. An older
// connection for the same code or computer is closed and cleaned up before the new one is entered.
ConnId Service::attach_host(const HostGrant& grant, std::shared_ptr<SignalPeer> peer, std::int64_t now) {
  const ConnId id = next_conn_++;
  if (!grant.code.empty()) {
    auto c = codes_.find(grant.code);
    if (c == codes_.end()) {
      peer->send(codec_->error("code expired"));
      peer->close("the code expired");
      return 0;
    }
    if (const ConnId previous = c->second.host) {
      // An unused code goes over to the newer connection; a used one ends
      // with the connection that served it.
      if (!c->second.consumed) c->second.host = 0;
      if (auto old = hosts_.find(previous); old != hosts_.end()) old->second.peer->close(kReplacedText);
      // Called directly, without waiting for the socket to close. A later call with the same id
      // finds no entry and returns.
      host_closed(previous, now);
      // For a consumed code host_closed has just erased the entry, so the old iterator can't be
      // used.
      c = codes_.find(grant.code);
      if (c == codes_.end()) {
        peer->close("the code is gone");
        return 0;
      }
    }
    c->second.host = id;
    // Its host here, the code waits for a helper, and counts again if it
    // had stopped.
    if (!c->second.counted) {
      c->second.counted = true;
      count_waiting('c', c->second.owner, +1);
    }
    hosts_[id] = HostConn{peer, grant, {}, false};
    peer->send(codec_->welcome(c->second.code, c->second.expires_at));
    return id;
  }
  bool took_over = false;
  // Connection 1 attaches with took_over false, 2 replaces it with true, and 3 is refused while 2
  // holds. If 2 closes first, its entry is gone and 3 attaches like a first connection.
  if (auto old = host_of_device_.find(grant.device); old != host_of_device_.end()) {
    const ConnId previous = old->second;
    if (held_after_takeover(grant.device, now)) {
      // Another upgrade of this computer passed its check at the same time.
      peer->send(codec_->error(kHeldText));
      peer->close(kHeldText);
      return 0;
    }
    if (auto h = hosts_.find(previous); h != hosts_.end()) {
      h->second.peer->send(codec_->error(kReplacedText));
      h->second.peer->close(kReplacedText);
    }
    host_closed(previous, now);
    took_over = true;
  }
  // Read from the state as it is now: closing the older connection saved a
  // new one, and nothing of the one before outlives that.
  StoreData next = data_;
  auto d = next.devices.find(grant.device);
  if (d == next.devices.end()) {
    peer->send(codec_->error("device removed"));
    peer->close("device removed");
    return 0;
  }
  // If this save fails the computer still comes online; commit has logged the error, and just the
  // last-seen time is lost.
  d->second.last_seen_at = now;
  const std::string name = d->second.name;
  (void)commit(std::move(next));
  host_of_device_[grant.device] = id;
  hosts_[id] = HostConn{peer, grant, {}, took_over};
  peer->send(codec_->welcome(std::nullopt, std::nullopt));
  peer->send(codec_->host_name(name));
  TVX_INFO(kServiceLog, "computer {} online{}", grant.device, took_over ? ", from a newer connection" : "");
  return id;
}

// With holder_answer_time 10 and a ping at 100, the computer is held through 109 and free at 110.
// A connection that came without a takeover does not hold: a newer one may replace it.
bool Service::held_after_takeover(const std::string& device_id, std::int64_t now) const {
  auto conn = host_of_device_.find(device_id);
  if (conn == host_of_device_.end()) return false;
  auto h = hosts_.find(conn->second);
  if (h == hosts_.end() || !h->second.took_over) return false;
  // Asked whether it is still there and silent since: a process stopped, a
  // network gone or a laptop asleep, its socket still open here. It keeps
  // its computer's reconnects out no longer.
  return h->second.asked_at == 0 || now - h->second.asked_at < options_.holder_answer_time;
}

// Hosts and viewers draw their ids from next_conn_, so an id fits one table at most. For an id in
// neither, such as 0 for nobody, the text is dropped.
void Service::send_to(ConnId conn, std::string text) {
  if (auto h = hosts_.find(conn); h != hosts_.end()) {
    h->second.peer->send(std::move(text));
  } else if (auto v = viewers_.find(conn); v != viewers_.end()) {
    v->second.peer->send(std::move(text));
  }
}

std::string Service::host_display_name(const HostConn& host) const {
  if (!host.grant.device.empty()) {
    auto d = data_.devices.find(host.grant.device);
    return d == data_.devices.end() ? std::string() : d->second.name;
  }
  auto c = codes_.find(host.grant.code);
  return c == codes_.end() ? std::string() : c->second.name;
}

std::string Service::host_os(const HostConn& host) const {
  if (!host.grant.device.empty()) {
    auto d = data_.devices.find(host.grant.device);
    return d == data_.devices.end() ? std::string() : d->second.os;
  }
  auto c = codes_.find(host.grant.code);
  return c == codes_.end() ? std::string() : c->second.os;
}

void Service::host_frame(ConnId conn, std::string_view text, std::int64_t) {
  auto h = hosts_.find(conn);
  if (h == hosts_.end()) return;
  // Even an unreadable frame shows that the host is alive, so this comes before reading.
  h->second.asked_at = 0;
  auto signal = codec_->read(text);
  if (!signal.ok()) {
    h->second.peer->close("unreadable message: " + signal.error().message());
    return;
  }
  using Kind = InboundSignal::Kind;
  auto s = sessions_.find(signal->session);
  // A host can have several sessions, so its frame names one, and that session must belong to this
  // connection.
  if (signal->kind == Kind::other || s == sessions_.end() || s->second.host != conn ||
      s->second.state == SessionState::ended)
    return;  // not a message for a session of this host
  Session& session = s->second;
  switch (signal->kind) {
    case Kind::accept:
      if (session.state != SessionState::asking) return;
      session.state = SessionState::accepted;
      send_to(session.viewer, codec_->accepted(session.id, host_display_name(h->second), host_os(h->second)));
      return;
    case Kind::decline:
      if (session.state != SessionState::asking) return;
      send_to(session.viewer, codec_->declined(session.id, signal->reason));
      // 0 means that nobody gets a bye: the viewer has just been told. With both sides connected
      // the session stays as ended until one of them closes.
      end_session(session.id, 0, std::nullopt);
      return;
    case Kind::answer:
    case Kind::candidate:
      if (session.state == SessionState::accepted) send_to(session.viewer, std::move(signal->frame));
      return;
    case Kind::bye:
      send_to(session.viewer, std::move(signal->frame));
      end_session(session.id, 0, std::nullopt);
      return;
    default:
      return;  // an offer comes from the viewer only
  }
}

void Service::host_closed(ConnId conn, std::int64_t now) {
  auto h = hosts_.find(conn);
  if (h == hosts_.end()) return;
  // Moved out before the loop: forget_session erases ids from the set in hosts_, which would
  // otherwise be the set being walked.
  HostConn host = std::move(h->second);
  hosts_.erase(h);
  for (const auto& id : host.sessions) {
    auto s = sessions_.find(id);
    if (s == sessions_.end()) continue;
    // With host 0, end_session sends the viewer its bye and then forgets the session at once.
    s->second.host = 0;
    if (s->second.state != SessionState::ended)
      end_session(id, s->second.viewer, std::string("The other computer lost its connection to the server."));
    else
      forget_session(id);
  }
  if (!host.grant.code.empty()) {
    auto c = codes_.find(host.grant.code);
    // Its host gone, a code waits for nothing: nobody can join it, and it
    // no longer counts against its address.
    if (c != codes_.end() && c->second.host == conn) forget_code(c);
  } else {
    auto d = host_of_device_.find(host.grant.device);
    if (d != host_of_device_.end() && d->second == conn) {
      host_of_device_.erase(d);
      // Without this test, indexing next.devices would bring a removed computer back as a blank
      // record.
      if (data_.devices.count(host.grant.device)) {
        StoreData next = data_;
        next.devices[host.grant.device].last_seen_at = now;
        (void)commit(std::move(next));
      }
      TVX_INFO(kServiceLog, "computer {} offline", host.grant.device);
    }
  }
}

// The session id alone is not enough; the bearer's account must be the one that opened the
// session. A session that has or had a viewer counts as unknown.
ViewerGrant Service::authorize_viewer(const std::optional<std::string>& bearer, const std::string& session) const {
  const Account* account = account_of_app(bearer);
  if (!account) return ViewerGrant::refused;
  auto s = sessions_.find(session);
  if (s == sessions_.end() || s->second.viewer != 0 || s->second.state != SessionState::waiting_viewer)
    return ViewerGrant::unknown_session;
  if (s->second.helper != account->email) return ViewerGrant::refused;
  return ViewerGrant::allowed;
}

ConnId Service::attach_viewer(const std::string& session_id, std::shared_ptr<SignalPeer> peer, std::int64_t) {
  auto s = sessions_.find(session_id);
  // Repeats the session tests of authorize_viewer, as the session may have ended in between.
  if (s == sessions_.end() || s->second.viewer != 0 || s->second.state != SessionState::waiting_viewer ||
      !hosts_.count(s->second.host)) {
    peer->send(codec_->error("unknown session"));
    peer->close("unknown session");
    return 0;
  }
  const ConnId id = next_conn_++;
  viewers_[id] = ViewerConn{peer, session_id};
  Session& session = s->second;
  session.viewer = id;
  // Set before the host hears of the viewer, since host_frame takes an accept only in the asking
  // state.
  session.state = SessionState::asking;
  auto helper = data_.accounts.find(session.helper);
  Account person = helper == data_.accounts.end() ? Account{session.helper, {}} : helper->second;
  send_to(session.host, codec_->connect_request(session.id, person, options_.ice_servers));
  return id;
}

void Service::viewer_frame(ConnId conn, std::string_view text, std::int64_t) {
  auto v = viewers_.find(conn);
  if (v == viewers_.end()) return;
  auto signal = codec_->read(text);
  if (!signal.ok()) {
    v->second.peer->close("unreadable message: " + signal.error().message());
    return;
  }
  using Kind = InboundSignal::Kind;
  auto s = sessions_.find(v->second.session);
  // A viewer speaks only for the session it opened.
  if (s == sessions_.end() || signal->session != s->second.id || s->second.state == SessionState::ended) return;
  Session& session = s->second;
  switch (signal->kind) {
    case Kind::offer:
    case Kind::candidate:
      if (session.state == SessionState::accepted) send_to(session.host, std::move(signal->frame));
      return;
    case Kind::bye:
      send_to(session.host, std::move(signal->frame));
      end_session(session.id, 0, std::nullopt);
      return;
    default:
      return;
  }
}

void Service::viewer_closed(ConnId conn, std::int64_t) {
  auto v = viewers_.find(conn);
  if (v == viewers_.end()) return;
  const std::string id = v->second.session;
  viewers_.erase(v);
  auto s = sessions_.find(id);
  if (s == sessions_.end()) return;
  // Viewer 0 makes end_session forget the session as soon as the host has been sent its bye.
  s->second.viewer = 0;
  if (s->second.state != SessionState::ended)
    end_session(id, s->second.host, std::nullopt);
  else
    forget_session(id);
}

// notify is the side to tell, or 0 for neither. The session is erased if one side is gone. With
// both present it stays as ended, which makes later frames fall through, and the closing of either
// side then forgets it.
void Service::end_session(const std::string& id, ConnId notify, std::optional<std::string> bye_reason) {
  auto s = sessions_.find(id);
  if (s == sessions_.end()) return;
  s->second.state = SessionState::ended;
  if (notify) send_to(notify, codec_->bye(id, bye_reason));
  if (s->second.viewer == 0 || s->second.host == 0 || !hosts_.count(s->second.host)) {
    forget_session(id);
  }
}

void Service::forget_session(const std::string& id) {
  auto s = sessions_.find(id);
  if (s == sessions_.end()) return;
  if (auto h = hosts_.find(s->second.host); h != hosts_.end()) h->second.sessions.erase(id);
  if (s->second.viewer != 0) {
    // The viewer socket outlives the session; it learns nothing more.
    if (auto v = viewers_.find(s->second.viewer); v != viewers_.end()) v->second.session.clear();
  }
  // Comes last, because id may refer to the string inside this very session, as when host_frame
  // passes session.id.
  sessions_.erase(s);
}

// Runs after the record is gone. The hosts_ entry is left for host_closed, which then finds no
// host_of_device_ entry and saves nothing.
void Service::detach_host_of_device(const std::string& device_id, const std::string& error_message) {
  auto d = host_of_device_.find(device_id);
  if (d == host_of_device_.end()) return;
  const ConnId conn = d->second;
  auto h = hosts_.find(conn);
  if (h != hosts_.end()) {
    // Walks a copy of the set, since end_session can erase the id from the original when no viewer
    // is attached.
    for (const auto& id : std::set<std::string>(h->second.sessions)) {
      auto s = sessions_.find(id);
      if (s != sessions_.end() && s->second.state != SessionState::ended)
        end_session(id, s->second.viewer, std::string("The computer was removed from its account."));
    }
    h->second.peer->send(codec_->error(error_message));
    h->second.peer->close(error_message);
  }
  host_of_device_.erase(d);
}

void Service::tick(std::int64_t now) {
  for (auto it = codes_.begin(); it != codes_.end();) {
    SupportCode& c = it->second;
    if (c.expires_at <= now && !c.consumed) {
      if (c.host) {
        send_to(c.host, codec_->error("code expired"));
        if (auto h = hosts_.find(c.host); h != hosts_.end()) h->second.peer->close("code expired");
      }
      it = forget_code(it);
      continue;
    }
    // A host that never came (a share that died between asking for its
    // code and opening its signalling) leaves its address room for others.
    if (c.host == 0 && c.created_at + options_.code_host_time <= now) stop_counting(c);
    ++it;
  }
  for (auto it = links_.begin(); it != links_.end();) {
    // Past its time a link waits for nothing; it is kept a while longer
    // only to answer a late poll.
    if (it->second.expires_at <= now) stop_waiting(it->second);
    // A link with expires_at 5000 stops counting at 5000 and is erased at 5600; a poll in between
    // still gets expired, or the decision made in time.
    if (it->second.expires_at + kLinkKeep <= now) {
      it = forget_link(it);
    } else {
      ++it;
    }
  }
  // Collected first, because forget_session erases from sessions_ and would invalidate the
  // iterator of a loop over it.
  std::vector<std::string> stale;
  for (const auto& [id, s] : sessions_)
    if (s.state == SessionState::waiting_viewer && s.created_at + options_.session_open_time <= now)
      stale.push_back(id);
  for (const auto& id : stale) forget_session(id);
  // too_many_tries prunes only the address it is asked about; this clears those that do not come
  // back.
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - options_.tries_window) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace tolvexan::server
