#pragma once
// The application's item in the desktop's tray, with its menu. Where a
// StatusNotifierWatcher runs on the session bus the item is a
// StatusNotifierItem whose menu is exported over D-Bus; otherwise it is an
// XEmbed tray icon with a GTK menu. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/VectorIcon.h"

namespace ZolmarenScreen::Platform {

// One line of the menu. Titles are plain text: no markup, no mnemonics.
struct StatusMenuEntry {
  bool separator = false;
  std::string title;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  std::string toolTip;
  std::string keyEquivalent;  // "q" for Quit, else empty
  int tag = 0;                // handed back when the entry is chosen
  std::vector<StatusMenuEntry> submenu;
};

struct StatusItemHandlers {
  std::function<void(int tag)> activated;
  std::function<void()> menuWillOpen;
  // After the chosen entry's `activated`, never before: a menu closed by a
  // choice reports the choice first.
  std::function<void()> menuDidClose;
};

class StatusItem {
 public:
  // Null when the desktop has no tray at all (logged once by the caller).
  static std::unique_ptr<StatusItem> Create(const std::string& id, StatusItemHandlers handlers);
  virtual ~StatusItem() = default;

  // `iconName`: the same picture by its name in the icon theme (installed
  // with the application); where the theme has it and the tray takes names,
  // the name is used, else the image.
  virtual void SetImage(const IconImage& image, const std::string& iconName = {}) = 0;
  virtual void SetToolTip(const std::string& text) = 0;
  // Entries are matched to the menu's items by tag (untagged ones by their
  // order among the untagged): an entry that did not change keeps its item,
  // one whose title, state or tooltip changed is updated in place, and only
  // added, removed or reshaped entries make or destroy items, a few per
  // main-loop turn (a long list arrives over several turns).
  virtual void SetMenu(const std::vector<StatusMenuEntry>& entries) = 0;
  // "StatusNotifierItem" or "XEmbed".
  virtual std::string Kind() const = 0;
};

}  // namespace ZolmarenScreen::Platform
