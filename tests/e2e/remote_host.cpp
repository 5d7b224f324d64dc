// A computer with remote access turned on, as a process of its own for the
// end-to-end tests: the remote-access link loop with the synthetic capture
// and the recording input, each host event printed as one JSON line on
// standard output. Ctrl+C or SIGTERM stops it.
//
//   tolvexan_e2e_remote_host --server URL --device ID --token TOKEN
//                            --name NAME --pin PIN [--screen]
//
// --screen shares the X display ($DISPLAY) instead of the test pattern, with
// the virtual monitor allowed where no monitor is attached.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "host/pin_proof.hpp"
#include "host/remote.hpp"
#include "host/signalling.hpp"
#include "proto/json.hpp"

namespace {

using namespace tolvexan;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  std::string server, device, token, name, pin;
  bool screen = false;
  app.add_option("--server", server, "the server's URL")->required();
  app.add_option("--device", device, "the device id the computer is linked under")->required();
  app.add_option("--token", token, "the device token")->required();
  app.add_option("--name", name, "the computer's name")->required();
  app.add_option("--pin", pin, "the PIN set on this computer")->required();
  app.add_flag("--screen", screen, "share the X display, with the virtual monitor where none is attached");
  CLI11_PARSE(app, argc, argv);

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
  settings.device_id = device;
  settings.device_token = token;
  settings.pin_key = host::derive_pin_key(device, pin);
  host::wipe_text(pin);

  int code = 1;
  {
    base::Runtime runtime(2);
    code = runtime.block_on(run(std::move(settings)));
    runtime.shutdown(std::chrono::milliseconds(500));
  }
  return code;
}
