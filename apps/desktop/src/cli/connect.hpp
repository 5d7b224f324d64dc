// The `connect` command: a viewer for one of the account's computers or for
// a support code, in the viewer window; debug builds can also run it
// headless (events on standard output, commands on standard input).
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "desktop/cli/cli.hpp"
#include "viewer/session.hpp"

namespace tolvexan::desktop {

inline constexpr std::string_view kHeadlessRefused = "--headless is for tests (debug builds only)";

// True in builds that accept `connect --headless`.
bool headless_allowed();

Result<void> run_connect(const std::string& server, const ConnectArgs& args);

// Runs one session with the headless vocabulary until it has ended, then
// shuts the runtime down with its 500 ms limit.
Result<void> run_headless_viewer(base::Runtime& runtime, std::string server, std::string token,
                                 viewer::ViewerSessionTarget target, viewer::ViewerSessionOptions options);

// The same with the session task given (tests give one that fails): the
// process ends when the session has sent its Ended event or when its task
// has ended, and a task that failed is the error returned.
using HeadlessSessionTask = std::function<base::Task<void>(viewer::ViewerSessionArgs)>;
Result<void> run_headless_session(base::Runtime& runtime, viewer::ViewerSessionArgs args,
                                  const HeadlessSessionTask& session);

}  // namespace tolvexan::desktop
