// Precompiled for every target that builds on the runtime kit: Boost.Asio
// and the standard headers that nearly every file uses.
#pragma once
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
