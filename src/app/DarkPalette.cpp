/*
 * Overwrites the main colour roles of a palette with dark ones and returns it; roles not set here
 * keep the caller's colours.
 */
#include "app/DarkPalette.h"

#include <QColor>

namespace nl::app {

QPalette darkPalette(QPalette palette) {
    const QColor window(50, 50, 52), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(42, 110, 210));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    // These must follow the calls above, which set a role for all colour groups: disabled text is
    // first 230 like the rest, then 127 here.
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return palette;
}

} // namespace nl::app
