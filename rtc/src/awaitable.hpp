// asio awaitables over the peer connection's completions, for tasks that
// run on an asio executor. Each resumes the task on its own executor.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "tolvexan/rtc/peer_connection.hpp"

namespace tolvexan::rtc {

namespace asio = boost::asio;

// Awaits an operation that reports through a callback taking Result<T>.
template <typename T, typename Start>
asio::awaitable<Result<T>> await_result(Start start) {
  // An asio awaitable is lazy, so `start` runs only once the result is awaited; what it captured
  // by reference must still be alive then and until the callback fires. The completion signature
  // carries no error_code or exception_ptr, so a failure comes back as the value of co_await and
  // is not thrown.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [start = std::move(start)](auto handler) mutable {
        // The handler that use_awaitable supplies can only be moved, while completions such as
        // TrackCompletion are std::function and need a copyable target. Sharing it through a
        // pointer makes the callback copyable.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The callback may be called once: the first call moves the handler out, and the handler
        // resumes a coroutine that can continue from this wait only once.
        start([h](Result<T> r) mutable {
          auto ex = asio::get_associated_executor(*h);
          // Posting is needed because the callback may run on a thread of the poster, or even
          // inside `start` itself. The task then resumes from its own executor, never nested in
          // the code that completed the operation. The result moves into the posted closure, as
          // `r` ends with this call.
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

// `pc` is held by reference and not kept alive here, so the caller must keep the connection until
// the task resumes. The same holds for the other wrappers that take a PeerConnection.
inline asio::awaitable<Result<Description>> async_create_offer(PeerConnection& pc) {
  return await_result<Description>([&pc](auto done) { pc.create_offer(std::move(done)); });
}
// Differs from async_create_offer only in the operation started; the description comes back as a
// value or an error in the same way.
inline asio::awaitable<Result<Description>> async_create_answer(PeerConnection& pc) {
  return await_result<Description>([&pc](auto done) { pc.create_answer(std::move(done)); });
}
// The description is taken by value and moved into the closure, so the caller's own object need
// not outlast the call, even if the awaitable is stored and awaited later.
inline asio::awaitable<Result<void>> async_set_local_description(PeerConnection& pc, Description d) {
  // `mutable` lets the captured description be moved on; in a const closure std::move would yield
  // a const object and fall back to a copy. Moving is fine because the closure runs once.
  return await_result<void>([&pc, d = std::move(d)](auto done) mutable {
    pc.set_local_description(std::move(d), std::move(done));
  });
}
inline asio::awaitable<Result<void>> async_set_remote_description(PeerConnection& pc, Description d) {
  return await_result<void>([&pc, d = std::move(d)](auto done) mutable {
    pc.set_remote_description(std::move(d), std::move(done));
  });
}
// An empty optional is handed on as it is, so its meaning is decided by
// PeerConnection::add_ice_candidate.
inline asio::awaitable<Result<void>> async_add_ice_candidate(PeerConnection& pc, std::optional<IceCandidate> c) {
  return await_result<void>([&pc, c = std::move(c)](auto done) mutable {
    pc.add_ice_candidate(std::move(c), std::move(done));
  });
}
// The channel comes back as a shared_ptr inside the Result, so test the Result for an error before
// using the pointer.
inline asio::awaitable<Result<std::shared_ptr<DataChannel>>> async_create_data_channel(PeerConnection& pc,
                                                                                        std::string label,
                                                                                        DataChannelInit init) {
  return await_result<std::shared_ptr<DataChannel>>([&pc, label = std::move(label), init = std::move(init)](
                                                        auto done) mutable {
    pc.create_data_channel(std::move(label), std::move(init), std::move(done));
  });
}
// Without a default argument: GCC 12 mishandles those inside co_await.
inline asio::awaitable<Result<std::shared_ptr<DataChannel>>> async_create_data_channel(PeerConnection& pc,
                                                                                        std::string label) {
  return async_create_data_channel(pc, std::move(label), DataChannelInit{});
}
// `ch` must outlive the wait. If the peer connection is already gone the task still resumes, with
// an error, because the channel reports that case through its event queue.
inline asio::awaitable<Result<void>> async_send_text(DataChannel& ch, std::string text) {
  return await_result<void>([&ch, text = std::move(text)](auto done) mutable {
    ch.send_text(std::move(text), std::move(done));
  });
}
inline asio::awaitable<Result<void>> async_send_binary(DataChannel& ch, std::vector<std::uint8_t> data) {
  return await_result<void>([&ch, data = std::move(data)](auto done) mutable {
    ch.send_binary(std::move(data), std::move(done));
  });
}
// The closure shares ownership of the track until the operation starts, then passes that share to
// the connection; the caller may drop its own pointer meanwhile.
inline asio::awaitable<Result<std::shared_ptr<RtpSender>>> async_add_track(PeerConnection& pc,
                                                                           std::shared_ptr<LocalVideoTrack> track) {
  return await_result<std::shared_ptr<RtpSender>>([&pc, track = std::move(track)](auto done) mutable {
    pc.add_track(std::move(track), std::move(done));
  });
}
inline asio::awaitable<Result<void>> async_add_transceiver(PeerConnection& pc, std::string kind, Direction direction) {
  return await_result<void>([&pc, kind = std::move(kind), direction](auto done) mutable {
    pc.add_transceiver(std::move(kind), direction, std::move(done));
  });
}
// The track is kept alive by the caller for the whole wait.
inline asio::awaitable<Result<std::vector<rtcp::Packet>>> async_read_rtcp(LocalVideoTrack& track) {
  return await_result<std::vector<rtcp::Packet>>([&track](auto done) mutable { track.read_rtcp(std::move(done)); });
}
// Since `ended` is repeated on later reads, a loop over this must stop at the first one or it will
// spin. As with RTCP reads, await one event before asking for the next, and keep the track alive
// meanwhile.
inline asio::awaitable<Result<RemoteTrackEvent>> async_next_event(RemoteTrack& track) {
  return await_result<RemoteTrackEvent>([&track](auto done) mutable { track.next_event(std::move(done)); });
}
inline asio::awaitable<Result<void>> async_write_rtcp(RemoteTrack& track, std::vector<std::uint8_t> datagram) {
  return await_result<void>([&track, datagram = std::move(datagram)](auto done) mutable {
    track.write_rtcp(std::move(datagram), std::move(done));
  });
}
// Closes the connection and resumes once it is shut (see PeerConnection::close).
inline asio::awaitable<void> async_close(PeerConnection& pc, bool wait_for_delivery = true) {
  // Unlike the wrappers above, this is a coroutine itself, so even the call to await_result waits
  // until the caller awaits it. `pc` must therefore stay valid from the call to the resumption.
  auto r = co_await await_result<void>([&pc, wait_for_delivery](auto done) {
    // The close callback takes no argument, so a successful Result<void> is made up to fit
    // await_result; it carries no information and is discarded below.
    pc.close([done = std::move(done)]() mutable { done(Result<void>{}); }, wait_for_delivery);
  });
  (void)r;
}

}  // namespace tolvexan::rtc
