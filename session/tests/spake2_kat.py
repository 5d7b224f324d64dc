#!/usr/bin/python3
"""Known answers for the PIN proof from Debian's python3-spake2.

Reads cases from the command line, one argument each:
    password_hex:id_a_hex:id_b_hex:entropy_a_hex:entropy_b_hex
and runs both SPAKE2 sides with the given 64 bytes of entropy. Also:
    pinkey:label_hex:device_hex:pin_hex        HMAC-SHA256 pin_key (hex)
    confirm:key_hex:label_hex                  HMAC-SHA256 confirm (hex)
Prints one "<n>.<name>=<hex>" line per value, then "M=" and "N=".
"""
import hashlib
import hmac
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519


def fixed(data):
    def entropy(count):
        assert count == len(data), count
        return data
    return entropy


def main(args):
    group = ParamsEd25519.group
    out = ["M=" + ParamsEd25519.M.to_bytes().hex(), "N=" + ParamsEd25519.N.to_bytes().hex()]
    for n, arg in enumerate(args):
        fields = arg.split(":")
        if fields[0] == "pinkey":
            label, device, pin = (bytes.fromhex(f) for f in fields[1:])
            out.append("%d.pin_key=%s" % (n, hmac.new(label + device, pin, hashlib.sha256).hexdigest()))
            continue
        if fields[0] == "confirm":
            key, label = (bytes.fromhex(f) for f in fields[1:])
            out.append("%d.confirm=%s" % (n, hmac.new(key, label, hashlib.sha256).hexdigest()))
            continue
        pw, id_a, id_b, ent_a, ent_b = (bytes.fromhex(f) for f in fields)
        a = SPAKE2_A(pw, idA=id_a, idB=id_b, entropy_f=fixed(ent_a))
        b = SPAKE2_B(pw, idA=id_a, idB=id_b, entropy_f=fixed(ent_b))
        msg_a = a.start()
        msg_b = b.start()
        key_a = a.finish(msg_b)
        key_b = b.finish(msg_a)
        out.append("%d.w=%s" % (n, group.scalar_to_bytes(group.password_to_scalar(pw)).hex()))
        out.append("%d.msg_a=%s" % (n, msg_a.hex()))
        out.append("%d.msg_b=%s" % (n, msg_b.hex()))
        out.append("%d.key_a=%s" % (n, key_a.hex()))
        out.append("%d.key_b=%s" % (n, key_b.hex()))
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1:])
