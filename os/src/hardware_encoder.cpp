// The hardware encoder transform of the Windows media framework. Its Linux
// counterpart would be a VA-API encoder on the graphics card; none is built,
// as the machines this is built and tested on have no GPU to run it against.
// Opening always finds none, and the caller falls back to the software encoder.
#include "tolvexan/os/hardware_encoder.hpp"

namespace tolvexan::os {

Result<std::unique_ptr<HardwareTransform>> open_hardware_h264_encoder() {
  return Error("no hardware H.264 encoder");
}

}  // namespace tolvexan::os
