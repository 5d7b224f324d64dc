/*
 * Builds the HTML pages on which a person approves or refuses a link code. A GET without a code
 * gets an entry form, and one with a known code gets a form that names the link. That form posts
 * the code back in a hidden field, so nothing is kept here between the two requests. A POST looks
 * the link up again, hands the decision to the Service and turns the outcome into a page. Text
 * from requests and links goes through html_escape before it enters the markup.
 */
#include "server/link_page.hpp"

#include <fmt/format.h>

namespace tolvexan::server {

namespace {

// Has to reach fmt::format as an argument, as page() does it: inside the format string its braces
// would be read as replacement fields.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;max-width:28em;margin:3em auto;padding:0 1em;color:#222}"
    "label{display:block;margin:.8em 0 .2em}input{width:100%;padding:.4em;box-sizing:border-box}"
    "button{margin:1.2em .6em 0 0;padding:.5em 1.2em}.code{font-size:1.6em;letter-spacing:.1em}";

// Escapes the title but inserts the body as it is, so each caller must have escaped the variable
// parts of its body already.
HttpReply page(unsigned status, std::string_view title, const std::string& body) {
  return {status, "text/html; charset=utf-8",
          fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{} · tolvexan</title>"
                      "<style>{}</style></head><body><h1>{}</h1>{}</body></html>\n",
                      html_escape(title), kStyle, html_escape(title), body)};
}

// Splits an eight-character code for reading, "ABCD1234" into "ABCD-1234"; other lengths stay
// whole. Only the display uses it, the hidden field carries the plain code.
std::string shown_code(const std::string& code) {
  return code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code;
}

HttpReply form(const LinkPage& link, const std::string& error) {
  const bool device = link.kind == LinkKind::device;
  std::string body = fmt::format(
      "<p>{} <b>{}</b> ({}) asks to {}.</p><p class=\"code\">{}</p>",
      device ? "The computer" : "The app on", html_escape(link.name), html_escape(link.os),
      device ? "join your account, so that you can reach it from elsewhere"
             : "sign in to your account, to reach your computers and help people",
      html_escape(shown_code(link.code)));
  if (!error.empty()) body += fmt::format("<p><b>{}</b></p>", html_escape(error));
  // The e-mail field is required, so the Refuse button needs formnovalidate; without it the
  // browser would not send a refusal with that field empty.
  body += fmt::format(
      "<form method=\"post\" action=\"/link\"><input type=\"hidden\" name=\"code\" value=\"{}\">"
      "<label for=\"email\">E-mail address</label><input id=\"email\" name=\"email\" type=\"email\" required>"
      "<label for=\"name\">Your name</label><input id=\"name\" name=\"name\">"
      "<button name=\"decision\" value=\"approve\">Approve</button>"
      "<button name=\"decision\" value=\"deny\" formnovalidate>Refuse</button></form>",
      html_escape(link.code));
  return page(error.empty() ? 200 : 400, "Approve this code?", body);
}

HttpReply gone() {
  return page(404, "No such code", "<p>This code does not exist or has expired. Ask for a new one.</p>");
}

}  // namespace

// Looks at each input byte once, so the "&" of an entity just written is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". Both quote characters are covered because the result also lands
// inside attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

HttpReply link_page(Service& service, const HttpCall& call, std::int64_t now) {
  if (call.method == "GET") {
    auto code = query_value(call.query, "code", true);
    if (!code) {
      return page(200, "Approve a code",
                  "<form method=\"get\" action=\"/link\"><label for=\"code\">The code your tolvexan shows</label>"
                  "<input id=\"code\" name=\"code\" required><button>Go on</button></form>");
    }
    auto link = service.find_link(*code, now);
    if (!link) return gone();
    return form(*link, {});
  }
  if (call.method != "POST") return page(405, "Not allowed", "<p>This page takes GET and POST only.</p>");
  // A prefix test, so that a parameter after the type, such as "; charset=UTF-8", is accepted.
  if (call.content_type.rfind("application/x-www-form-urlencoded", 0) != 0)
    return page(400, "Bad request", "<p>The form was not sent as a form.</p>");
  const std::string code = query_value(call.body, "code", true).value_or("");
  const std::string email = query_value(call.body, "email", true).value_or("");
  const std::string name = query_value(call.body, "name", true).value_or("");
  const std::string decision = query_value(call.body, "decision", true).value_or("");
  if (decision != "approve" && decision != "deny")
    return page(400, "Bad request", "<p>Choose Approve or Refuse.</p>");
  // Looked up before deciding, because the form shown again after an error and the final page both
  // need the link's details.
  auto link = service.find_link(code, now);
  if (!link) return gone();
  auto decided = service.decide_link(code, email, name, decision == "approve", now);
  if (auto* f = std::get_if<ApiFailure>(&decided)) {
    // A 400 can be mended by the person, so the form comes back with the message; other failures
    // end on a page of their own.
    if (f->status == 400) return form(*link, f->message);
    return page(f->status, "Not done", fmt::format("<p>{}</p>", html_escape(f->message)));
  }
  // Answered before the result is read as a LinkKind, so std::get runs for approvals only.
  if (decision == "deny")
    return page(200, "Refused", "<p>The code was refused. Nothing was added to any account.</p>");
  const bool device = std::get<LinkKind>(decided) == LinkKind::device;
  return page(200, "Approved",
              fmt::format("<p>{} <b>{}</b> is now {} <b>{}</b>. You can close this page.</p>",
                          device ? "The computer" : "The app on", html_escape(link->name),
                          device ? "one of the computers of" : "signed in as", html_escape(email)));
}

}  // namespace tolvexan::server
