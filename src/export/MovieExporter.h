#pragma once

// Writes images as the frames of an H.264 video in a QuickTime movie (libavformat's "mov"
// muxer, libx264 at the "veryfast" preset and its default quality, yuv420p), each image shown with the
// automatic screen transfer function and centred on black in frames of one size. Frames go straight from a
// BGRA buffer through one colour conversion to the encoder, which applies back-pressure itself.
//
// The movie is written under a temporary name beside the target and renamed over it once the
// file is finished, so a failed or cancelled write leaves an existing movie as it was. Errors
// come back to the caller; the writer shows nothing. Stateless: any thread may write, one movie
// per call (a serial queue for the movie command).

#include "platform/Error.h"

#include <functional>
#include <memory>
#include <vector>

#include <QImage>
#include <QSizeF>
#include <QString>

class QComboBox;
class QWidget;

namespace nl {
class MOImage;
class Progress;
} // namespace nl

namespace nl::exporting {

class MovieExporter {
public:
    // The frame rates offered; 2 is preselected.
    static constexpr int kFrameRates[] = {1, 2, 5, 10, 30};
    static constexpr int kDefaultFrameRate = 2;
    // The encoder's speed preset (its quality stays at the encoder's default).
    static constexpr const char* encoderPreset = "veryfast";

    // A new accessory for a save panel: the frame-rate pop-up (object name "fpsPopUpButton",
    // each item's data its rate) and the label "FPS".
    static QWidget* accessoryView();
    // The rate chosen in an accessory made above (the default when it has no pop-up).
    static int selectedFrameRate(const QWidget* accessory);

    // The size of the frames for a wanted size: each side cut to a whole, even number (H.264 in
    // 4:2:0 needs even sides).
    static QSize movieSize(const QSizeF& size);

    // The frame of an image: a black buffer of the movie size with the picture drawn with its
    // lower-left corner at floor((buffer − picture) / 2), cut off where it is larger.
    static QImage frame(const QImage& picture, const QSize& size);

    // Gives the displayable picture of frame `index`; an error skips the frame.
    using FrameSource = std::function<Expected<QImage>(std::size_t index)>;

    // Writes `count` frames, frame n shown at n / fps seconds. An empty movie is written without
    // error. The progress (optional) counts frames; cancelling it stops the write with
    // Error::cancelled() and leaves no file.
    [[nodiscard]] static Expected<void> writeFrames(std::size_t count, const FrameSource& source,
                                                    const QString& path, const QSizeF& size, int fps,
                                                    Progress* progress = nullptr);
    // The same for rendered images, each made displayable with the automatic transfer function.
    [[nodiscard]] static Expected<void> writeImages(const std::vector<std::shared_ptr<MOImage>>& images,
                                                    const QString& path, const QSizeF& size, int fps,
                                                    Progress* progress = nullptr);
};

} // namespace nl::exporting
