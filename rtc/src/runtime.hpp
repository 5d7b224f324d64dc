// The stack's own event thread: an asio io_context on which every peer
// connection keeps its state on a strand of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tolvexan::rtc {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

asio::io_context& runtime();
Strand make_strand();

// Held by what is under way and posts to the runtime from threads of its
// own until it ends: a peer connection until its close has finished, a
// running libnice loop, an open SCTP socket, a lookup of server names. At
// exit the runtime keeps running until none is held (for a few seconds at
// most), so that what is closing can finish.
class RuntimeUse {
 public:
  RuntimeUse();
  RuntimeUse(const RuntimeUse&);
  RuntimeUse& operator=(const RuntimeUse&) = default;
  ~RuntimeUse();
};

// Held by a library thread that may post at any time while it runs
// (usrsctp's timer thread, from its start to its finish). If one is still
// held at exit, or a use is, the runtime's threads stop but its io_context
// stays, so that a late post still lands on something that exists.
class RuntimeHold {
 public:
  RuntimeHold();
  RuntimeHold(const RuntimeHold&) = delete;
  RuntimeHold& operator=(const RuntimeHold&) = delete;
  ~RuntimeHold();
};

}  // namespace tolvexan::rtc
