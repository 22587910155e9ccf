#pragma once
// Handing things to the user's other programs: web pages and folders to the
// default handler, e-mail drafts to the mail composer. Programs are started
// with an argument vector, never through a shell.

#include <filesystem>
#include <string>
#include <vector>

namespace ZolmarenScreen::Platform {

// Opens an http(s), mailto or file URI with the desktop's default handler
// ("xdg-open"). False when it could not be started.
bool OpenURI(const std::string& uri);

struct EmailDraft {
  std::string recipient;
  std::string subject;
  std::string body;
  std::vector<std::filesystem::path> attachments;
};

// True when a mail composer ("xdg-email") is on PATH.
bool CanComposeEmail();
// Starts the composer with the draft; the user sends it. False when it could
// not be started.
bool ComposeEmail(const EmailDraft& draft);

// A file:// URI for a local path, every reserved byte escaped.
std::string FileURI(const std::filesystem::path& path);

// "mailto:ADDRESS?subject=...&body=..." with every reserved byte %-escaped.
std::string MailtoURI(const std::string& recipient, const std::string& subject, const std::string& body);

}  // namespace ZolmarenScreen::Platform
