// ZolmarenLoginHelper: no window, no main loop; it does its work and ends.

#include "login-helper/LoginHelper.h"

int main() {
  return ZolmarenScreen::LoginHelper::RunLoginHelper(ZolmarenScreen::LoginHelper::LoginHelperEnvironment::Machine());
}
