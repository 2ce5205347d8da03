#pragma once

// A pop-up button whose closed face shows a title of its own ("Sort by Name") rather than the
// chosen item's text. Items carry an integer tag as their data; the chosen item is the one the
// open menu marks. Without a title the face shows the chosen item, as a plain combo box does.
//
// Main thread only.

#include <QComboBox>

namespace nl::browser {

class PopUpButton : public QComboBox {
    Q_OBJECT
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    void addItemWithTag(const QString& title, int tag);
    // The first item with the tag that is not hidden (-1: none).
    int indexOfItemWithTag(int tag) const;
    // That item's title; empty when there is none.
    QString titleOfItemWithTag(int tag) const;
    // Chooses the first shown item with the tag; false (the choice unchanged) when there is none.
    bool selectItemWithTag(int tag);
    void setItemHidden(int index, bool hidden);
    bool isItemHidden(int index) const;

    QString title() const { return m_title; }
    void setTitle(const QString& title);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize withTitle(QSize size) const;

    QString m_title;
};

} // namespace nl::browser
