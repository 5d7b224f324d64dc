// A computer with remote access turned on, as a process of its own for the
// end-to-end tests: the remote-access link loop with the synthetic capture
// and the recording input, each host event printed as one JSON line on
// standard output. Ctrl+C or SIGTERM stops it.
//
//   tolvexan_e2e_remote_host --server URL --device ID --token TOKEN
//                            --name NAME --pin PIN [--screen] [--shell] [--test-terminal]
//   tolvexan_e2e_remote_host --settings REMOTE_JSON [--screen] [--shell] [--test-terminal]
//
// --settings takes the server, the computer, its token and its PIN's key
// from the remote.json that `tolvexan remote enable` wrote, so that a person
// can start it for their own computer without a secret on the command line.
//
// --screen shares the X display ($DISPLAY) instead of the test pattern, with
// the virtual monitor allowed where no monitor is attached.
// --shell turns the terminal setting on; the host then answers a terminal
// request with its refusal. --test-terminal (with the setting on) offers the
// scripted terminal below instead, for the tests of the `shell` client.
#include <CLI/CLI.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <type_traits>
#include <variant>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "host/terminal.hpp"
#include "proto/json.hpp"
#include "proto/settings.hpp"
#include "session/pin_proof.hpp"

namespace {

using namespace tolvexan;

// One write a line: the terminal's lines come from other threads.
void print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A JSON line {"event": name, ...} with the given fields.
struct Line {
  std::string out;
  proto::json::Writer w{out};
  explicit Line(std::string_view event) {
    w.begin_object();
    text("event", event);
  }
  Line& text(std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
    return *this;
  }
  Line& number(std::string_view key, std::int64_t value) {
    w.key(key);
    w.i64(value);
    return *this;
  }
  void print() {
    w.end_object();
    print_line(std::move(out));
  }
};

// The scripted terminal: it announces its size, echoes what is typed and
// answers each line; "exit N" ends it with code N, "drop" closes the channel
// without an exit, "size" shows the size it has now, "flood N" writes N MiB
// of "z" as fast as the channel takes them, Ctrl+C drops the line.
// What arrives is printed as the events shell_open, shell_input (the bytes
// as text), shell_resize and shell_closed; a flood prints shell_flood with
// the MiB sent after each one, then shell_flooded.
class TestTerminal {
 public:
  explicit TestTerminal(std::shared_ptr<host::PeerChannel> channel) : channel_(std::move(channel)) {}

  base::Task<void> run(std::shared_ptr<std::atomic<bool>> pin_passed, bool setting) {
    while (true) {
      host::ChannelEvent event = co_await channel_->next_event();
      if (event.kind == host::ChannelEvent::Kind::closed) {
        Line("shell_closed").print();
        co_return;
      }
      if (event.kind != host::ChannelEvent::Kind::message) continue;
      if (event.message.binary) {
        if (!open_) continue;
        const std::string_view bytes(reinterpret_cast<const char*>(event.message.data.data()),
                                     event.message.data.size());
        Line("shell_input").text("text", base::utf8::decode_lossy(bytes)).print();
        auto done = co_await typed(bytes);
        if (done) co_return;
        continue;
      }
      auto message = proto::Shell::from_json(event.message.text());
      if (!message.ok()) continue;
      if (const auto* open = message->get<proto::Shell::Open>()) {
        if (open_) continue;
        if (!setting || !pin_passed->load()) {
          proto::Shell refusal = proto::Shell::Exit{std::nullopt, host::terminal_refusal(setting, pin_passed->load())};
          host::ShellDrain drain;  // by name: see exit_with
          co_await host::host_send_shell_message(channel_, std::move(refusal), drain);
          co_return;
        }
        open_ = true;
        cols_ = open->cols;
        rows_ = open->rows;
        Line("shell_open").number("cols", cols_).number("rows", rows_).print();
        std::string banner = "test terminal " + size_text() + "\r\n$ ";
        co_await output(std::move(banner));
      } else if (const auto* resize = message->get<proto::Shell::Resize>()) {
        cols_ = resize->cols;
        rows_ = resize->rows;
        Line("shell_resize").number("cols", cols_).number("rows", rows_).print();
      }
    }
  }

 private:
  std::string size_text() const { return std::to_string(cols_) + "x" + std::to_string(rows_); }

  base::Task<void> output(std::string text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto sent = co_await channel_->send_binary(std::move(bytes));
    (void)sent;
  }

  // True once the terminal has ended.
  base::Task<bool> typed(std::string_view bytes) {
    std::string echo;
    for (char c : bytes) {
      const bool after_cr = last_cr_;
      last_cr_ = c == '\r';
      if (c == '\n' && after_cr) continue;
      if (c == '\r' || c == '\n') {
        echo += "\r\n";
        std::string echoed = std::exchange(echo, {});
        co_await output(std::move(echoed));
        std::string line = std::exchange(line_, {});
        auto ended = co_await answer(std::move(line));
        if (ended) co_return true;
      } else if (c == '\x03') {
        line_.clear();  // as a shell does: the line is dropped
        echo += "^C\r\n$ ";
      } else if (c == '\x04' && line_.empty()) {
        co_await exit_with(0);
        co_return true;
      } else {
        line_.push_back(c);
        echo.push_back(c);
      }
    }
    if (!echo.empty()) co_await output(std::move(echo));
    co_return false;
  }

  base::Task<bool> answer(std::string line) {
    if (line.rfind("exit ", 0) == 0) {
      int code = 0;
      const char* first = line.data() + 5;
      std::from_chars(first, line.data() + line.size(), code);
      co_await exit_with(code);
      co_return true;
    }
    if (line.rfind("flood ", 0) == 0) {
      int mib = 0;
      const char* first = line.data() + 6;
      std::from_chars(first, line.data() + line.size(), mib);
      for (int sent = 1; sent <= mib; ++sent) {
        for (int chunk = 0; chunk < 16; ++chunk) {
          std::vector<std::uint8_t> bytes(64 * 1024, 'z');
          auto done = co_await channel_->send_binary(std::move(bytes));
          if (!done.ok()) co_return true;
        }
        Line("shell_flood").number("mib", sent).print();
      }
      Line("shell_flooded").print();
      std::string prompt = "\r\n$ ";
      co_await output(std::move(prompt));
      co_return false;
    }
    if (line == "drop") {
      auto closed = co_await channel_->close();
      (void)closed;
      co_return true;
    }
    // Named values only: GCC 12 destroys temporaries made inside co_await twice.
    std::string reply = line == "size" ? "size " + size_text() + "\r\n$ " : "got " + line + "\r\n$ ";
    co_await output(std::move(reply));
    co_return false;
  }

  base::Task<void> exit_with(int code) {
    proto::Shell exit = proto::Shell::Exit{code, std::nullopt};
    // The drain by name: a defaulted argument of a coroutine is a temporary
    // that GCC 12 destroys twice.
    host::ShellDrain drain;
    co_await host::host_send_shell_message(channel_, std::move(exit), drain);
  }

  std::shared_ptr<host::PeerChannel> channel_;
  bool open_ = false;
  std::uint16_t cols_ = 0, rows_ = 0;
  std::string line_;
  bool last_cr_ = false;
};

base::Task<void> serve_test_terminal(std::shared_ptr<host::PeerChannel> channel,
                                     std::shared_ptr<std::atomic<bool>> pin_passed, bool setting) {
  TestTerminal terminal(std::move(channel));
  co_await terminal.run(std::move(pin_passed), setting);
}

std::string event_line(const host::HostEvent& event) {
  std::string out;
  proto::json::Writer w(out);
  w.begin_object();
  auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host::HostEvent::Code>) {
          text("event", "code");
        } else if constexpr (std::is_same_v<E, host::HostEvent::ConnectRequest>) {
          text("event", "connect_request");
          text("email", e.helper.email);
        } else if constexpr (std::is_same_v<E, host::HostEvent::Connecting>) {
          text("event", "connecting");
          text("email", e.helper.email);
        } else if constexpr (std::is_same_v<E, host::HostEvent::Connected>) {
          text("event", "connected");
          text("email", e.helper.email);
        } else if constexpr (std::is_same_v<E, host::HostEvent::Ended>) {
          text("event", "ended");
          text("text", e.text);
        } else if constexpr (std::is_same_v<E, host::HostEvent::Online>) {
          text("event", "online");
        } else if constexpr (std::is_same_v<E, host::HostEvent::Offline>) {
          text("event", "offline");
          text("text", e.text);
        } else if constexpr (std::is_same_v<E, host::HostEvent::HostName>) {
          text("event", "host_name");
          text("name", e.name);
        }
      },
      event.value);
  w.end_object();
  return out;
}

base::Task<void> print_events(host::HostEventReceiver events) {
  while (auto event = co_await events.recv()) print_line(event_line(*event));
}

base::Task<void> stop_on_quit(base::CancellationToken stop) {
  co_await base::quit_signal();
  stop.cancel();
}

base::Task<int> run(host::RemoteHostSettings settings) {
  auto ex = co_await base::asio::this_coro::executor;
  auto [events_tx, events_rx] = base::unbounded_channel<host::HostEvent>();
  auto [disconnect_tx, disconnect_rx] = base::unbounded_channel<base::Unit>();
  base::CancellationToken stop;
  auto printer = base::spawn(ex, print_events(std::move(events_rx)));
  auto quit = base::spawn(ex, stop_on_quit(stop));
  auto disconnect = std::make_shared<host::DisconnectReceiver>(std::move(disconnect_rx));
  auto loop = base::spawn(ex, host::run_remote_access_loop(std::move(settings), std::move(events_tx), stop,
                                                           std::move(disconnect)));
  auto joined = co_await loop.join();
  quit.abort();
  // The last events are printed before the stop line.
  auto printed = co_await printer.join_for(std::chrono::seconds(2));
  if (!printed) printer.abort();

  if (!joined.ok()) {
    std::fprintf(stderr, "Error: the loop task failed: %s\n", joined.error().to_string().c_str());
    co_return 1;
  }
  if (!joined->ok()) {
    std::fprintf(stderr, "Error: %s\n", joined->error().to_string().c_str());
    co_return 1;
  }
  print_line(R"({"event":"stopped"})");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A remote-access host for the end-to-end tests");
  std::string server, device, token, name, pin, saved_file;
  bool screen = false;
  bool shell = false, test_terminal = false;
  auto* from_file = app.add_option("--settings", saved_file, "the computer's remote.json (in place of the five below)");
  const std::vector<CLI::Option*> given = {
      app.add_option("--server", server, "the server's URL"),
      app.add_option("--device", device, "the device id the computer is linked under"),
      app.add_option("--token", token, "the device token"),
      app.add_option("--name", name, "the computer's name"),
      app.add_option("--pin", pin, "the PIN set on this computer"),
  };
  for (auto* option : given) {
    option->excludes(from_file);
    from_file->excludes(option);
  }
  app.add_flag("--screen", screen, "share the X display, with the virtual monitor where none is attached");
  app.add_flag("--shell", shell, "the terminal setting on");
  app.add_flag("--test-terminal", test_terminal, "offer the scripted terminal (turns the setting on)");
  CLI11_PARSE(app, argc, argv);
  std::optional<proto::remote::Saved> saved;
  if (!saved_file.empty()) {
    std::ifstream in(saved_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = proto::remote::Saved::from_json(text);
    if (!in || !parsed.ok() || parsed->token.empty()) {
      std::fprintf(stderr, "%s: not a remote.json of a computer with remote access on%s%s\n", saved_file.c_str(),
                   parsed.ok() ? "" : ": ", parsed.ok() ? "" : parsed.error().to_string().c_str());
      return 2;
    }
    saved = std::move(*parsed);
    server = saved->server;
    name = saved->name;
  } else {
    for (auto* option : given) {
      if (option->count() == 0) {
        std::fprintf(stderr, "%s is required (or --settings)\n", option->get_name().c_str());
        return 2;
      }
    }
  }

  base::arm_quit_signals();
  base::log::init();

  host::RemoteHostSettings settings;
  settings.config.server = server;
  settings.config.name = name;
  settings.config.os = host::os_name();
  settings.config.capture = screen ? host::CaptureSource::screen() : host::CaptureSource::synthetic(640, 360, 30);
  settings.config.virtual_monitor = screen;
  settings.config.input = host::RecorderHandles();
  settings.config.clipboard = false;
  settings.config.shell = shell || test_terminal;
  if (test_terminal) settings.config.terminal = serve_test_terminal;
  if (saved) {
    settings.device_id = saved->device;
    settings.device_token = saved->token;
    settings.pin_key = saved->pin_key;
  } else {
    settings.device_id = device;
    settings.device_token = token;
    settings.pin_key = session::derive_pin_key(device, pin);
    session::wipe_text(pin);
  }

  int code = 1;
  {
    base::Runtime runtime(2);
    code = runtime.block_on(run(std::move(settings)));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  return code;
}
