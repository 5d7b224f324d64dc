/*
 * Describes the signalling messages as one constexpr table, which the macro at the end ties to
 * Signal. The "type" member picks the alternative of Signal::Value and the remaining members fill
 * its fields, so Accept{"s1"} corresponds to {"type":"accept","session":"s1"}. The strings here
 * are the wire format: changing one breaks peers that still use the old spelling.
 */
#include "proto/signal.hpp"

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;
using S = Signal;

// The flags decide how an empty optional looks on the wire. The reason members carry kSkip and
// vanish when absent, while code, expires_at and candidate have no flags and are written as null.
// For candidate the null is itself a message, so adding kSkip there would drop the
// end-of-gathering mark.
constexpr auto kSignal = j::tagged(
    "Signal", "type",
    j::variant<S::Welcome>("welcome", "Welcome", j::field("code", &S::Welcome::code),
                           j::field("expires_at", &S::Welcome::expires_at)),
    j::variant<S::HostName>("host_name", "HostName", j::field("name", &S::HostName::name)),
    j::variant<S::ConnectRequest>("connect_request", "ConnectRequest",
                                  j::field("session", &S::ConnectRequest::session),
                                  j::field("helper", &S::ConnectRequest::helper),
                                  j::field("ice_servers", &S::ConnectRequest::ice_servers)),
    j::variant<S::Accept>("accept", "Accept", j::field("session", &S::Accept::session)),
    j::variant<S::Decline>("decline", "Decline", j::field("session", &S::Decline::session),
                           j::field("reason", &S::Decline::reason, j::kDefault | j::kSkip)),
    j::variant<S::Accepted>("accepted", "Accepted", j::field("session", &S::Accepted::session),
                            j::field("host", &S::Accepted::host)),
    j::variant<S::Declined>("declined", "Declined", j::field("session", &S::Declined::session),
                            j::field("reason", &S::Declined::reason, j::kDefault | j::kSkip)),
    j::variant<S::Offer>("offer", "Offer", j::field("session", &S::Offer::session),
                         j::field("sdp", &S::Offer::sdp)),
    j::variant<S::Answer>("answer", "Answer", j::field("session", &S::Answer::session),
                          j::field("sdp", &S::Answer::sdp)),
    j::variant<S::Candidate>("candidate", "Candidate", j::field("session", &S::Candidate::session),
                             j::field("candidate", &S::Candidate::candidate)),
    j::variant<S::Bye>("bye", "Bye", j::field("session", &S::Bye::session),
                       j::field("reason", &S::Bye::reason, j::kDefault | j::kSkip)),
    j::variant<S::Error>("error", "Error", j::field("message", &S::Error::message)));

TVX_JSON_IMPL_TAGGED(Signal, kSignal)

}  // namespace tolvexan::proto
