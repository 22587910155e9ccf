#pragma once
// Screen recording and event posting. The display server lets any client read
// the screen and inject input, so these rights are the user's own grants,
// kept in the standard user defaults (kScreenRecordingGrantKey,
// kEventPostingGrantKey) and not granted until the user says so.

#include <functional>

namespace ZolmarenScreen::Platform {

enum class AccessRight { ScreenRecording, EventPosting };

// Whether the user granted the right.
bool PreflightScreenCaptureAccess();
bool PreflightPostEventAccess();

// Asks the user for the event-posting right: true when it is granted already;
// otherwise the request handler (the permission window) is told on the main
// queue and false is returned.
bool RequestPostEventAccess();
bool RequestScreenCaptureAccess();

// Records the user's answer.
void SetAccessGranted(AccessRight right, bool granted);

// Installed by whatever asks the user; called on the main queue.
void SetAccessRequestHandler(std::function<void(AccessRight)> handler);

}  // namespace ZolmarenScreen::Platform
