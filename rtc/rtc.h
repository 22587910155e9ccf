#pragma once
// The WebRTC layer in one include: the peer connection with its tracks and
// data channels, descriptions and candidates, and the media handlers of a
// track's chain (packetizers, depacketizers, RTCP handlers).

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"
#include "rtc/Message.h"
#include "rtc/NalUnit.h"
#include "rtc/PeerConnection.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/RtpPacketizer.h"
#include "rtc/Track.h"
