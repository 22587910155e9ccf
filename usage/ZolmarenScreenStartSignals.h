#pragma once
// The fire-and-forget signals of a started Extend or Mirror: one POST each,
// on a session of its own, without logging, storing or retrying anything.
// The application calls them on the main thread after each successful start.

#include <string>

#include "usage/UsageReporting.h"

namespace ZolmarenScreen {

// "/api/zolmaren/screen/mac-extend", event "extend-screen-started".
void SendExtendScreenStartedSignal(const UsageSessionConfiguration& configuration = {});
// "/api/zolmaren/screen/mac-mirror", event "mirror-screen-started".
void SendMirrorScreenStartedSignal(const UsageSessionConfiguration& configuration = {});

// The common sender: POSTs {"event": event, "version": the application's
// version} to `url`, with time-outs of 3 seconds; redirects are followed.
// `http` gives the trusted certificates and the delivery; its time-outs and
// redirect choice are replaced.
void SendScreenStartedSignalToURL(const std::string& url, const std::string& event,
                                  const Platform::HttpSessionConfiguration& http = {});

// The application's version text: the short version, else the build number,
// else "Unknown".
std::string UsageAppVersionString();

}  // namespace ZolmarenScreen
