// A viewer asks an instance to mirror its screen: nothing is shared until the
// user answers the question on that instance's screen; a yes accepts the
// request, a no answers the viewer with Request Start Rejected. The viewer's
// pointer input moves this instance's pointer only with the user's grant.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/e2e/TwoInstances.h"

namespace ZolmarenScreen::Testing {
namespace {

std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("ZM_SOURCE_DIR");
  return (root && *root ? std::filesystem::path(root) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path()) / relative;
}

struct ConsentCase {
  const char* name;
  bool allow;
  bool pointerGrant;   // the user granted event posting
  const char* answer;  // the command the viewer hears: 7 accepted, 8 rejected
  const char* logLine;
};

void PrintTo(const ConsentCase& c, std::ostream* out) { *out << c.name; }

class ConsentTest : public TwoInstancesTest, public ::testing::WithParamInterface<ConsentCase> {
 protected:
  AppInstance::Options SenderOptions() const override {
    auto options = TwoInstancesTest::SenderOptions();
    options.grantEventPosting = GetParam().pointerGrant;
    return options;
  }
};

TEST_P(ConsentTest, APeerRequestedMirrorWaitsForTheUsersAnswer) {
  const ConsentCase& c = GetParam();
  // The sender's control endpoint as the other host found it.
  static const std::regex found(R"(Bonjour found device id=\S+ name=.*? activeEndpoint=\[([0-9a-f:]+)\]:(\d+) scope=\d+ interface=(\S+))");
  const std::string log = receiver_->Log();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, found)) << log;
  const std::string address = std::string(match[1]) + "%" + std::string(match[3]);

  TempDir dir;
  const auto out = dir / "answer";
  const size_t mark = sender_->Log().size();
  ChildProcess viewer({"/usr/bin/python3", SourceFile("tests/e2e/e2e_viewer.py"), address, match[2], out.string()},
                      {}, receiver_->Namespace());
  ASSERT_NE(sender_->WaitForLog("remote mirror sender request awaiting consent requestId=4242", mark), std::string::npos);
  // Nothing is shared while the question is open.
  EXPECT_EQ(sender_->Log().find("remote requested mirror sender start", mark), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out));

  ASSERT_TRUE(sender_->AnswerQuestion("Zolmaren Screen", c.allow));
  // Where the user's own hand left the pointer (answering moved it).
  const auto pointerBefore = sender_->PointerPosition();
  ASSERT_TRUE(pointerBefore);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }, kE2eDeadline));
  std::ifstream in(out);
  std::string heard;
  std::getline(in, heard);
  EXPECT_EQ(heard, c.answer);
  EXPECT_NE(sender_->WaitForLog(c.logLine, mark), std::string::npos);
  if (!c.allow) {
    EXPECT_EQ(sender_->Log().find("remote requested mirror sender start", mark), std::string::npos);
    return;
  }
  // The viewer's click (a quarter across, half down) lands on the shared
  // main display only with the user's grant; without it the sender asks for
  // the right.
  if (c.pointerGrant) {
    EXPECT_NE(sender_->WaitForLog("[Pointer Input] received event=Left Mouse Down", mark), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return sender_->PointerPosition() == std::make_pair(SenderOptions().width / 4, SenderOptions().height / 2); }, kE2eDeadline))
        << "pointer at " << sender_->PointerPosition().value_or(std::make_pair(-1, -1)).first;
  } else {
    EXPECT_NE(sender_->WaitForLog("[Pointer Input] macOS input-control permission requested", mark),
              std::string::npos);
    EXPECT_EQ(sender_->Log().find("[Pointer Input] received event=", mark), std::string::npos);
    EXPECT_EQ(sender_->PointerPosition(), pointerBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConsentTest,
    ::testing::Values(ConsentCase{"AllowedWithPointerGrant", true, true, "7",
                                  "remote mirror sender request allowed by user requestId=4242"},
                      ConsentCase{"AllowedWithoutPointerGrant", true, false, "7",
                                  "remote mirror sender request allowed by user requestId=4242"},
                      ConsentCase{"Denied", false, false, "8",
                                  "remote mirror sender request not allowed requestId=4242 reason=user-denied"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZolmarenScreen::Testing
