// Linux has no media framework with hardware encoder transforms: opening
// always finds none, and the caller falls back to the software encoder.
#include "tolvexan/os/hardware_encoder.hpp"

namespace tolvexan::os {

Result<std::unique_ptr<HardwareTransform>> open_hardware_h264_encoder() {
  return Error("no hardware H.264 encoder");
}

}  // namespace tolvexan::os
