#include "archive/ui/SearchField.h"

#include <QMouseEvent>

namespace nl::archive {

HintsView::HintsView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("hintsView"));
}

void HintsView::mousePressEvent(QMouseEvent* event) {
    hide();
    event->accept();
}

SearchField::SearchField(QWidget* parent) : NLASearchField(parent) {
    setObjectName(QStringLiteral("searchField"));
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] { selectionChanged(); });
}

void SearchField::mousePressEvent(QMouseEvent* event) {
    NLASearchField::mousePressEvent(event);
    selectionChanged();
}

void SearchField::selectionChanged() {
    if (hasFocus() && m_hintsView && m_hintsView->isHidden() && !text().isEmpty())
        m_hintsView->show();
}

} // namespace nl::archive
