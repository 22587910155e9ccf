"""What the aiortc interop peers share: an aiortc peer connection that answers
an offer on [::1] only (no STUN server, one host candidate), decodes the video
track it receives, and opens the data channel negotiated out of band with id 0.
"""

import asyncio
import os

import aioice.ice

# aioice leaves loopback out of its host addresses; the tests run on [::1] only.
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


async def answer(offer: str, answer_path: str, on_channel):
    """Answers the offer, writing the answer to answer_path once complete.
    on_channel(channel, decoded) binds the data channel's handlers; decoded
    holds the count and size of the pictures decoded so far. Returns the
    peer connection."""
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    decoded = {"count": 0, "width": 0, "height": 0}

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

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    channel = pc.createDataChannel(
        "zolmaren-screen-mouse-v2", negotiated=True, id=0, protocol="zolmaren-screen-wire-v2"
    )
    on_channel(channel, decoded)

    local = await pc.createAnswer()
    await pc.setLocalDescription(local)
    temporary = answer_path + ".tmp"
    with open(temporary, "w") as f:
        f.write(only_loopback_candidates(pc.localDescription.sdp))
    os.rename(temporary, answer_path)
    return pc
