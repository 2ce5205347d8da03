#pragma once

// The pieces of the overview and folder inspectors' headers that both draw alike: the state
// symbol (favourite, archive, trash) and the lock button, with what a screen reader says. Main
// thread only.

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QToolButton>

namespace nl::inspectors::header {

// The state label shows the symbol of a favourite (4), archived (8) or trashed (16) state and
// hides for any other.
void showState(QLabel* label, int state);
// A symbol drawn into the label (the description as text without one).
void showSymbol(QLabel* label, const QPixmap& symbol, const QString& description);
// The lock button: checkable, with the lock symbol.
void setUpLockButton(QToolButton* button, const QString& toolTip);

} // namespace nl::inspectors::header
