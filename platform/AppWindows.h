#pragma once
// Alerts and the application's small windows (permission, About). Main
// thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZolmarenScreen::Platform {

enum class AlertStyle { Informational, Critical };

struct AlertSpec {
  AlertStyle style = AlertStyle::Informational;
  std::string message;
  std::string informativeText;
  std::string button = "OK";
  // A second button, and what it does once the alert is gone (optional).
  std::string secondButton;
  std::function<void()> secondAction;
};

// Brings the application forward and runs the alert until it is dismissed
// (the main queue keeps running meanwhile); true then. The alert carries the
// application's name as its title and icon, and Escape dismisses it. Without
// a display, or once the application is ending, it only logs and returns
// false.
bool RunModalAlert(const AlertSpec& alert);

enum class TextColour { Label, Secondary, Tertiary };

// One piece of a window's content. Texts are plain (never markup) and wrap at
// the window's width.
struct WindowElement {
  enum class Kind { Label, Button, AppIcon };
  Kind kind = Kind::Label;
  std::string id;  // labels and buttons whose text changes later
  std::string text;
  double fontSize = 13;  // points
  int fontWeight = 400;  // 400 regular, 600 semibold
  TextColour colour = TextColour::Label;
  // Buttons: the name assistive technologies read, when the title alone
  // does not tell the button from the window's others.
  std::string accessibleName;
  std::function<void()> action;  // buttons
};

// A band of the window, top to bottom: the application's icon (when asked
// for) left of a column of texts, the buttons right of the column or in a
// row below it.
struct WindowSection {
  bool icon = false;
  double iconSize = 64;  // points
  std::vector<WindowElement> texts;
  std::vector<WindowElement> buttons;
  bool buttonsBelow = false;
  bool centred = false;  // a row of buttons alone, centred
};

struct WindowSpec {
  std::string title;
  double textWidth = 420;  // points: where the longest texts wrap
  std::vector<WindowSection> sections;
};

// Built once, hidden (not destroyed) when the user closes it (Escape closes
// it too). It opens at its content's natural size.
class FixedWindow {
 public:
  // Null without a display.
  static std::unique_ptr<FixedWindow> Create(const WindowSpec& spec);
  virtual ~FixedWindow() = default;
  virtual void SetLabelText(const std::string& id, const std::string& text) = 0;
  // A button's title and the name assistive technologies read for it.
  virtual void SetButtonTitle(const std::string& id, const std::string& title, const std::string& accessibleName) = 0;
  // Centres the window, makes it key and brings it to the front (nothing
  // once the application is ending).
  virtual void Show() = 0;
  // Hides it, as the user's close does.
  virtual void Close() = 0;
};

// The application is ending: every alert that runs ends as if dismissed
// (RunModalAlert returns false, no second action runs), the windows made
// here and the open consent questions close, and none opens from now on.
void CloseAllWindowsForTermination();

}  // namespace ZolmarenScreen::Platform
