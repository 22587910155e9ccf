#pragma once
// What the toolkit's accessible objects answer an assistive technology,
// mended where GTK 3 answers wrongly.

namespace ZolmarenScreen::Platform {

// Once its widget is destroyed, GTK 3's accessible object of a window, a
// label, a button (and a toggle or link button), a check menu item or an entry
// answers a state query with no state set at all. The accessibility bridge
// keeps objects it has just reported in events for a few seconds after their
// widget is gone, and lists them in its cache with their states: a missing
// set is a burst of ATK and GObject criticals in this process on every read
// of the tree in that time (a closed question, a rebuilt menu). After this
// call such an object answers as every other one whose widget is gone: a
// state set holding "defunct". Call once the toolkit is initialised.
void MendDefunctAccessibleStates();

}  // namespace ZolmarenScreen::Platform
