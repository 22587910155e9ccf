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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import aiortc_answerer  # noqa: E402

POINTER_INPUT = 0x53435249
CURSOR_DATA = 0x53435255


def auxiliary_frame(packet_type: int, payload: bytes) -> bytes:
    return b"ZMAX" + struct.pack(">III", 2, packet_type, len(payload)) + payload


async def run(offer_path: str, answer_path: str, time_limit: float) -> None:
    def on_channel(channel, decoded):
        @channel.on("message")
        def on_message(message):
            if not isinstance(message, bytes) or len(message) < 16 or message[:4] != b"ZMAX":
                return
            _, packet_type, _ = struct.unpack(">III", message[4:16])
            if packet_type == POINTER_INPUT:
                text = "decoded %d %dx%d" % (decoded["count"], decoded["width"], decoded["height"])
                channel.send(auxiliary_frame(CURSOR_DATA, text.encode()))

    with open(offer_path) as f:
        offer = f.read()
    # aiortc negotiates only the constrained baseline profile of H.264; its
    # decoder takes any profile, so the offer is read as if it named that one.
    offer = offer.replace("profile-level-id=4d0034", "profile-level-id=42e01f")
    pc = await aiortc_answerer.answer(offer, answer_path, on_channel)
    await asyncio.sleep(time_limit)
    await pc.close()


if __name__ == "__main__":
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    asyncio.run(run(sys.argv[1], sys.argv[2], limit))
