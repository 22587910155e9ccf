#pragma once
// Alerts and small fixed-layout windows. Main thread only.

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
};

// Brings the application forward and runs the alert until it is dismissed
// (the main queue keeps running meanwhile). Without a display only logs.
void RunModalAlert(const AlertSpec& alert);

enum class TextColour { Label, Secondary, Tertiary };

// Frames are x, y, width, height in points, origin at the bottom left of the
// window's content.
struct WindowElement {
  enum class Kind { Label, Button, AppIcon };
  Kind kind = Kind::Label;
  std::string id;  // labels whose text changes later
  std::string text;
  double x = 0, y = 0, width = 0, height = 0;
  double fontSize = 13;
  int fontWeight = 400;  // 400 regular, 600 semibold
  TextColour colour = TextColour::Label;
  std::function<void()> action;  // buttons
};

struct WindowSpec {
  std::string title;
  double width = 0;
  double height = 0;
  std::vector<WindowElement> elements;
};

// Built once, hidden (not destroyed) when the user closes it.
class FixedWindow {
 public:
  // Null without a display.
  static std::unique_ptr<FixedWindow> Create(const WindowSpec& spec);
  virtual ~FixedWindow() = default;
  virtual void SetLabelText(const std::string& id, const std::string& text) = 0;
  // Centres the window, makes it key and brings it to the front.
  virtual void Show() = 0;
};

}  // namespace ZolmarenScreen::Platform
