#pragma once
// This machine's names.

#include <string>

namespace ZolmarenScreen::Platform {

// The name the user gave the machine (hostnamed's pretty host name on the
// system bus); empty when there is none or no service answers.
std::string LocalizedHostName();
// The host name; empty when unknown.
std::string HostName();

}  // namespace ZolmarenScreen::Platform
