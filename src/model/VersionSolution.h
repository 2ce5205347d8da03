#pragma once

// A version's plate solution on its rendered canvas, and a solution found there carried back to
// the frame every stored solution describes: its master's pixels (for a stack version, its
// stacked picture before any step of its own). The render options' geometry is retraced by
// astrometry/SolutionFrame.h.

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "foundation/math/Geometry.h"

#include <memory>
#include <optional>

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QVariantMap>

namespace nl {

class MOImage;
class MOVersion;
class VersionRenderer;

// What places a version's stored plate solution (which describes its master's pixels) on its
// rendered canvas. Read on the main thread.
struct VersionSolutionFrame {
    QString wcs;         // the version's stored solution text; empty when it is not solved
    QVariantMap options; // the version's render options
    QSize master;        // the master's size (the stacked picture for a stack version)
    QSize canvas;        // the version's canvas size
    // Whether the render aligns the version to its stack's pick (a member whose pick is another
    // version): then Align, when on, moves its pixels by the fit stored with the options.
    Alignment alignment = Alignment::Skipped;
    // For a stack version, read with a renderer: what its stacked picture is made on now (the
    // value of its solution's stack card, stackPictureCard), and where the stored solution was
    // solved on another picture, either the map from that picture to this one (the stack's pick
    // changed and the former pick's alignment to the new one is known) or why it no longer
    // describes the stack (`stale`; the solution then shows nowhere until the change is undone).
    QString stackPicture;
    std::optional<PixelTransform> restacked;
    QString stale;
    QString key() const; // differs whenever any field differs (for caches)
};

// The stack card of a stack version's stored solution: which picture it was solved on.
// "NLSTACK = '<value>'": the pick's UUID when members are aligned to it, a slash and a digest of
// the frames its members are stacked in (where each one's render places its master's pixels: an
// aligned member on the pick's frame whatever its own geometry, the pick and unaligned members by
// their own; and the sizes). Solutions stored
// before the card existed have none and are taken to describe the picture as it is.
QString withStackPictureCard(const QString& header, const QString& value);
QString stackPictureCardValue(QStringView header);

// The frame of the version (its solution, options and sizes). The master's size of a stack
// version is the size its stack is made at: the pick's canvas for a pick stack, else the largest
// canvas of the members that weigh something (the stack version's own canvas without any); a
// stack version's frame also says whether its stored solution still describes its stacked
// picture (stackPicture above, from the members' options). Main thread (asks the renderer for
// the options).
VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          VersionRenderer& renderer);
// The same with the version's render options given (any thread that may wait on the version's
// context).
VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          const QVariantMap& options);

// The frame of the version as its library renders it now: the options of the library's renderer
// (none without a library, which places the master on the canvas as is). `canvas`, when given,
// is the size of the picture shown (a rendered image's canvas), else the version's canvas. Main
// thread.
VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version, QSize canvas = {});

// The size of the picture a version's render starts from: its master's canvas (the version's own
// canvas, which is made at that size, when the master has no master version), or for a stack
// version its stacked picture's (as above). Reads the version on its
// context's queue (any thread that may wait on it).
QSize versionMasterSize(const std::shared_ptr<MOVersion>& version, const QVariantMap& options);
// The same read on the version's context's queue by the caller.
QSize versionMasterSizeInContext(const MOVersion& version, const QVariantMap& options);

// Any thread. The version's picture on its canvas under the frame (renderedFrame: the map from the
// master's pixels to the canvas's and the part of the canvas the picture covers); none when the
// geometry cannot be retraced (then *why, if given, says why in words). The canvas, the export,
// the sky summaries and the overlays' trim all take it from here.
std::optional<RenderedFrame> canvasFrame(const VersionSolutionFrame& frame, QString* why = nullptr);
// Its map alone.
std::optional<PixelTransform> canvasPixelTransform(const VersionSolutionFrame& frame, QString* why = nullptr);

// Any thread. The solution in the version's canvas pixels; null when unsolved or when it cannot
// be carried (then *why, if given, says why in words for the WCS inspector).
std::shared_ptr<const WCS> canvasWCS(const VersionSolutionFrame& frame, QString* why = nullptr);

// Main thread. The version's solution on its canvas as it is rendered now (the frame above); null
// as canvasWCS. Every reader of a version's sky positions asks this, never the stored text.
std::shared_ptr<const WCS> versionCanvasWCS(const std::shared_ptr<MOVersion>& version,
                                            QString* why = nullptr);

// What the part `picture` of a canvas shows of the sky under `wcs` (the canvas's solution): the
// position of its centre, the size of a pixel there in degrees and the position angle of south,
// seen from the centre (degrees east of the picture's down direction, (-180, 180]).
struct SkyView {
    QSize size; // the picture's
    Point centre;
    Size pixelScale;
    std::optional<double> positionAngle;
};
// Null when the centre has no sky position.
std::optional<SkyView> skyView(const WCS& wcs, QRect picture);
// The position angle of south seen from `pixel` (0-based), as above; none where the point one arc
// second south of it has no pixel.
std::optional<double> southPositionAngle(const WCS& wcs, Point pixel);
// The same with the sky position of `pixel` given (at a pole its right ascension is the caller's
// to choose).
std::optional<double> southPositionAngle(const WCS& wcs, Point pixel, Point world);

// Any thread. The sky the frame's picture shows: its solution on the canvas over the part of the
// canvas the picture covers (canvasFrame: a cropped picture at the canvas's origin, a binned or
// resized one centred on it, an aligned member where its fit puts it); null when it has no
// solution that can be carried there (then *why, if given, says why).
std::optional<SkyView> frameSkyView(const VersionSolutionFrame& frame, QString* why = nullptr);
// Main thread. The same for the version as it is rendered now (the WCS inspector, the printed and
// shared sky lines).
std::optional<SkyView> versionSkyView(const std::shared_ptr<MOVersion>& version, QString* why = nullptr);

// Any thread. A solution found on the version's rendered canvas carried back to master pixels;
// null when it cannot be (distortion terms under a geometry that is more than a shift, alignment that cannot
// be retraced, singular map), then *why, if given, says why in words. Stored with masterFrameText.
std::shared_ptr<const WCS> masterWCS(const std::shared_ptr<const WCS>& canvasSolution,
                                     const VersionSolutionFrame& frame, QString* why = nullptr);

} // namespace nl
