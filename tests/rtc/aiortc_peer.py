#!/usr/bin/python3
"""An independent WebRTC peer for the interop test, built on aiortc.

Answers the offer in OFFER_PATH (writing the answer to ANSWER_PATH), opens the
data channel negotiated out of band with id 0, echoes every message with an
"echo:" prefix, decodes the video track it receives, and answers "report" with
"decoded <frames> <width>x<height>". "bye" ends it; so does the time limit.
Only the loopback address is used: no STUN server, one host candidate.

Consent freshness (RFC 7675): ZM_CONSENT_INTERVAL (seconds) sets how often
aiortc checks our consent (it gives up after six unanswered checks); "consent"
is answered with "consent <checks received> <own checks answered> <own checks
unanswered>"; after "mute" it answers no check of ours.
"""

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import aiortc_answerer  # noqa: E402
import aioice.ice  # noqa: E402
import aioice.stun  # noqa: E402

consent = {"received": 0, "answered": 0, "unanswered": 0, "muted": False}
if os.environ.get("ZM_CONSENT_INTERVAL"):
    aioice.ice.CONSENT_INTERVAL = float(os.environ["ZM_CONSENT_INTERVAL"])

_request_received = aioice.ice.Connection.request_received


def request_received(self, message, addr, protocol, raw_data):
    if message.message_method == aioice.stun.Method.BINDING:
        consent["received"] += 1
        if consent["muted"]:
            return
    _request_received(self, message, addr, protocol, raw_data)


aioice.ice.Connection.request_received = request_received
_request = aioice.ice.StunProtocol.request


async def request(self, request, addr, integrity_key=None, retransmissions=None):
    # aioice sends its consent checks once each, without retransmissions.
    if retransmissions != 0:
        return await _request(self, request, addr, integrity_key, retransmissions)
    try:
        result = await _request(self, request, addr, integrity_key, retransmissions)
    except aioice.stun.TransactionError:
        consent["unanswered"] += 1
        raise
    consent["answered"] += 1
    return result


aioice.ice.StunProtocol.request = request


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
            elif message == "consent":
                channel.send("consent %d %d %d" % (consent["received"], consent["answered"], consent["unanswered"]))
            elif message == "mute":
                consent["muted"] = True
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
