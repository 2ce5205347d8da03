#pragma once

// The pieces of the overview and folder inspectors' headers that both draw alike: the state
// symbol (favourite, archive, trash) and the lock button, with what a screen reader says. Main
// thread only.

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::inspectors::header {

// One row: the picture (a square of pictureSize), the name field, the state symbol and the lock
// button, added to `column`. The widgets carry the object names the tests and screenshots find.
struct Row {
    QLabel* picture = nullptr;
    QLineEdit* name = nullptr;
    QLabel* state = nullptr;
    QToolButton* lock = nullptr;
};
Row makeRow(QVBoxLayout* column, const QString& objectName, const QString& pictureName, int pictureSize,
            const QString& nameField, const QString& lockToolTip);

// The state label shows the symbol of a favourite (4), archived (8) or trashed (16) state and
// hides for any other.
void showState(QLabel* label, int state);
// A symbol drawn into the label (the description as text without one).
void showSymbol(QLabel* label, const QPixmap& symbol, const QString& description);
// The lock button: checkable, with the lock symbol.
void setUpLockButton(QToolButton* button, const QString& toolTip);

} // namespace nl::inspectors::header
