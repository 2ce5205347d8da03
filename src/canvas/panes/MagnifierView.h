#pragma once

// The drawing view of the magnifier pane: the canvas's display image around one pixel at four
// points per image pixel (nearest neighbour), that pixel's middle on the view's middle under a
// green cross, and the last measurement: a red diagonal cross on the star's centroid with the
// aperture and annulus masks (at opacity 0.25) centred on the view's middle.
//
// The display image is the canvas's own QImage, shared: each new centre copies only the pixels
// in view, and that picture stays shown until the next centre, even once the display image has
// been taken away (a reload while the gallery hides the canvas). Positions are image coordinates
// (pixel i on [i, i + 1), y down); the centre is always a pixel's middle. The view keeps the
// channel buffer the pane measures on but draws nothing from it.
//
// Main thread only.

#include "foundation/math/Geometry.h"

#include <memory>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

namespace nl {
class PixelBuffer;
} // namespace nl

namespace nl::canvas {

class MagnifierView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kScale = 4; // points per image pixel

    explicit MagnifierView(QWidget* parent = nullptr);

    // The display image of the canvas (null for none); shown from the next setCenter(), which
    // hides the picture when there is none.
    const QImage& image() const { return m_image; }
    void setImage(const QImage& image) { m_image = image; }

    // Stores the buffer and moves the centre to (0, 0); with a buffer the picture stays hidden
    // until the next setCenter().
    const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return m_pixelBuffer; }
    void setPixelBuffer(std::shared_ptr<PixelBuffer> buffer);

    // Shows the pixel under `point` with its middle on the view's middle; the picture is hidden
    // without an image, or when no pixel of the image falls in the view. The centroid's cross
    // follows.
    Point center() const { return m_center; }
    void setCenter(Point point);
    // The measured centroid; NaN in either coordinate for none (its cross and the aperture are
    // then hidden, the annulus shown).
    Point centroid() const { return m_centroid; }
    void setCentroid(Point centroid);

    // The masks of the last measurement (null for none) and their colours.
    void setAperturePixelBuffer(std::shared_ptr<PixelBuffer> mask);
    void setAnnulusPixelBuffer(std::shared_ptr<PixelBuffer> mask);
    const std::shared_ptr<PixelBuffer>& aperturePixelBuffer() const { return m_aperture.mask; }
    const std::shared_ptr<PixelBuffer>& annulusPixelBuffer() const { return m_annulus.mask; }
    QColor apertureColor() const { return m_aperture.color; }
    void setApertureColor(const QColor& color);
    QColor annulusColor() const { return m_annulus.color; }
    void setAnnulusColor(const QColor& color);

    // What the view shows (for the pane and tests).
    bool isImageShown() const { return m_imageShown; }
    // The image pixels in view (cut to the image); empty while the picture is hidden.
    QRect sourceRect() const { return m_imageShown ? m_source : QRect(); }
    // Where the centroid's cross stands, in view points (y down); meaningful with a centroid.
    QPointF centroidPosition() const;
    bool isCentroidShown() const;
    bool isApertureShown() const;
    bool isAnnulusShown() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Mask {
        std::shared_ptr<PixelBuffer> mask;
        QColor color = QColor(0, 255, 0);
        QImage picture; // the mask in its colour, made when either changes
        void refresh();
    };

    QPointF middle() const;
    void drawMask(QPainter& painter, const Mask& mask) const;

    QImage m_image;
    QImage m_picture;     // the part of the image in view at the last centre
    QRectF m_pictureRect; // where it stands, in view points
    std::shared_ptr<PixelBuffer> m_pixelBuffer;
    Point m_center;
    Point m_centroid;
    bool m_imageShown = false;
    QRect m_source;
    Mask m_aperture;
    Mask m_annulus;
};

} // namespace nl::canvas
