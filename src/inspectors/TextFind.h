#pragma once

// Find in a text view (QTextEdit or QPlainTextEdit): selects the next match after the cursor,
// wrapping round to the start; a miss keeps the selection. Main thread.

#include <QString>
#include <QTextCursor>

namespace nl::inspectors {

template <class TextView>
bool findNextWrapping(TextView& view, const QString& needle) {
    if (needle.isEmpty())
        return false;
    if (view.find(needle))
        return true;
    const QTextCursor kept = view.textCursor();
    view.moveCursor(QTextCursor::Start);
    if (view.find(needle))
        return true;
    view.setTextCursor(kept);
    return false;
}

} // namespace nl::inspectors
