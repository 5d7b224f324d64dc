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

}  // namespace tolvexan::rtc
