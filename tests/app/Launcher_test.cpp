// Handing things to the desktop: the mailto form of a bug report, and what
// the opener refuses.

#include <gtest/gtest.h>

#include "platform/Launcher.h"
#include "platform/NetworkPathMonitor.h"

namespace ZolmarenScreen::Testing {
namespace {

TEST(LauncherTest, MailtoEscapesEveryReservedByte) {
  EXPECT_EQ(Platform::MailtoURI("support@zolmaren.example", "A & B = C?", "line 1\nline 2 100%#"),
            "mailto:support@zolmaren.example?subject=A%20%26%20B%20%3D%20C%3F&body=line%201%0Aline%202%20100%25%23");
}

TEST(LauncherTest, OnlyOurOwnKindsOfAddressAreOpened) {
  for (const char* uri : {"javascript:alert(1)", "ftp://host/x", "/etc/passwd", "https://a.example/x y",
                          "https://a.example/\nnext", ""}) {
    EXPECT_FALSE(Platform::OpenURI(uri)) << uri;
  }
}

TEST(LauncherTest, FileURIEscapesThePath) {
  EXPECT_EQ(Platform::FileURI("/tmp/Zolmaren Screen/a#b"), "file:///tmp/Zolmaren%20Screen/a%23b");
}

TEST(NetworkPathTest, WirelessNamesAreOnlyRealInterfaces) {
  for (const char* name : {"", "lo", "..", "../../etc", "wlan0/.."}) {
    EXPECT_FALSE(Platform::IsWiFiInterfaceName(name)) << name;
  }
}

}  // namespace
}  // namespace ZolmarenScreen::Testing
