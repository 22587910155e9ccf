#pragma once
// The WebRTC layer's transport half in one include.

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"
#include "rtc/Message.h"
#include "rtc/PeerConnection.h"
#include "rtc/Track.h"
