#include "export/ExportGeometry.h"

#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/graph/Context.h"
#include "renderoptions/OptionKeys.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QCoreApplication>

namespace nl::exporting {

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QSize rendered,
                                       QSize written, QString* why) {
    return exportedWCS(geometry, canvas, QRect(QPoint(0, 0), rendered), written, why);
}

std::shared_ptr<const WCS> exportedWCS(const SolvedGeometry& geometry, QSize canvas, QRect rendered,
                                       QSize written, QString* why) {
    if (geometry.wcs.isEmpty() || rendered.isEmpty() || written.isEmpty()) {
        if (why)
            *why = geometry.wcs.isEmpty()
                       ? QCoreApplication::translate("ExportGeometry", "The version has no plate solution.")
                       : QCoreApplication::translate("ExportGeometry", "The written picture is empty.");
        return nullptr;
    }
    SolvedGeometry onCanvas = geometry;
    if (!canvas.isEmpty())
        onCanvas.canvas = canvas;
    else if (onCanvas.canvas.isEmpty())
        onCanvas.canvas = rendered.size();
    const auto solution = canvasWCS(onCanvas, why);
    if (!solution)
        return nullptr;
    // The file's pixels start at the part's corner, then are resized.
    PixelTransform cut;
    cut.tx = -rendered.x();
    cut.ty = -rendered.y();
    auto carried = transformedWCS(solution, cut.followedBy(resizedPixelTransform(rendered.size(), written)));
    if (!carried && why)
        *why = QCoreApplication::translate(
            "ExportGeometry", "The plate solution's distortion terms cannot be carried to the resized picture.");
    return carried;
}

bool mayPlacePictureOnPart(const QVariantMap& options) {
    namespace key = renderoptions::key;
    const auto binned = [&] {
        return key::binningEnable.read(options) &&
               (std::trunc(key::binningX.read(options)) != 1 || std::trunc(key::binningY.read(options)) != 1);
    };
    return key::cropEnable.read(options) || binned() ||
           (key::pixelAspectRatioEnable.read(options) && key::pixelAspectRatioValue.read(options) != 1) ||
           (key::resizeEnable.read(options) && key::resizeValue.read(options) != 1);
}

QRect exportedPicturePart(const SolvedGeometry& geometry, QSize canvas) {
    namespace key = renderoptions::key;
    if (geometry.master.isEmpty() || !mayPlacePictureOnPart(geometry.options))
        return {};
    SolvedGeometry onCanvas = geometry;
    if (!canvas.isEmpty())
        onCanvas.canvas = canvas;
    if (onCanvas.canvas.isEmpty())
        return {};
    // Without a crop, only a picture the version's own steps shrank on a canvas of its master's
    // size is cut: a canvas the user sized is written whole, and an aligned member lies on its
    // pick's picture, which it keeps.
    if (!key::cropEnable.read(geometry.options) &&
        ((key::alignEnable.read(geometry.options) && geometry.alignment == Alignment::ToPick) ||
         geometry.canvas != geometry.master))
        return {};
    const std::optional<RenderedFrame> shown = canvasFrame(onCanvas);
    if (!shown || shown->outline.size() < 3)
        return shown ? shown->picture : QRect();
    // The picture's own size at the whole pixel nearest to its corner: bounds widened to whole
    // pixels on both sides would add a column wherever a fit's scale is a hair above one.
    constexpr double far = std::numeric_limits<double>::infinity();
    double left = far, top = far, right = -far, bottom = -far;
    for (const Point& p : shown->outline) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    const QRect exact(QPoint(int(std::lround(left)), int(std::lround(top))),
                      QSize(int(std::lround(right - left)), int(std::lround(bottom - top))));
    return exact.intersected(shown->picture);
}

QRect exportedPicturePart(const SolvedGeometry& geometry, QSize canvas,
                          const std::optional<SolvedGeometry>& pick) {
    const QRect own = exportedPicturePart(geometry, canvas);
    if (!own.isNull() || !pick)
        return own;
    // A crop of its own is placed by the version's own geometry (an aligned member's crop where
    // its fit puts it); otherwise the picture is the pick's, where the pick has it.
    if (renderoptions::key::cropEnable.read(geometry.options))
        return own;
    return exportedPicturePart(*pick, canvas);
}

std::optional<SolvedGeometry> pickOfPicture(const std::shared_ptr<MOVersion>& version,
                                            VersionRenderer& renderer) {
    if (!version)
        return std::nullopt;
    std::shared_ptr<MOVersion> pick;
    std::vector<std::shared_ptr<MOVersion>> members; // of a stack version: those that weigh something
    bool stackVersion = false;
    const auto read = [&] {
        if (version->isStackMasterVersion()) {
            stackVersion = true;
            const auto stack = std::static_pointer_cast<MOStackVersion>(version)->versionStack();
            pick = stack ? stack->pickVersion() : nullptr;
            if (stack)
                for (const auto& member : stack->versions())
                    if (member && member != pick && member->weight() > 0)
                        members.push_back(member);
        } else if (version->isSubVersion()) {
            const auto stack = version->stack();
            pick = stack ? stack->pickVersion() : nullptr;
            if (pick == version)
                pick = nullptr;
        }
    };
    if (const auto context = version->managedObjectContext())
        context->performAndWait(read);
    else
        read();
    if (!pick)
        return std::nullopt;
    namespace key = renderoptions::key;
    const auto aligned = [&](const std::shared_ptr<MOVersion>& member) {
        return key::alignEnable.read(renderer.renderOptions(member));
    };
    // As the stacking decides where it stacks: on the pick's picture when a member that weighs
    // something is aligned to it.
    const bool onPick = !stackVersion ? aligned(version)
                                      : key::stackType.read(renderer.renderOptions(version)) == 0 ||
                                            std::ranges::any_of(members, aligned);
    if (!onPick)
        return std::nullopt;
    return versionSolutionFrame(pick, renderer);
}

} // namespace nl::exporting
