#pragma once

// RatingControl: a rating of 0 to 5 drawn as five stars, the unset ones as small placeholder
// dots. When editable, a click on a star sets the rating to it (a click on the star of the rating
// shown clears it), and the keys 0 to 5, Left and Right change it; each change by the user emits
// ratingSelected. A mixed control stands for items rated differently (it shows their mean, its
// stars drawn fainter): a click on any star, the one shown too, selects that rating for all.
// Main thread only.

#include <QWidget>

namespace nl {

class RatingControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumRating = 5;
    static constexpr int starWidth = 14;

    explicit RatingControl(QWidget* parent = nullptr);

    int rating() const { return m_rating; }
    // Shows a rating (clamped to 0 … 5); emits nothing.
    void setRating(int rating);
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable);
    bool isMixed() const { return m_mixed; }
    void setMixed(bool mixed);

    // The rating a click at x gives.
    int ratingAt(int x) const;

    QSize sizeHint() const override { return {starWidth * maximumRating, starWidth}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void ratingSelected(int rating);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void choose(int rating);

    int m_rating = 0;
    bool m_editable = false;
    bool m_mixed = false;
};

} // namespace nl
