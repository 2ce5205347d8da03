#pragma once

// The routed actions a command unit answers: each unit lists its actions (the name the menus and
// the toolbar send, and the unit's member that runs it), and the browser hands each one to the
// window's routing as an action handler of its own (ViewController::addActionHandler), so the
// chain finds the browser, validates the action there and runs the unit's member, also for undo
// and redo. Main thread only.

#include <QVariant>

namespace nl::browser {

template <class Unit>
struct UnitAction {
    const char* name;
    void (Unit::*run)(const QVariant& sender);
};

} // namespace nl::browser
