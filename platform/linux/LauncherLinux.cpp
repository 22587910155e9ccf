// Web pages, folders and e-mail drafts handed to the desktop's programs,
// started with an argument vector (never a shell).

#include <glib.h>

#include <cstdio>

#include "log/ZolmarenLog.h"
#include "platform/Launcher.h"

namespace ZolmarenScreen::Platform {

namespace {

bool Spawn(const std::vector<std::string>& arguments) {
  std::vector<gchar*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  const bool started =
      g_spawn_async(nullptr, argv.data(), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  if (!started) {
    ZolmarenLog("[Zolmaren Screen][App] cannot start program=%@ error=%@", arguments.front(),
                std::string(error != nullptr ? error->message : "unknown"));
    if (error != nullptr) g_error_free(error);
  }
  return started;
}

std::string PercentEscape(const std::string& text, const char* allowed = nullptr) {
  gchar* escaped = g_uri_escape_string(text.c_str(), allowed, FALSE);
  std::string result = escaped != nullptr ? escaped : "";
  g_free(escaped);
  return result;
}

}  // namespace

bool OpenURI(const std::string& uri) {
  // Only the schemes we hand out; anything else is refused.
  const bool allowed = uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 ||
                       uri.rfind("mailto:", 0) == 0 || uri.rfind("file://", 0) == 0;
  if (!allowed || uri.find_first_of(" \n\r\t") != std::string::npos) return false;
  return Spawn({"xdg-open", uri});
}

std::string FileURI(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string result = uri != nullptr ? uri : "";
  g_free(uri);
  return result;
}

bool CanComposeEmail() {
  gchar* program = g_find_program_in_path("xdg-email");
  const bool found = program != nullptr;
  g_free(program);
  return found;
}

bool ComposeEmail(const EmailDraft& draft) {
  std::vector<std::string> arguments{"xdg-email", "--utf8", "--subject", draft.subject, "--body", draft.body};
  for (const auto& file : draft.attachments) {
    arguments.push_back("--attach");
    arguments.push_back(file.string());
  }
  arguments.push_back(draft.recipient);
  return Spawn(arguments);
}

std::string MailtoURI(const std::string& recipient, const std::string& subject, const std::string& body) {
  return "mailto:" + PercentEscape(recipient, "@") + "?subject=" + PercentEscape(subject) + "&body=" + PercentEscape(body);
}

}  // namespace ZolmarenScreen::Platform
