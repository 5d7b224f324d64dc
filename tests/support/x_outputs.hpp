// A computer without a monitor, under Xvfb: its one output is switched off
// (its CRTC left without a mode), so that XRandR lists no monitor while the
// screen itself stays. Xvfb must run with -noreset, or the server puts the
// output back when the last client leaves.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace tolvexan::test {

inline bool switch_outputs_off(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  bool ok = true;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (res == nullptr) ok = false;
  for (int i = 0; ok && i < res->ncrtc; ++i) {
    ok = XRRSetCrtcConfig(dpy, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) == RRSetConfigSuccess;
  }
  if (res) XRRFreeScreenResources(res);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace tolvexan::test
