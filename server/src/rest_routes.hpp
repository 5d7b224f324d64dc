// The REST calls on the wire records: each body is read with its record's
// reader, each reply written with its writer, every refusal is an ApiError.
#pragma once

#include "server/http_server.hpp"

namespace tolvexan::server {

RestBindings make_rest_bindings();

}  // namespace tolvexan::server
