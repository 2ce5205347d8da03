#pragma once

// The archive search pane's search field and the hints list under it.
// - `SearchField`: a search field with recent searches that shows its hints view again when the
//   user clicks into it or moves its cursor while editing, the list is hidden and the field holds
//   text.
// - `HintsView`: holds the hints table; a click on it beside the table hides it.
// Main thread only.

#include "widgets/NLASearchField.h"

#include <QPointer>

namespace nl::archive {

class HintsView : public QWidget {
    Q_OBJECT
public:
    explicit HintsView(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class SearchField : public NLASearchField {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);

    HintsView* hintsView() const { return m_hintsView; }
    void setHintsView(HintsView* view) { m_hintsView = view; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void selectionChanged();

    QPointer<HintsView> m_hintsView;
};

} // namespace nl::archive
