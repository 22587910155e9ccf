// Compiled into every test program. Under AddressSanitizer the leak check runs
// when the tests are done, before the process starts to exit: the graphics and
// GLib threads are idle then, whereas at exit they are being torn down, which
// the leak checker's stop-the-world can trip over.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

class LeakCheckEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // A program that sets ZM_SKIP_LEAK_CHECK ends here with its result and no
    // leak check at all (see the render window's scale test).
    if (std::getenv("ZM_SKIP_LEAK_CHECK") != nullptr) {
      std::fflush(nullptr);
      std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    }
    __lsan_do_leak_check();
  }
};

[[maybe_unused]] ::testing::Environment* const kLeakCheck =
    ::testing::AddGlobalTestEnvironment(new LeakCheckEnvironment);

}  // namespace
#endif
