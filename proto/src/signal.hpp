// The signalling message of the WebSocket channels /ws/host and /ws/view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/records.hpp"

namespace tolvexan::proto {

// One JSON object tagged by "type"; each text frame holds one.
struct Signal {
  struct Welcome {
    std::optional<std::string> code;         // written as null when absent
    std::optional<std::int64_t> expires_at;  // seconds since 1970, null when absent
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  // A new alternative needs three matching edits: its struct, its place in Value and its entry in
  // the table of signal.cpp.
  struct HostName {
    std::string name;
    friend bool operator==(const HostName&, const HostName&) = default;
  };
  struct ConnectRequest {
    std::string session;
    Person helper;
    std::vector<IceServer> ice_servers;
    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
  };
  // Differs from Accepted, which adds the host's details; the wire names "accept" and "accepted"
  // are distinct too.
  struct Accept {
    std::string session;
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Decline {
    std::string session;
    std::optional<std::string> reason;  // left out when absent
    friend bool operator==(const Decline&, const Decline&) = default;
  };
  struct Accepted {
    std::string session;
    HostInfo host;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  // Same fields as Decline but a separate type, so the variant and the wire name tell the two
  // apart.
  struct Declined {
    std::string session;
    std::optional<std::string> reason;
    friend bool operator==(const Declined&, const Declined&) = default;
  };
  struct Offer {
    std::string session;
    std::string sdp;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    std::string session;
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Candidate {
    std::string session;
    // A disengaged value is a real message and not an error, so test it before dereferencing.
    std::optional<IceCandidate> candidate;  // null: the sender has gathered all
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  struct Bye {
    std::string session;
    std::optional<std::string> reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  using Value = std::variant<Welcome, HostName, ConnectRequest, Accept, Decline, Accepted, Declined, Offer, Answer,
                             Candidate, Bye, Error>;
  Value value;

  // Holds the first alternative, a Welcome with both members absent, so a default Signal is not an
  // empty state.
  Signal() = default;
  // Lets an alternative convert implicitly, as in Signal m = Signal::Accept{"s1"}. Excluding
  // Signal itself keeps copies of a non-const Signal on the copy constructor, which this template
  // would otherwise outmatch.
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::decay_t<V>, Signal>)
  Signal(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // Gives nullptr when another alternative is held. The pointer refers into this Signal and
  // dangles once value changes to another alternative.
  template <class V>
  const V* get() const { return std::get_if<V>(&value); }
  // The mutable form lets a receiver edit the message or move its strings out.
  template <class V>
  V* get() { return std::get_if<V>(&value); }

  TVX_JSON_TAGGED(Signal);
};

}  // namespace tolvexan::proto
