/*
 * Gives each thread its own random generator, seeded on first use, so callers need no lock.
 */
#include "base/select.hpp"

namespace tolvexan::base::detail {

std::mt19937& select_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace tolvexan::base::detail
