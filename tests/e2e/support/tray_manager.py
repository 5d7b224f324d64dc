"""A small notification area for tests: it owns _NET_SYSTEM_TRAY_S0 on the
given display, announces itself with MANAGER, embeds every icon that asks to
dock into a panel window at the top right of the screen, and prints one JSON
line per happening on standard output:

    {"event": "ready", "panel": ID}
    {"event": "docked", "icon": ID, "name": "...", "x": X, "y": Y}   (x, y: on the screen)
    {"event": "gone", "icon": ID}

Usage: tray_manager.py DISPLAY"""

import json
import sys

from Xlib import X, display
from Xlib.protocol import event as xevent

ICON = 22
XEMBED_EMBEDDED_NOTIFY = 0


def say(**fields):
    print(json.dumps(fields), flush=True)


def main():
    d = display.Display(sys.argv[1])
    screen = d.screen()
    root = screen.root
    width = screen.width_in_pixels
    panel_x, panel_y = width - 200, 0
    panel = root.create_window(panel_x, panel_y, 200, ICON + 8, 0, screen.root_depth, X.InputOutput,
                               X.CopyFromParent, background_pixel=0x202020,
                               event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
    panel.set_wm_name("test notification area")
    panel.map()

    selection = d.intern_atom("_NET_SYSTEM_TRAY_S0")
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = d.intern_atom("MANAGER")
    xembed = d.intern_atom("_XEMBED")
    net_wm_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")

    panel.set_selection_owner(selection, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(selection) != panel:
        say(event="error", text="could not own the tray selection")
        return 1
    announce = xevent.ClientMessage(window=root, client_type=manager,
                                    data=(32, [X.CurrentTime, selection, panel.id, 0, 0]))
    root.send_event(announce, event_mask=X.StructureNotifyMask)
    d.flush()
    say(event="ready", panel=panel.id)

    icons = []
    while True:
        ev = d.next_event()
        if ev.type == X.ClientMessage and ev.client_type == opcode:
            fmt, data = ev.data
            if data[1] != 0:  # only SYSTEM_TRAY_REQUEST_DOCK
                continue
            icon = d.create_resource_object("window", data[2])
            prop = icon.get_full_property(net_wm_name, utf8)
            name = prop.value.decode("utf-8", "replace") if prop else (icon.get_wm_name() or "")
            slot = len(icons)
            x = 4 + slot * (ICON + 4)
            icon.reparent(panel, x, 4)
            icon.configure(width=ICON, height=ICON)
            icon.map()
            embedded = xevent.ClientMessage(window=icon, client_type=xembed,
                                            data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, panel.id, 0]))
            icon.send_event(embedded)
            d.flush()
            icons.append(icon.id)
            say(event="docked", icon=icon.id, name=name, x=panel_x + x, y=panel_y + 4)
        elif ev.type == X.DestroyNotify and ev.window.id in icons:
            icons.remove(ev.window.id)
            say(event="gone", icon=ev.window.id)


if __name__ == "__main__":
    sys.exit(main() or 0)
