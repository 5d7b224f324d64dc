// A bare notification area for tests: a client of the given X display that
// owns the tray selection while the returned handle lives.
#pragma once

#include <memory>
#include <string>

namespace tolvexan::desktop::testing {

std::shared_ptr<void> own_tray_selection(const std::string& display);

}  // namespace tolvexan::desktop::testing
