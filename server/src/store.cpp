/*
 * Turns accounts, devices and app sign-ins into a text of one record per line, and keeps that text
 * in a file. load_store reads the file and passes it to decode_store, while save_store writes what
 * encode_store gives to a temporary file and renames that into place. prepare_store_folder finds
 * out ahead of the first save whether the folder can be written. The only state that lasts between
 * calls is a counter that keeps temporary names apart.
 */
#include "server/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tolvexan::server {

namespace {

// Must be the whole first line of the file. decode_store compares it exactly, so changing it makes
// every file already written unreadable.
constexpr std::string_view kHeader = "tolvexan-server state 1";

bool operator_eq(const Account& a, const Account& b) { return a.email == b.email && a.name == b.name; }
bool operator_eq(const DeviceRecord& a, const DeviceRecord& b) {
  return a.id == b.id && a.owner == b.owner && a.name == b.name && a.os == b.os && a.created_at == b.created_at &&
         a.last_seen_at == b.last_seen_at && a.token_hash == b.token_hash;
}
bool operator_eq(const AppSignIn& a, const AppSignIn& b) {
  return a.token_hash == b.token_hash && a.email == b.email && a.computer == b.computer &&
         a.created_at == b.created_at;
}

// Walks both maps in step, which works because std::map keeps its keys sorted. The size check
// comes first so that the second iterator can't run past its end.
template <typename M>
bool maps_equal(const M& a, const M& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !operator_eq(ia->second, ib->second)) return false;
  return true;
}

// Fields are separated by tabs; %, tab, CR and LF inside a field are escaped
// as %25, %09, %0D and %0A.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The percent sign is escaped as well, so that text which already looks like an escape
    // survives: "a%09b" is written as "a%2509b" and reads back unchanged.
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Accepts only the four escapes that escape() writes, in upper case: "%0d" or "%41" gives nothing,
// and the whole file is then refused.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign. For "%2", i is 0 and 0 + 2 >= 2, so the cut-off
    // escape is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    std::string_view hex = s.substr(i + 1, 2);
    if (hex == "25") out.push_back('%');
    else if (hex == "09") out.push_back('\t');
    else if (hex == "0D") out.push_back('\r');
    else if (hex == "0A") out.push_back('\n');
    else return std::nullopt;
    i += 2;
  }
  return out;
}

// The number must fill the whole field: "12x", an empty field and a value beyond 64 bits all give
// nothing. A leading minus is read, a leading plus is not.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Keeps empty fields, so n tabs always give n + 1 fields and the result is never empty. An account
// without a name ends in a tab and still counts three fields. The views point into the caller's
// line.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace

bool StoreData::operator==(const StoreData& o) const {
  return maps_equal(accounts, o.accounts) && maps_equal(devices, o.devices) && maps_equal(apps, o.apps);
}

// Accounts go first because decode_store refuses a device or sign-in whose account it has not yet
// read. The map keys are not written: reading rebuilds them from the e-mail, id or token hash
// inside each record, so key and field must agree.
std::string encode_store(const StoreData& data) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [_, a] : data.accounts) out += fmt::format("account\t{}\t{}\n", escape(a.email), escape(a.name));
  // A device never seen gets "-", which can't be mistaken for a number. The token hash goes out
  // unescaped, so it must hold no tab, line break or percent sign.
  for (const auto& [_, d] : data.devices)
    out += fmt::format("device\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", escape(d.id), escape(d.owner), escape(d.name),
                       escape(d.os), d.created_at, d.last_seen_at ? std::to_string(*d.last_seen_at) : "-",
                       d.token_hash);
  for (const auto& [_, a] : data.apps)
    out += fmt::format("app\t{}\t{}\t{}\t{}\n", a.token_hash, escape(a.email), escape(a.computer), a.created_at);
  return out;
}

Result<StoreData> decode_store(std::string_view text) {
  StoreData data;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  bool header = false;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // encode_store ends every line with a newline, so a last line without one is taken as a file
    // that was cut short.
    if (nl == std::string_view::npos) return Error(fmt::format("line {}: the file ends inside a line", line_no + 1));
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    auto bad = [&](std::string_view what) { return Error(fmt::format("line {}: {}", line_no, what)); };
    if (!header) {
      if (line != kHeader) return bad("not a tolvexan-server state file");
      header = true;
      continue;
    }
    // Split first, unescape after: a tab that was escaped inside a name must not become a
    // separator.
    auto f = split_tabs(line);
    std::vector<std::string> v;
    for (auto field : f) {
      auto u = unescape(field);
      if (!u) return bad("bad escape");
      v.push_back(std::move(*u));
    }
    // The record's kind and its field count must both match. A known kind with a field too many or
    // too few, or an empty line, falls through to "unknown record".
    if (v[0] == "account" && v.size() == 3) {
      if (v[1].empty()) return bad("account without e-mail");
      // A later record with the same key replaces the earlier one, here and for devices and
      // sign-ins.
      data.accounts[v[1]] = Account{v[1], v[2]};
    } else if (v[0] == "device" && v.size() == 8) {
      auto created = parse_i64(v[5]);
      std::optional<std::int64_t> seen;
      if (v[6] != "-") {
        seen = parse_i64(v[6]);
        if (!seen) return bad("bad last-seen time");
      }
      if (!created) return bad("bad creation time");
      if (v[1].empty() || v[7].size() != 64) return bad("bad device");
      if (!data.accounts.count(v[2])) return bad("device of an unknown account");
      data.devices[v[1]] = DeviceRecord{v[1], v[2], v[3], v[4], *created, seen, v[7]};
    } else if (v[0] == "app" && v.size() == 5) {
      auto created = parse_i64(v[4]);
      if (!created || v[1].size() != 64) return bad("bad app sign-in");
      if (!data.accounts.count(v[2])) return bad("sign-in of an unknown account");
      data.apps[v[1]] = AppSignIn{v[1], v[2], v[3], *created};
    } else {
      return bad("unknown record");
    }
  }
  // Reached with no header only when the text is empty. An empty file is therefore an error,
  // unlike a missing one, which load_store takes as an empty store.
  if (!header) return Error("line 1: not a tolvexan-server state file");
  return data;
}

Result<StoreData> load_store(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return StoreData{};
    return Error::from_errno(errno).context(path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error("read failed").context(path.string());
  return decode_store(text.str()).context(path.string());
}

Result<void> prepare_store_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  // Each missing folder from the outermost in, private: the file holds the
  // accounts and the hashes of every token.
  std::vector<std::filesystem::path> missing;
  // Climbs from the file's folder to the first one that exists. For /srv/a/b/state with only /srv
  // present, it collects /srv/a/b and then /srv/a, and the loop below makes them in reverse. The
  // path was made absolute so that the climb ends at the root.
  for (auto p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error(p.string() + " is not a folder").context("the state can't be kept in " + path.string());
      }
      break;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: something else may have made the folder since the stat above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::from_errno(errno, "making " + it->string())
          .context("the state can't be kept in " + path.string());
    }
  }
  const std::filesystem::path probe = path.string() + fmt::format(".{}-probe.tmp", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::from_errno(errno, "writing in " + folder.string())
        .context("the state can't be saved in " + path.string());
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<void> save_store(const std::filesystem::path& path, const StoreData& data) {
  // With the process id, gives each save its own temporary name, so two saves in one process don't
  // meet in the same file.
  static std::atomic<unsigned> counter{0};
  const std::string text = encode_store(data);
  const std::filesystem::path tmp =
      path.string() + fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno).context(tmp.string());
  // Takes the error number by value, since close and unlink may change errno before the error is
  // built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::from_errno(err).context(tmp.string());
  };
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what is done, and a call broken
  // by a signal is tried again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the new name on a
  // file whose contents never got there.
  if (::fsync(fd) != 0) return fail(errno);
  // Doesn't go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error::from_errno(errno).context(tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno(err).context(path.string());
  }
  // Flushes the folder so that the rename itself lasts through a power cut. The new file is
  // already in place, so a failure here is not reported.
  auto dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tolvexan::server
