/*
 * Builds errors as a list of texts, outermost first, and renders them on one line or as a report
 * of several lines. Adding context puts a text in front, so the kind and the code stay as they
 * were.
 */
#include "base/error.hpp"

#include <cstring>

namespace tolvexan::base {

Error::Error(std::string message, std::string kind) : frames_{std::move(message)}, kind_(std::move(kind)) {}

Error Error::from_errno(int err) { return Error(std::generic_category().message(err)); }

Error Error::from_errno(int err, std::string_view context) {
  return from_errno(err).context(std::string(context));
}

Error Error::from_error_code(const std::error_code& ec) { return Error(ec.message()); }

// Skips the message itself; a constructed error has at least that one frame, even if it is empty
// text.
std::vector<std::string> Error::causes() const { return {frames_.begin() + 1, frames_.end()}; }

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  frames_.insert(frames_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (i) out += ": ";
    out += frames_[i];
  }
  return out;
}

namespace {

// Appends `text`, continuing each further line after `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // Text without a line break is written whole with one '\n' added; "a\nb" becomes "a", then the
  // indent and "b".
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out += indent;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += frames_.front();
  out += '\n';
  if (frames_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is printed without a number; numbering starts with two.
  if (frames_.size() == 2) {
    out += "    ";
    append_indented(out, frames_[1], "    ");
    return out;
  }
  for (size_t i = 1; i < frames_.size(); ++i) {
    std::string index = std::to_string(i - 1);
    // Pads the number to five columns: "0" gets four spaces, "12" gets three. With ": " that makes
    // seven, the width of the indent given to further lines.
    out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
    out += index;
    out += ": ";
    append_indented(out, frames_[i], "       ");
  }
  return out;
}

}  // namespace tolvexan::base
