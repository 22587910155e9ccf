#pragma once
// Screen recording and event posting. The display server lets any client read
// the screen and inject input, so these rights are the user's own grants,
// kept in the standard user defaults (kScreenRecordingGrantKey,
// kEventPostingGrantKey) and not granted until the user says so.

#include <cstdint>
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

// Told of every answer SetAccessGranted records (the right and whether it is
// granted now), on the thread that recorded it, after the grant is stored:
// what a right allowed can be undone the moment it is withdrawn. Any thread;
// returns the id that RemoveAccessObserver takes.
uint64_t AddAccessObserver(std::function<void(AccessRight, bool granted)> observer);
void RemoveAccessObserver(uint64_t id);

}  // namespace ZolmarenScreen::Platform
