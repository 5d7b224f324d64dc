// What the build fixes: the build stamp, the version text made from it, and
// the default service address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvexan::desktop {

// The build time YYYYMMDDhhmm (UTC), fixed when the program is built.
extern const std::uint64_t BUILD_NUMBER;

// The version text as the program image stores it: UTF-16LE, NUL-terminated,
// so that the update code can read the build of a copy it does not run.
extern const char16_t kVersionStamp[];

// "0.1.0 (build {})" with BUILD_NUMBER; made once, lives until the process ends.
const std::string& version_text();

// The service's base URL used when neither --server nor TOLVEXAN_SERVER gives one.
std::string_view default_server();

// The public half of the key that signs update manifests: 44 base64
// characters and a line feed (the line feed alone in a release build that
// was given no key: such a build takes no update).
std::string_view update_key_text();

}  // namespace tolvexan::desktop
