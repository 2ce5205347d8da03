#pragma once

// A bitmap image in a scroll view, fitted to the visible area or at a manual magnification
// between 0.01 and 20, optionally inverted, that the user drags with the hand cursor when it is
// larger than the visible area. The view's bounds are the image's pixels: its size on screen is
// the pixel size divided by the device pixel ratio, times the zoom, so that zoom 1 shows one image
// pixel per device pixel. NLAScrollView (NLAScrollView.h) hosts it and zooms with Alt and the
// wheel. Main thread only.

#include <cstdint>

#include <QImage>
#include <QWidget>

namespace nl {

class NLAScrollView;

class CGImageView : public QWidget {
    Q_OBJECT
public:
    enum AutoZoom : std::int64_t { Manual = 0, Fit = 1, ZoomToRect = 2 };
    // The lower bound of the manual zoom: the 32-bit float nearest 0.01.
    static constexpr double minimumZoom = static_cast<double>(0.01f);
    static constexpr double maximumZoom = 20;

    explicit CGImageView(QWidget* parent = nullptr);

    const QImage& image() const { return m_image; }
    // The same image does nothing; one of the same pixel size keeps zoom and position; any other
    // scrolls to the origin and applies the zoom mode again.
    void setImage(const QImage& image);

    double zoom() const { return m_zoom; }
    // Sizes the view for a magnification, without clamping.
    void setZoom(double zoom);
    void updateZoom();
    // Manual zoom, clamped, centred on the middle of the visible part (or a point in image pixels).
    void setManualZoom(double zoom);
    void setManualZoom(double zoom, QPointF center);
    void setAutoZoomToFit();
    void setAutoZoomToRect(const QRectF& rect);
    std::int64_t autoZoom() const { return m_autoZoom; }
    void setAutoZoom(std::int64_t mode) { m_autoZoom = mode; }

    bool inverted() const { return m_inverted; }
    void setInverted(bool inverted);

    bool isDown() const { return m_isDown; }
    QPointF initialPoint() const { return m_initialPoint; }
    QPointF initialOrigin() const { return m_initialOrigin; }

    // Whether all of the image is visible (also true without a scroll view).
    bool isViewCompletelyVisible() const;
    // The visible part in image pixels.
    QRectF visibleImageRect() const;

    // Follow the scroll view's size (a fitted image follows the window); set when placed in an
    // NLAScrollView.
    void setTracksScrollViewSize(bool tracks) { m_tracksScrollView = tracks; }
    bool tracksScrollViewSize() const { return m_tracksScrollView; }

    NLAScrollView* scrollView() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateCursor();
    qreal pixelRatio() const;
    const QImage& sourceImage() const;

    QImage m_image;
    double m_zoom = 1;
    std::int64_t m_autoZoom = Manual;
    bool m_inverted = false;
    bool m_isDown = false;
    bool m_tracksScrollView = false;
    QPointF m_initialPoint, m_initialOrigin;
    // The inverted copy and the smoothly reduced copy at the current zoom, made on demand.
    mutable QImage m_invertedCache;
    mutable QImage m_scaledCache;
    mutable double m_scaledZoom = 0;
    mutable bool m_scaledInverted = false;
};

} // namespace nl
