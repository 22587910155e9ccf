// The login item as a desktop entry in the autostart folder, written and read
// with GLib's key-file reader, so the escaping is the desktop's own.

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/AutostartEntry.h"

namespace ZolmarenScreen::Platform {

namespace {

constexpr const char* kGroup = "Desktop Entry";

// The Exec key's quoting: a path with reserved characters goes inside double
// quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash; the key file then
// escapes each backslash again when it is written.
std::string QuoteExecArgument(const std::string& argument) {
  bool needsQuotes = argument.empty();
  for (char c : argument) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos) needsQuotes = true;
  }
  if (!needsQuotes) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// "%%" stands for "%" in an Exec value.
std::string WithoutFieldEscapes(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    plain += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return plain;
}

}  // namespace

std::string AutostartExecValue(const std::filesystem::path& program) {
  // A literal '%' in Exec is written "%%".
  std::string quoted = QuoteExecArgument(program.string());
  std::string value;
  for (char c : quoted) {
    value += c;
    if (c == '%') value += '%';
  }
  return value;
}

AutostartStatus ReadAutostartStatus(const std::filesystem::path& file) {
  GKeyFile* keys = g_key_file_new();
  if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(keys);
    return AutostartStatus::NotRegistered;
  }
  AutostartStatus status = AutostartStatus::Enabled;
  const bool hidden = g_key_file_get_boolean(keys, kGroup, "Hidden", nullptr);
  const bool disabled = g_key_file_has_key(keys, kGroup, "X-GNOME-Autostart-enabled", nullptr) &&
                        !g_key_file_get_boolean(keys, kGroup, "X-GNOME-Autostart-enabled", nullptr);
  if (hidden || disabled) {
    status = AutostartStatus::RequiresApproval;
  } else {
    gchar* exec = g_key_file_get_string(keys, kGroup, "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec == nullptr || !g_shell_parse_argv(exec, &argc, &argv, nullptr) || argc < 1 ||
        ::access(WithoutFieldEscapes(argv[0]).c_str(), X_OK) != 0) {
      status = AutostartStatus::NotFound;
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(keys);
  return status;
}

bool WriteAutostartEntry(const std::filesystem::path& file, const std::string& name,
                         const std::filesystem::path& program, std::string* error) {
  if (ReadAutostartStatus(file) == AutostartStatus::RequiresApproval) {
    if (error) *error = "the user turned the autostart entry off";
    return false;
  }
  std::error_code made;
  std::filesystem::create_directories(file.parent_path(), made);
  GKeyFile* keys = g_key_file_new();
  g_key_file_set_string(keys, kGroup, "Type", "Application");
  g_key_file_set_string(keys, kGroup, "Name", name.c_str());
  g_key_file_set_string(keys, kGroup, "Exec", AutostartExecValue(program).c_str());
  g_key_file_set_boolean(keys, kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(keys, kGroup, "NoDisplay", TRUE);
  g_key_file_set_boolean(keys, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  GError* failure = nullptr;
  const bool saved = g_key_file_save_to_file(keys, file.c_str(), &failure);
  if (!saved && error) *error = failure != nullptr ? failure->message : "cannot write the autostart entry";
  if (failure != nullptr) g_error_free(failure);
  g_key_file_free(keys);
  return saved;
}

}  // namespace ZolmarenScreen::Platform
