"""An owner of the X CLIPBOARD that tells what is asked of it: it holds a
text of a given size and answers every UTF8_STRING request through INCR,
in pieces of 64 KiB, printing one line per request and per piece sent.

Usage: clipboard_owner.py DISPLAY BYTES"""

import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

PIECE = 64 * 1024


def say(line):
    print(line, flush=True)


def main():
    d = display.Display(sys.argv[1])
    text = b"x" * int(sys.argv[2])
    clipboard = d.intern_atom("CLIPBOARD")
    utf8 = d.intern_atom("UTF8_STRING")
    incr = d.intern_atom("INCR")
    owner = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    owner.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(clipboard) != owner:
        say("not the owner")
        return 1
    say("owner")
    transfers = {}  # (requestor id, property) -> bytes sent so far
    requests = pieces = 0
    while True:
        e = d.next_event()
        if e.type == X.SelectionRequest:
            prop = e.property or e.target
            if e.target != utf8:
                prop = X.NONE
            else:
                requests += 1
                say(f"request {requests}")
                e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                e.requestor.change_property(prop, incr, 32, [len(text)])
                transfers[(e.requestor.id, prop)] = (e.requestor, 0)
            notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                           target=e.target, property=prop)
            e.requestor.send_event(notify)
            d.flush()
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            key = (e.window.id, e.atom)
            if key not in transfers:
                continue
            window, sent = transfers[key]
            piece = text[sent:sent + PIECE]
            window.change_property(e.atom, utf8, 8, piece)
            if piece:
                pieces += 1
                say(f"piece {pieces}")
                transfers[key] = (window, sent + len(piece))
            else:
                del transfers[key]
            d.flush()
        elif e.type == X.SelectionClear:
            say("lost")
            return 0


if __name__ == "__main__":
    sys.exit(main())
