#!/usr/bin/python3
"""aiortc ends for the loss benchmark (a standard WebRTC stack at its defaults).

  receive OFFER ANSWER REPORT SECONDS
      Answers the offer in OFFER (the answer goes to ANSWER), decodes the video
      it receives and, after SECONDS, writes "<decoded pictures> <resends
      arrived> <resends too late> <resends needless>" to REPORT (too late:
      behind what the jitter buffer still holds, so dropped; needless: of a
      packet that had arrived already).
  send CLIP_DIR FRAMES FPS OFFER ANSWER
      An aiortc sender: writes its offer to OFFER, takes the answer from
      ANSWER once it exists, sends the access units CLIP_DIR/<n>.h264 (n from
      0) as they are, FRAMES of them at FPS, and resends what the receiver
      asks for as aiortc does. With "receive" in a process of its own, it is
      the same set-up as our sender's.

Only [::1] is used. aiortc negotiates only the constrained baseline profile of
H.264; its decoder takes any profile, so offers are read as naming that one.
"""

import asyncio
import fractions
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import aiortc_answerer  # noqa: E402

import av  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription  # noqa: E402
from aiortc import jitterbuffer, rtcrtpreceiver  # noqa: E402
from aiortc.codecs import is_rtx  # noqa: E402
from aiortc.mediastreams import MediaStreamTrack  # noqa: E402
from aiortc.utils import uint16_add  # noqa: E402

resends = {"arrived": 0, "late": 0, "needless": 0, "current": False}
arrived = set()


def count_resends() -> None:
    """Counts, in the receiver, the resends that arrive and those the jitter
    buffer drops because it has passed them already."""
    handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet
    add = jitterbuffer.JitterBuffer.add

    async def handle_rtp_packet(self, packet, arrival_time_ms):
        codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
        resends["current"] = codec is not None and is_rtx(codec)
        if resends["current"]:
            resends["arrived"] += 1
        try:
            await handle(self, packet, arrival_time_ms)
        finally:
            resends["current"] = False

    def jitter_add(self, packet):
        if resends["current"] and packet.sequence_number in arrived:
            resends["needless"] += 1
        elif resends["current"] and self._origin is not None:
            delta = uint16_add(packet.sequence_number, -self._origin)
            misorder = uint16_add(self._origin, -packet.sequence_number)
            if misorder < delta and misorder < jitterbuffer.MAX_MISORDER:
                resends["late"] += 1
        arrived.add(packet.sequence_number)
        return add(self, packet)

    rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle_rtp_packet
    jitterbuffer.JitterBuffer.add = jitter_add


def baseline(sdp: str) -> str:
    for profile in ("4d0034", "640034"):
        sdp = sdp.replace("profile-level-id=" + profile, "profile-level-id=42e01f")
    return sdp


def write_report(path: str, count: int) -> None:
    with open(path + ".tmp", "w") as f:
        f.write("%d %d %d %d\n" % (count, resends["arrived"], resends["late"], resends["needless"]))
    os.rename(path + ".tmp", path)


async def receive(offer_path: str, answer_path: str, report_path: str, seconds: float) -> None:
    with open(offer_path) as f:
        offer = baseline(f.read())
    decoded = {}
    count_resends()

    def on_channel(channel, counts):
        decoded.update(counts=counts)

    pc = await aiortc_answerer.answer(offer, answer_path, on_channel)
    await asyncio.sleep(seconds)
    write_report(report_path, decoded["counts"]["count"])
    await pc.close()


class AccessUnits(MediaStreamTrack):
    """Pre-encoded access units as packets, at a fixed rate."""

    kind = "video"

    def __init__(self, units, fps):
        super().__init__()
        self._units = units
        self._fps = fps
        self._next = 0
        self._start = None

    async def recv(self):
        loop = asyncio.get_event_loop()
        if self._start is None:
            self._start = loop.time()
        if self._next >= len(self._units):
            await asyncio.sleep(3600)
        due = self._start + self._next / self._fps
        await asyncio.sleep(max(0.0, due - loop.time()))
        packet = av.Packet(self._units[self._next])
        packet.pts = self._next
        packet.time_base = fractions.Fraction(1, self._fps)
        self._next += 1
        return packet


async def send(clip_dir: str, frames: int, fps: int, offer_path: str, answer_path: str) -> None:
    units = []
    for i in range(frames):
        with open(os.path.join(clip_dir, "%d.h264" % i), "rb") as f:
            units.append(f.read())
    sender = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    transceiver = sender.addTransceiver(AccessUnits(units, fps), direction="sendonly")
    codecs = RTCRtpSender.getCapabilities("video").codecs
    transceiver.setCodecPreferences([c for c in codecs if c.mimeType in ("video/H264", "video/rtx")])
    await sender.setLocalDescription(await sender.createOffer())
    with open(offer_path + ".tmp", "w") as f:
        f.write(aiortc_answerer.only_loopback_candidates(sender.localDescription.sdp))
    os.rename(offer_path + ".tmp", offer_path)
    while not os.path.exists(answer_path):
        await asyncio.sleep(0.05)
    with open(answer_path) as f:
        answer = f.read()
    await sender.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await asyncio.sleep(frames / fps + 8)
    await sender.close()


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[1] == "receive":
        asyncio.run(receive(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])))
    elif len(sys.argv) >= 7 and sys.argv[1] == "send":
        asyncio.run(send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]))
    else:
        sys.exit(__doc__)
