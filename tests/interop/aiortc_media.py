"""H.264 between our rtc_media_peer and Debian's aiortc over loopback.

    aiortc_media.py RTC_MEDIA_PEER they_receive|they_send

they_receive: aiortc offers to receive video (as our viewer does) and opens
"control"; our peer answers with its H.264 track, which must carry the fixed
format line; aiortc decodes frames of the encoded size, then sends a PLI,
which our peer must read.
they_send: our peer offers to receive video; aiortc answers with a track of
a flat grey picture; our peer writes the access units it reassembles from
its remote track to a file, which is decoded here.
"""
import asyncio
import fractions
import json
import os
import re
import shutil
import sys
import tempfile

import aioice.ice

# Gather on loopback only (aioice leaves 127.0.0.1 out by default).
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import av  # noqa: E402
import numpy  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

TIMEOUT = 40
FORMAT = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
WIDTH, HEIGHT, GREY = 320, 240, 200


class GreyTrack(VideoStreamTrack):
    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame.from_ndarray(numpy.full((HEIGHT, WIDTH, 3), GREY, numpy.uint8), format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


def decode_file(path):
    """The frames of an Annex-B H.264 file, as (width, height, mean grey)."""
    codec = av.CodecContext.create("h264", "r")
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    for packet in codec.parse(data) + codec.parse(None):
        for frame in codec.decode(packet):
            frames.append((frame.width, frame.height, float(frame.to_ndarray(format="rgb24").mean())))
    for frame in codec.decode(None):
        frames.append((frame.width, frame.height, float(frame.to_ndarray(format="rgb24").mean())))
    return frames


async def main():
    rtc_peer, mode = sys.argv[1], sys.argv[2]
    workdir = tempfile.mkdtemp()
    out_path = os.path.join(workdir, "received.h264")
    argv = [rtc_peer, "send"] if mode == "they_receive" else [rtc_peer, "receive", out_path]
    env = dict(os.environ, TOLVEXAN_ICE_ADDRESSES="127.0.0.1")
    peer = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, env=env)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    state = {"decoded": [], "pli_seen": asyncio.Event(), "enough": asyncio.Event(), "done": None,
             "received": None, "answer": None, "errors": []}

    def send(obj):
        peer.stdin.write((json.dumps(obj) + "\n").encode())

    async def consume(track):
        receiver = next(t.receiver for t in pc.getTransceivers() if t.receiver.track is track)
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            state["decoded"].append((frame.width, frame.height))
            if len(state["decoded"]) == 10:
                ssrc = re.search(r"a=ssrc:(\d+) ", state["answer"]).group(1)
                await receiver._send_rtcp_pli(int(ssrc))
            if len(state["decoded"]) >= 20 and state["pli_seen"].is_set():
                state["enough"].set()

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(consume(track))

    if mode == "they_receive":
        pc.addTransceiver("video", direction="recvonly")
        pc.createDataChannel("control")
        await pc.setLocalDescription(await pc.createOffer())
        send({"type": "offer", "sdp": pc.localDescription.sdp})

    async def read_peer():
        while True:
            line = await peer.stdout.readline()
            if not line:
                return
            msg = json.loads(line)
            kind = msg["type"]
            if kind == "offer":
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "offer"))
                pc.addTrack(GreyTrack())
                await pc.setLocalDescription(await pc.createAnswer())
                send({"type": "answer", "sdp": pc.localDescription.sdp})
            elif kind == "answer":
                state["answer"] = msg["sdp"]
                await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
            elif kind == "candidate":
                if msg["candidate"] is None:
                    continue
                c = candidate_from_sdp(msg["candidate"].split(":", 1)[1])
                c.sdpMid = msg.get("sdpMid")
                c.sdpMLineIndex = msg.get("sdpMLineIndex", 0)
                await pc.addIceCandidate(c)
            elif kind == "pli":
                state["pli_seen"].set()
                if len(state["decoded"]) >= 20:
                    state["enough"].set()
            elif kind == "received":
                state["received"] = msg
            elif kind == "done":
                state["done"] = msg["ok"]
                return

    ok = False
    reader = asyncio.ensure_future(read_peer())
    try:
        if mode == "they_receive":
            await asyncio.wait_for(state["enough"].wait(), TIMEOUT)
            answer = state["answer"]
            pt = re.search(r"m=video \d+ \S+ (\d+)", answer).group(1)
            line_ok = f"a=fmtp:{pt} {FORMAT}\r\n" in answer
            sizes_ok = all(size == (WIDTH, HEIGHT) for size in state["decoded"])
            print("answer payload type", pt, "format line", line_ok, "frames", len(state["decoded"]), file=sys.stderr)
            send({"type": "stop"})
            await asyncio.wait_for(reader, 10)
            ok = state["done"] is True and line_ok and sizes_ok
        else:
            await asyncio.wait_for(reader, TIMEOUT)
            received = state["received"] or {}
            frames = decode_file(out_path)
            print("received", received, "decoded", len(frames), frames[:2], file=sys.stderr)
            ok = (state["done"] is True and received.get("gaps") == 0 and len(frames) >= 25
                  and all(w == WIDTH and h == HEIGHT and abs(grey - GREY) < 12 for w, h, grey in frames))
    except asyncio.TimeoutError:
        print("timed out; frames decoded:", len(state["decoded"]), "pli:", state["pli_seen"].is_set(),
              file=sys.stderr)
    finally:
        reader.cancel()
        await pc.close()
        peer.stdin.close()
        try:
            await asyncio.wait_for(peer.wait(), 10)
        except asyncio.TimeoutError:
            peer.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    print("result:", "ok" if ok else "FAILED", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
