// Every peer connection that a unit test builds gathers its candidates on
// 127.0.0.1 only, whatever the machine's other addresses (and on a machine
// that has none but loopback): set before any test runs, in every unit test
// program (a test binary takes one environment variable from CTest, and
// that one is the leak checker's). A test that looks at the variable itself
// sets or unsets it in its own process.
#include <cstdlib>

namespace {
const bool kLoopbackOnly = [] {
  ::setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();
}  // namespace
