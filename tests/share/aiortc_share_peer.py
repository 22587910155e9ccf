#!/usr/bin/python3
"""An independent WebRTC peer for the RTP session's interop test, on aiortc.

Answers the offer in OFFER_PATH (the answer goes to ANSWER_PATH), opens the
data channel negotiated out of band with id 0, decodes the video track it
receives, and answers every auxiliary frame of pointer input ("ZMAX", type
"SCRI") with an auxiliary frame of cursor data ("SCRU") whose payload is the
text "decoded <frames> <width>x<height>". Only [::1] is used; the time limit
ends it. aiortc knows only the constrained baseline profile of H.264, so the
offer's main profile is read as that one (the decoder takes either).
"""

import asyncio
import os
import struct
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["::1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

POINTER_INPUT = 0x53435249
CURSOR_DATA = 0x53435255


def auxiliary_frame(packet_type: int, payload: bytes) -> bytes:
    return b"ZMAX" + struct.pack(">III", 2, packet_type, len(payload)) + payload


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
    # aiortc negotiates only the constrained baseline profile of H.264; its
    # decoder takes any profile, so the offer is read as if it named that one.
    offer = offer.replace("profile-level-id=4d0034", "profile-level-id=42e01f")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))

    channel = pc.createDataChannel(
        "zolmaren-screen-mouse-v2", negotiated=True, id=0, protocol="zolmaren-screen-wire-v2"
    )

    @channel.on("message")
    def on_message(message):
        if not isinstance(message, bytes) or len(message) < 16 or message[:4] != b"ZMAX":
            return
        _, packet_type, _ = struct.unpack(">III", message[4:16])
        if packet_type == POINTER_INPUT:
            text = "decoded %d %dx%d" % (decoded["count"], decoded["width"], decoded["height"])
            channel.send(auxiliary_frame(CURSOR_DATA, text.encode()))

    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    temporary = answer_path + ".tmp"
    with open(temporary, "w") as f:
        f.write(only_loopback_candidates(pc.localDescription.sdp))
    os.rename(temporary, answer_path)

    await asyncio.sleep(time_limit)
    await pc.close()


if __name__ == "__main__":
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    asyncio.run(run(sys.argv[1], sys.argv[2], limit))
