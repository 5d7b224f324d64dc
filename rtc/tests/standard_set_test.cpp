/*
 * Checks what the default interceptor setup puts into a registry and into the media settings, and
 * that each build from that registry makes new objects. It also checks which factories fail
 * without a rate controller.
 */
#include <gtest/gtest.h>

#include "tolvexan/rtc/interceptor.hpp"

namespace tolvexan::rtc {
namespace {

TEST(StandardSet, DefaultSetRegistersItsPositionsAndWhatToNegotiate) {
  InterceptorRegistry registry;
  MediaSettings media;
  ASSERT_TRUE(configure_default_interceptors(registry, media).ok());
  // The vector comparison fixes the order of the positions as well as their presence.
  EXPECT_EQ(registry.positions(), (std::vector<int>{position::nack_responder, position::nack_generator,
                                                    position::receiver_report, position::sender_report,
                                                    position::twcc_receiver}));
  EXPECT_EQ(media.video_feedback(),
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(media.video_extensions(), std::vector<std::string>{std::string(kTransportWideSequenceUri)});
  auto built = registry.build();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->size(), 5u);
  // Each build makes interceptors of their own.
  auto again = registry.build();
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*built)[0], (*again)[0]);
}

TEST(StandardSet, CongestionControllerNeedsARateController) {
  // The error comes when the factory is called, not when it is made. A missing maker and a maker
  // that returns null are both refused.
  EXPECT_FALSE(congestion_controller_factory(nullptr)().ok());
  EXPECT_FALSE(congestion_controller_factory([] { return std::shared_ptr<RateController>(); })().ok());
  EXPECT_TRUE(twcc_sender_factory()().ok());
}

}  // namespace
}  // namespace tolvexan::rtc
