/*
 * Maps the three shell messages to JSON objects whose "t" member names the alternative, so
 * Resize{80, 24} becomes {"t":"resize","cols":80,"rows":24}.
 */
#include "proto/shell.hpp"

#include "proto/json_kit.hpp"

namespace tolvexan::proto {

namespace j = json;

// Both members of an exit are left out when absent, so {"t":"exit"} is a complete message.
constexpr auto kShell = j::tagged(
    "Shell", "t",
    j::variant<Shell::Open>("open", "Open", j::field("cols", &Shell::Open::cols), j::field("rows", &Shell::Open::rows)),
    j::variant<Shell::Resize>("resize", "Resize", j::field("cols", &Shell::Resize::cols),
                              j::field("rows", &Shell::Resize::rows)),
    j::variant<Shell::Exit>("exit", "Exit", j::field("code", &Shell::Exit::code, j::kDefault | j::kSkip),
                            j::field("message", &Shell::Exit::message, j::kDefault | j::kSkip)));

TVX_JSON_IMPL_TAGGED(Shell, kShell)

}  // namespace tolvexan::proto
