// The approval page at a link's address: a person signs in with an e-mail
// address and a name and approves or refuses the code.
#pragma once

#include <cstdint>
#include <string>

#include "server/http_server.hpp"

namespace tolvexan::server {

// GET /link?code=C shows the form; POST /link with the form's fields
// (code, email, name, decision = approve | deny) decides.
HttpReply link_page(Service& service, const HttpCall& call, std::int64_t now);

std::string html_escape(std::string_view text);

}  // namespace tolvexan::server
