#!/usr/bin/python3
"""An independent WebRTC peer for the interop test, built on aiortc.

Answers the offer in OFFER_PATH (writing the answer to ANSWER_PATH), opens the
data channel negotiated out of band with id 0, echoes every message with an
"echo:" prefix, decodes the video track it receives, and answers "report" with
"decoded <frames> <width>x<height>". "bye" ends it; so does the time limit.
Only the loopback address is used: no STUN server, one host candidate.
"""

import asyncio
import os
import sys

import aioice.ice

# aioice leaves loopback out of its host addresses; the test runs on [::1] only.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["::1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402


def only_loopback_candidates(sdp: str) -> str:
    lines = []
    for line in sdp.splitlines():
        if line.startswith("a=candidate:"):
            fields = line.split()
            if len(fields) < 8 or fields[4] != "::1" or fields[7] != "host":
                continue
        lines.append(line)
    return "\r\n".join(lines) + "\r\n"


async def run(offer_path: str, answer_path: str, time_limit: float) -> None:
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    decoded = {"count": 0, "width": 0, "height": 0}
    done = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                decoded["count"] += 1
                decoded["width"] = frame.width
                decoded["height"] = frame.height

        asyncio.ensure_future(consume())

    with open(offer_path) as f:
        offer = f.read()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))

    channel = pc.createDataChannel(
        "zolmaren-screen-mouse-v2", negotiated=True, id=0, protocol="zolmaren-screen-wire-v2"
    )

    @channel.on("open")
    def on_open():
        channel.send("hello from aiortc")

    @channel.on("message")
    def on_message(message):
        if message == "bye":
            done.set()
        elif message == "report":
            channel.send("decoded %d %dx%d" % (decoded["count"], decoded["width"], decoded["height"]))
        elif isinstance(message, bytes):
            channel.send(b"echo:" + message)
        else:
            channel.send("echo:" + message)

    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    temporary = answer_path + ".tmp"
    with open(temporary, "w") as f:
        f.write(only_loopback_candidates(pc.localDescription.sdp))
    os.rename(temporary, answer_path)

    try:
        await asyncio.wait_for(done.wait(), time_limit)
    except asyncio.TimeoutError:
        pass
    await pc.close()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: aiortc_peer.py OFFER_PATH ANSWER_PATH [TIME_LIMIT_SECONDS]")
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    asyncio.run(run(sys.argv[1], sys.argv[2], limit))
