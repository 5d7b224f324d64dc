// Precompiled for the targets that build on the HTTP and WebSocket clients.
#pragma once
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
