// The stack's standard interceptors and the set-ups that register them.
#include "rtc_impl/interceptors/congestion_controller.hpp"
#include "rtc_impl/interceptors/nack_generator.hpp"
#include "rtc_impl/interceptors/nack_responder.hpp"
#include "rtc_impl/interceptors/receiver_report.hpp"
#include "rtc_impl/interceptors/sender_report.hpp"
#include "rtc_impl/interceptors/twcc_receiver.hpp"
#include "rtc_impl/interceptors/twcc_sender.hpp"
#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::rtc {

namespace {
// Builds a factory that default-constructs a `T` on each call, so every interceptor has its own
// state and default options.
template <typename T>
InterceptorFactory make() {
  return []() -> Result<std::shared_ptr<Interceptor>> { return std::make_shared<T>(); };
}
}  // namespace

// Registers both directions: the responder answers NACKs for local streams, the generator sends
// them for remote ones. Both ignore streams without "nack" feedback, so the media settings are
// needed as well as the registry.
void configure_nack(InterceptorRegistry& registry, MediaSettings& media) {
  media.register_video_feedback({"nack", ""});
  media.register_video_feedback({"nack", "pli"});
  registry.add(position::nack_responder, make<interceptors::NackResponder>());
  registry.add(position::nack_generator, make<interceptors::NackGenerator>());
}

// Needs no media settings, since both reporters accept streams without looking at their negotiated
// feedback.
void configure_rtcp_reports(InterceptorRegistry& registry) {
  registry.add(position::receiver_report, make<interceptors::ReceiverReporter>());
  registry.add(position::sender_report, make<interceptors::SenderReporter>());
}

Result<void> configure_twcc_receiver(InterceptorRegistry& registry, MediaSettings& media) {
  media.register_video_feedback({"transport-cc", ""});
  // The feedback alone is not enough: `TwccReceiver` records arrivals only from packets that carry
  // the sequence number in this extension.
  TVX_CHECK(media.register_video_extension(std::string(kTransportWideSequenceUri)));
  registry.add(position::twcc_receiver, make<interceptors::TwccReceiver>());
  return {};
}

Result<void> configure_default_interceptors(InterceptorRegistry& registry, MediaSettings& media) {
  configure_nack(registry, media);
  configure_rtcp_reports(registry);
  // The only step here that can fail, so its result stands for the whole; NACK and reports are
  // already registered by then.
  return configure_twcc_receiver(registry, media);
}

InterceptorFactory twcc_sender_factory() { return make<interceptors::TwccSender>(); }

// `make_rate` runs each time the factory is called, not here. A missing function or a null result
// therefore surfaces as an error from that call, and no controller is built without a rate
// controller.
InterceptorFactory congestion_controller_factory(std::function<std::shared_ptr<RateController>()> make_rate) {
  return [make_rate = std::move(make_rate)]() -> Result<std::shared_ptr<Interceptor>> {
    if (!make_rate) return Error("no rate controller for the congestion controller", "rtc");
    auto rate = make_rate();
    if (!rate) return Error("the rate controller was not made", "rtc");
    return std::make_shared<interceptors::CongestionController>(std::move(rate));
  };
}

}  // namespace tolvexan::rtc
