"""aiortc on loopback, as the interop tests and the set-up benchmark use it:
gathering on 127.0.0.1 only, and the other side's candidate messages
({"candidate", "sdpMid", "sdpMLineIndex"}, a null candidate at the end)
handed to a peer connection."""
import aioice.ice

# Gather on loopback only (aioice leaves 127.0.0.1 out by default).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc.sdp import candidate_from_sdp  # noqa: E402


async def add_candidate(pc, msg):
    """Adds the candidate of `msg` to `pc`; a null one ends the other
    side's candidates."""
    if msg["candidate"] is None:
        transport = pc.sctp.transport.transport if pc.sctp else None
        if transport:
            await transport.addRemoteCandidate(None)
        return
    c = candidate_from_sdp(msg["candidate"].split(":", 1)[1])
    c.sdpMid = msg.get("sdpMid")
    c.sdpMLineIndex = msg.get("sdpMLineIndex", 0)
    await pc.addIceCandidate(c)
