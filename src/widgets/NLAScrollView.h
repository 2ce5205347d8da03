#pragma once

// The scroll view that hosts a CGImageView: it fits the image to its visible area, keeps a fitted
// image fitted when resized, and zooms with Alt and the wheel. Main thread only.

#include <QScrollArea>

namespace nl {

class CGImageView;

class NLAScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit NLAScrollView(QWidget* parent = nullptr);
    // Places the image view as the document view; it then fits itself and follows resizes.
    void setImageView(CGImageView* view);
    CGImageView* imageView() const;

signals:
    // Alt and the wheel changed the zoom.
    void zoomEditor();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace nl
