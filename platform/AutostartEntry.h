#pragma once
// A program started when the user logs in: a desktop entry in the user's
// autostart folder.

#include <filesystem>
#include <string>

namespace ZolmarenScreen::Platform {

enum class AutostartStatus : int32_t {
  NotRegistered = 0,     // no entry
  Enabled = 1,           // an entry that starts the program
  RequiresApproval = 2,  // the user turned the entry off (Hidden=true or not enabled for this desktop)
  NotFound = 3,          // the entry names a program that is not there
};

// `file` is the entry ($XDG_CONFIG_HOME/autostart/<id>.desktop).
AutostartStatus ReadAutostartStatus(const std::filesystem::path& file);

// Writes the entry: Name, the program (escaped for the Exec key, so paths with
// spaces survive), Terminal=false. An entry the user turned off is left alone
// (false, with `error` saying so). Creates the folder.
bool WriteAutostartEntry(const std::filesystem::path& file, const std::string& name,
                         const std::filesystem::path& program, std::string* error);

// The Exec value that starts `program` without arguments.
std::string AutostartExecValue(const std::filesystem::path& program);

}  // namespace ZolmarenScreen::Platform
