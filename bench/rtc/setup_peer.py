"""The other side of bench_rtc_setup: an aiortc peer on loopback, driven by
JSON lines on standard input and output, one fresh connection per round.

In:  {"type":"round","they_offer":bool}, {"type":"offer"|"answer","sdp"},
     {"type":"candidate","candidate","sdpMid","sdpMLineIndex"} (candidate null
     at the end), {"type":"end"}.
Out: {"type":"ready"}, {"type":"offer"|"answer","sdp"}, {"type":"open"} once
     its "control" channel is open, {"type":"ended"}.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop"))
from aiortc_loopback import add_candidate  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = None
    emit({"type": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        kind = msg["type"]
        if kind == "round":
            pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

            def watch(channel):
                @channel.on("open")
                def on_open():
                    emit({"type": "open"})

            @pc.on("datachannel")
            def on_datachannel(channel):
                # An answered channel is open when it is announced.
                emit({"type": "open"})

            if msg["they_offer"]:
                watch(pc.createDataChannel("control"))
                await pc.setLocalDescription(await pc.createOffer())
                emit({"type": "offer", "sdp": pc.localDescription.sdp})
        elif kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"type": "answer", "sdp": pc.localDescription.sdp})
        elif kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
        elif kind == "candidate":
            await add_candidate(pc, msg)
        elif kind == "end":
            if pc:
                await pc.close()
            pc = None
            emit({"type": "ended"})


if __name__ == "__main__":
    asyncio.run(main())
