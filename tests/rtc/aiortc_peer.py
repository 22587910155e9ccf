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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import aiortc_answerer  # noqa: E402


async def run(offer_path: str, answer_path: str, time_limit: float) -> None:
    done = asyncio.Event()

    def on_channel(channel, decoded):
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

    with open(offer_path) as f:
        offer = f.read()
    pc = await aiortc_answerer.answer(offer, answer_path, on_channel)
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
