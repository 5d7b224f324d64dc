// Placeholder until the standard interceptors land: every factory builds a
// pass-through interceptor.
#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::rtc {

namespace {
InterceptorFactory pass_through() {
  return []() -> Result<std::shared_ptr<Interceptor>> { return std::make_shared<Interceptor>(); };
}
}  // namespace

void configure_nack(InterceptorRegistry& registry, MediaSettings& media) {
  media.register_video_feedback({"nack", ""});
  media.register_video_feedback({"nack", "pli"});
  registry.add(position::nack_responder, pass_through());
  registry.add(position::nack_generator, pass_through());
}

void configure_rtcp_reports(InterceptorRegistry& registry) {
  registry.add(position::receiver_report, pass_through());
  registry.add(position::sender_report, pass_through());
}

Result<void> configure_twcc_receiver(InterceptorRegistry& registry, MediaSettings& media) {
  media.register_video_feedback({"transport-cc", ""});
  TVX_CHECK(media.register_video_extension(std::string(kTransportWideSequenceUri)));
  registry.add(position::twcc_receiver, pass_through());
  return {};
}

Result<void> configure_default_interceptors(InterceptorRegistry& registry, MediaSettings& media) {
  configure_nack(registry, media);
  configure_rtcp_reports(registry);
  return configure_twcc_receiver(registry, media);
}

InterceptorFactory twcc_sender_factory() { return pass_through(); }

InterceptorFactory congestion_controller_factory(std::function<std::shared_ptr<RateController>()> make_rate) {
  (void)make_rate;
  return pass_through();
}

}  // namespace tolvexan::rtc
