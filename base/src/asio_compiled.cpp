// The non-template parts of Boost.Asio (with its TLS layer) and Boost.Beast,
// compiled once for the whole program: every other file sees only their
// declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
