// Small platform helpers: is a process a running copy of this program, and
// opening a web address in the user's browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvexan::desktop {

// True when the process exists, has not exited (a zombie has), is this
// user's (its real and effective user are this process's), and runs this
// program: the file that this process runs, or its twin beside it in an
// installed copy. Every failure to find out answers false.
bool is_running_program_instance(std::uint32_t pid);

// Whether the process runs `program`, or `program`'s twin beside it.
bool runs_program(std::uint32_t pid, const std::filesystem::path& program);

// Whether `pid`, read from the pid file `file`, names the running copy that
// wrote it: a running copy (is_running_program_instance) that had started
// when the file was last written. One started later only got the id of the
// copy that wrote it, which has ended.
bool pid_file_names_running_copy(const std::filesystem::path& file, std::uint32_t pid);

// Opens an http or https address with xdg-open, without waiting for it. Any
// other address is refused: the address comes from the server, and xdg-open
// would hand a file: or custom-scheme address to whatever program claims it.
// The outcome is only logged.
void open_url(std::string_view url);

// Whether `url` is an address that open_url passes on.
bool is_web_address(std::string_view url);

// The application bundle around an executable in "X.app/Contents/MacOS/".
std::optional<std::filesystem::path> macos_app_bundle(const std::filesystem::path& executable);

}  // namespace tolvexan::desktop
