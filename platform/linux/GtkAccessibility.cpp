// GTK 3's accessible objects asked for their states after their widget is
// gone. See GtkAccessibility.h.

#include "platform/linux/GtkAccessibility.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <array>
#include <utility>

namespace ZolmarenScreen::Platform {
namespace {

using RefStateSet = AtkStateSet* (*)(AtkObject*);

// The accessible classes whose own state query returns nothing for a
// destroyed widget. A subclass that overrides the query chains up through its
// parent's slot, so each class keeps its own original.
constexpr size_t kMendedClasses = 7;

std::array<RefStateSet, kMendedClasses> gOriginal{};

// The class's own query, and a set that says "defunct" where it gave none.
template <size_t Index>
AtkStateSet* RefStateSetOrDefunct(AtkObject* accessible) {
  AtkStateSet* states = gOriginal[Index] != nullptr ? gOriginal[Index](accessible) : nullptr;
  if (states != nullptr) return states;
  states = atk_state_set_new();
  atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
  return states;
}

template <size_t... Index>
constexpr std::array<RefStateSet, sizeof...(Index)> Menders(std::index_sequence<Index...>) {
  return {&RefStateSetOrDefunct<Index>...};
}

constexpr std::array<RefStateSet, kMendedClasses> kMenders = Menders(std::make_index_sequence<kMendedClasses>{});

}  // namespace

void MendDefunctAccessibleStates() {
  static bool mended = false;
  if (mended) return;
  mended = true;
  const std::array<GType, kMendedClasses> types{
      GTK_TYPE_WINDOW_ACCESSIBLE,        GTK_TYPE_LABEL_ACCESSIBLE, GTK_TYPE_BUTTON_ACCESSIBLE,
      GTK_TYPE_TOGGLE_BUTTON_ACCESSIBLE, GTK_TYPE_LINK_BUTTON_ACCESSIBLE,
      GTK_TYPE_CHECK_MENU_ITEM_ACCESSIBLE, GTK_TYPE_ENTRY_ACCESSIBLE};
  // Every class is initialised before any slot changes: a subclass that does
  // not override the query copies its parent's original, not the mend.
  std::array<gpointer, kMendedClasses> classes{};
  for (size_t i = 0; i < kMendedClasses; ++i) classes[i] = g_type_class_ref(types[i]);
  for (size_t i = 0; i < kMendedClasses; ++i) {
    auto* atkClass = ATK_OBJECT_CLASS(classes[i]);
    gOriginal[i] = atkClass->ref_state_set;
    atkClass->ref_state_set = kMenders[i];
  }
  // The classes stay referenced for the life of the process, as GTK keeps them.
}

}  // namespace ZolmarenScreen::Platform
