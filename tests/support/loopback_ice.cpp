// Every peer connection these tests build gathers its candidates on
// 127.0.0.1 only, whatever the machine's other addresses: set before any
// test runs (a test binary takes one environment variable from CTest, and
// that one is the leak checker's).
#include <cstdlib>

namespace {
const bool kLoopbackOnly = [] {
  ::setenv("TOLVEXAN_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();
}  // namespace
