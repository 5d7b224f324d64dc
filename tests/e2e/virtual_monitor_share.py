"""End to end: a share on a computer without a monitor. Xvfb stands for the
computer, its one output switched off so that XRandR lists no monitor; the
emulated system holds the installed virtual monitor device, switched off.
The remote-access host (tolvexan_e2e_remote_host --screen) shares the X
display; a viewer connects with the PIN. The host switches the virtual
monitor on, XRandR lists it, the capture captures it and the viewer
decodes it.

Usage: virtual_monitor_share.py TOLVEXAN SERVER REMOTE_HOST"""

import ctypes
import os
import subprocess
import json
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import tolvexan_e2e  # noqa: E402
from e2e_support import Failure, Stack, start_xvfb  # noqa: E402
from remote_pin import COMPUTER, EMAIL, PIN, Connection, Host, check  # noqa: E402

WIDTH, HEIGHT = 800, 600


class _Resources(ctypes.Structure):
    _fields_ = [("timestamp", ctypes.c_ulong), ("config_timestamp", ctypes.c_ulong),
                ("ncrtc", ctypes.c_int), ("crtcs", ctypes.POINTER(ctypes.c_ulong)),
                ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(ctypes.c_ulong)),
                ("nmode", ctypes.c_int), ("modes", ctypes.c_void_p)]


def switch_outputs_off(display):
    """Every CRTC left without a mode: the screen stays, no monitor shows."""
    x11 = ctypes.CDLL("libX11.so.6")
    xrandr = ctypes.CDLL("libXrandr.so.2")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xrandr.XRRGetScreenResourcesCurrent.restype = ctypes.POINTER(_Resources)
    xrandr.XRRGetScreenResourcesCurrent.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xrandr.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ushort, ctypes.c_void_p,
                                        ctypes.c_int]
    xrandr.XRRFreeScreenResources.argtypes = [ctypes.POINTER(_Resources)]
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, f"cannot open {display}")
    res = xrandr.XRRGetScreenResourcesCurrent(dpy, x11.XDefaultRootWindow(dpy))
    for i in range(res.contents.ncrtc):
        status = xrandr.XRRSetCrtcConfig(dpy, res, res.contents.crtcs[i], 0, 0, 0, 0, 1, None, 0)
        check(status == 0, f"switching CRTC {i} off: status {status}")
    xrandr.XRRFreeScreenResources(res)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def monitors(display):
    out = subprocess.run(["xrandr", "--listmonitors"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, timeout=10)
    return out.stdout


def install_virtual_monitor(root):
    """The device as the installer leaves it: its driver in place, switched off."""
    folder = os.path.join(root, "devices", "display")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "0"), "w") as f:
        f.write("instance_id=ROOT\\TOLVEXAN_VDD\\0000\nhardware_id=Root\\KelVDD\nproblem=22\n"
                "driver_inf=oem7.inf\nfriendly_name=tolvexan virtual monitor\n")


def displays_seen(viewer, timeout=10):
    """The display list of the viewer's "displays" event, wherever it came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in list(viewer.transcript):
            if entry.startswith("out: {") and '"displays"' in entry:
                value = json.loads(entry[len("out: "):])
                if value.get("event") == "displays":
                    return value["displays"]
        time.sleep(0.05)
    raise Failure("the viewer saw no display list")


def scenario(stack, remote_host, display):
    switch_outputs_off(display)
    check("Monitors: 0" in monitors(display), f"a monitor is still listed:\n{monitors(display)}")
    system_root = stack.folder("system")
    install_virtual_monitor(system_root)

    viewer_cfg = stack.folder("viewer")
    code, out, err = tolvexan_e2e.sign_in(stack.bin, stack.url, tolvexan_e2e.program_env(viewer_cfg), EMAIL,
                                          "Helper")
    check(code == 0, f"signin failed: {out}{err}")
    device = tolvexan_e2e.link_device(stack.url, COMPUTER, EMAIL)

    host = Host("host", [remote_host, "--server", stack.url, "--device", device["device"], "--token",
                         device["token"], "--name", COMPUTER, "--pin", PIN, "--screen"],
                env=stack.env(DISPLAY=display, TOLVEXAN_SYSTEM_ROOT=system_root,
                              TOLVEXAN_LOG="warn,tolvexan=info,tolvexan_host=info"), stdin=False)
    stack.processes.append(host)
    host.event("online", timeout=30)

    c = Connection(stack, viewer_cfg, 1)
    c.pin(PIN)
    stats = c.live()
    check(stats["decoder"] == "OpenH264", f"decoder {stats['decoder']}")
    print(f"live on the virtual monitor: {stats['fps']:.1f} fps, {stats['kbps']:.0f} kbps")
    listed = monitors(display)
    check("TOLVEXAN-VIRTUAL" in listed, f"XRandR does not list the virtual monitor:\n{listed}")
    displays = displays_seen(c.viewer)
    check(len(displays) == 1 and displays[0]["main"] and displays[0]["name"] == "Main display" and
          displays[0]["width"] == WIDTH and displays[0]["height"] == HEIGHT, f"displays: {displays}")
    host.expect(lambda line: "capturing the virtual monitor" in line, "the virtual monitor's capture", 5,
                stream="err")
    c.hang_up()
    ended = host.event("ended", timeout=20)
    check(ended["text"] == "The session ended.", f"host end: {ended}")

    host.proc.send_signal(2)
    host.event("stopped", timeout=15)
    check(host.wait(15) == 0, "the host did not exit with 0")


def main():
    program, server_bin, remote_host = sys.argv[1], sys.argv[2], sys.argv[3]
    # Kept as it is when clients leave.
    xvfb, display = start_xvfb(f"{WIDTH}x{HEIGHT}", extra=("-noreset",))
    stack = Stack(program, server_bin, ["--poll-interval", "1"])
    failed = True
    try:
        scenario(stack, remote_host, display)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        stack.close(failed)
        xvfb.terminate()
        xvfb.wait(10)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
