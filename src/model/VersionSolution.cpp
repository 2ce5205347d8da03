#include "model/VersionSolution.h"

#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/graph/Context.h"
#include "renderoptions/OptionKeys.h"

#include <cmath>
#include <numbers>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>

namespace nl {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("VersionSolution", text);
}

// The stack version's stacked picture: where its stack is made (see render/stacking/Stacker.cpp).
QSize stackedPictureSize(const MOStackVersion& version, const QVariantMap& options) {
    const auto stack = version.versionStack();
    if (!stack)
        return version.canvasSize();
    if (renderoptions::key::stackType.read(options) == 0) { // the pick's picture itself
        const QString pickUUID = renderoptions::key::pickUUID.read(options);
        std::shared_ptr<MOVersion> pick;
        for (const auto& member : stack->versions())
            if (member && member->uuid() == pickUUID)
                pick = member;
        if (!pick)
            pick = stack->pickVersion();
        return pick ? pick->canvasSize() : QSize();
    }
    int width = 0, height = 0;
    for (const auto& member : stack->versions())
        if (member && member->weight() > 0) {
            const QSize canvas = member->canvasSize();
            width = std::max(width, canvas.width());
            height = std::max(height, canvas.height());
        }
    if (width == 0 || height == 0)
        return version.canvasSize();
    return {width, height};
}

// Why the frame's geometry cannot be retraced.
QString untraceableGeometry(const VersionSolutionFrame& frame) {
    if (renderoptions::key::alignEnable.read(frame.options) && frame.alignment == Alignment::ToPick &&
        !alignmentPixelTransform(frame.options))
        return tr("The alignment of the version to its stack's pick is not known yet: the plate solution "
                  "shows once the version has been rendered aligned.");
    if (frame.master.isEmpty() || frame.canvas.isEmpty())
        return tr("The size of the version's master is unknown.");
    return tr("The plate solution cannot be carried through the geometry of the version.");
}

void say(QString* why, const QString& text) {
    if (why)
        *why = text;
}

// The solution carried through `transform`, or null with the reason.
std::shared_ptr<const WCS> carried(const std::shared_ptr<const WCS>& wcs, const PixelTransform& transform,
                                   QString* why) {
    const bool shift = transform.a == 1 && transform.b == 0 && transform.c == 0 && transform.d == 1;
    if (wcs->hasDistortions() && !shift) {
        say(why, tr("The plate solution's distortion terms cannot be carried through the binning, "
                    "resize, mirror or turn of the version."));
        return nullptr;
    }
    auto result = transformedWCS(wcs, transform);
    if (!result)
        say(why, tr("The plate solution cannot be carried through the geometry of the version."));
    return result;
}

} // namespace

QString VersionSolutionFrame::key() const {
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << wcs << options << master << canvas << int(alignment);
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QSize versionMasterSizeInContext(const MOVersion& version, const QVariantMap& options) {
    if (version.isStackMasterVersion())
        return stackedPictureSize(static_cast<const MOStackVersion&>(version), options);
    const auto master = version.master();
    const auto masterVersion = master ? master->masterVersion() : nullptr;
    // A version's canvas is made at its master's size.
    return masterVersion ? masterVersion->canvasSize() : version.canvasSize();
}

QSize versionMasterSize(const std::shared_ptr<MOVersion>& version, const QVariantMap& options) {
    if (!version)
        return {};
    QSize size;
    const auto read = [&] { size = versionMasterSizeInContext(*version, options); };
    if (const auto context = version->managedObjectContext())
        context->performAndWait(read);
    else
        read();
    return size;
}

VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          VersionRenderer& renderer) {
    return version ? versionSolutionFrame(version, renderer.renderOptions(version)) : VersionSolutionFrame{};
}

VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          const QVariantMap& options) {
    VersionSolutionFrame frame;
    if (!version)
        return frame;
    if (const auto context = version->managedObjectContext())
        context->performAndWait([&] { frame.wcs = version->wcs(); });
    else
        frame.wcs = version->wcs();
    frame.options = options;
    frame.master = versionMasterSize(version, frame.options);
    frame.canvas = version->canvasSize();
    // The chain aligns a member of a stack to its pick; the pick itself stays where it is.
    const auto read = [&] {
        const auto stack = version->isSubVersion() ? version->stack() : nullptr;
        const auto pick = stack ? stack->pickVersion() : nullptr;
        if (pick && pick->uuid() != version->uuid())
            frame.alignment = Alignment::ToPick;
    };
    if (const auto context = version->managedObjectContext())
        context->performAndWait(read);
    else
        read();
    return frame;
}

VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version, QSize canvas) {
    if (!version)
        return {};
    const auto owner = objectops::libraryDocument(*version);
    const auto renderer = owner ? owner->renderEngine() : nullptr;
    VersionSolutionFrame frame =
        renderer ? versionSolutionFrame(version, *renderer) : versionSolutionFrame(version, QVariantMap());
    if (!canvas.isEmpty())
        frame.canvas = canvas;
    return frame;
}

std::shared_ptr<const WCS> versionCanvasWCS(const std::shared_ptr<MOVersion>& version, QString* why) {
    return canvasWCS(versionSolutionFrame(version), why);
}

std::optional<double> southPositionAngle(const WCS& wcs, Point pixel) {
    const std::optional<Point> here = wcs.pixelToWorld(pixel);
    return here ? southPositionAngle(wcs, pixel, *here) : std::nullopt;
}

std::optional<double> southPositionAngle(const WCS& wcs, Point pixel, Point world) {
    constexpr double arcSecond = 1.0 / 3600;
    const std::optional<Point> south = wcs.worldToPixel({world.x, world.y - arcSecond});
    if (!south || !std::isfinite(south->x) || !std::isfinite(south->y))
        return std::nullopt;
    // atan2 gives [-180, 180]; -180 (a difference of -0 across) is the same direction as 180.
    const double angle = std::atan2(south->x - pixel.x, south->y - pixel.y) * 180 / std::numbers::pi;
    return angle <= -180 ? angle + 360 : angle;
}

std::optional<SkyView> skyView(const WCS& wcs, QRect picture) {
    const QSize size = picture.size();
    const Point middle =
        centredFromImage({picture.x() + size.width() / 2.0, picture.y() + size.height() / 2.0});
    const std::optional<Point> centre = wcs.pixelToWorld(middle);
    if (!centre || !std::isfinite(centre->x) || !std::isfinite(centre->y))
        return std::nullopt;
    return SkyView{size, *centre, wcs.pixelScaleSize(), southPositionAngle(wcs, middle)};
}

std::optional<SkyView> versionSkyView(const std::shared_ptr<MOVersion>& version, QString* why) {
    const VersionSolutionFrame frame = versionSolutionFrame(version);
    const auto wcs = canvasWCS(frame, why);
    if (!wcs)
        return std::nullopt;
    const QRect shown = renderedPictureRect(frame.options, frame.master, frame.canvas, frame.alignment)
                            .value_or(QRect(QPoint(0, 0), frame.canvas));
    auto view = skyView(*wcs, shown);
    if (!view)
        say(why, tr("The plate solution gives no sky position for the centre of the version."));
    return view;
}

std::optional<PixelTransform> canvasPixelTransform(const VersionSolutionFrame& frame, QString* why) {
    auto transform = renderedPixelTransform(frame.options, frame.master, frame.canvas, frame.alignment);
    if (!transform)
        say(why, untraceableGeometry(frame));
    return transform;
}

std::shared_ptr<const WCS> canvasWCS(const VersionSolutionFrame& frame, QString* why) {
    if (frame.wcs.isEmpty()) {
        say(why, tr("The version has no plate solution."));
        return nullptr;
    }
    const auto stored = WCS::initWithString(frame.wcs);
    if (!stored) {
        say(why, tr("The version's plate solution cannot be read."));
        return nullptr;
    }
    const auto transform = canvasPixelTransform(frame, why);
    return transform ? carried(stored, *transform, why) : nullptr;
}

std::shared_ptr<const WCS> masterWCS(const std::shared_ptr<const WCS>& canvasSolution,
                                     const VersionSolutionFrame& frame, QString* why) {
    if (!canvasSolution) {
        say(why, tr("There is no plate solution."));
        return nullptr;
    }
    const auto transform = canvasPixelTransform(frame, why);
    if (!transform)
        return nullptr;
    const auto back = transform->inverted();
    if (!back) {
        say(why, tr("The plate solution cannot be carried through the geometry of the version."));
        return nullptr;
    }
    return carried(canvasSolution, *back, why);
}

} // namespace nl
