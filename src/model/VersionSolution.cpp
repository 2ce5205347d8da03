#include "model/VersionSolution.h"

#include "astrometry/WCSHeaderCards.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "platform/graph/Context.h"
#include "renderoptions/OptionKeys.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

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

// ---- The stacked picture ----

constexpr QStringView kStackCardPrefix = u"NLSTACK = '";

// A member of a stack as the stacked picture sees it.
struct StackMember {
    QString uuid;
    QVariantMap options;
    QSize master;
    QSize canvas;
};

// Where the member's render puts its master's pixels on its canvas, as text: the map and the part
// of the canvas its picture covers, in numbers, so that settings that move nothing (a turn by 0°,
// a mirror switched on and off again, 2 and 2.0) read alike. Settings whose geometry cannot be
// retraced are taken as they are written.
QString frameText(const StackMember& member) {
    const auto frame = renderedFrame(member.options, member.master, member.canvas, Alignment::Skipped);
    if (!frame) {
        QStringList settings;
        for (const QString& prefix :
             {QStringLiteral("Binning."), QStringLiteral("Crop."), QStringLiteral("PixelAspectRatio."),
              QStringLiteral("Resize."), QStringLiteral("Mirror."), QStringLiteral("Flip."),
              QStringLiteral("Rotate.")})
            for (auto it = member.options.cbegin(); it != member.options.cend(); ++it)
                if (it.key().startsWith(prefix))
                    settings << it.key() + QLatin1Char('=') + it.value().toString();
        return QStringLiteral("settings %1 %2x%3")
            .arg(settings.join(QLatin1Char(' ')))
            .arg(member.master.width())
            .arg(member.master.height());
    }
    const auto number = [](double value) { return QString::number(value, 'g', 9); };
    const PixelTransform* map = &frame->transform;
    const QRect* shown = &frame->picture;
    return QStringLiteral("map %1 %2 %3 %4 %5 %6 shows %7,%8 %9x%10")
        .arg(number(map->a), number(map->b), number(map->c), number(map->d), number(map->tx), number(map->ty))
        .arg(shown->x())
        .arg(shown->y())
        .arg(shown->width())
        .arg(shown->height());
}

QString sizeText(QSize size) {
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// How a card digests a member's frame: as a member aligned to `pick` (null for the pick and for a
// member that is not aligned), or none where the card cannot describe the stacked picture.
using MemberFrameText =
    std::function<std::optional<QString>(const StackMember& member, const StackMember* pick)>;

// The stack types that stack the members into the same picture as `stackType`: every way of
// combining them (sum, mean, median, clipping) puts the combined pixels where the members' frames
// put them, and changes only their values; the pick alone (0) is a picture of its own.
std::vector<qint64> typesOfTheSamePicture(qint64 stackType) {
    if (stackType == 0)
        return {0};
    std::vector<qint64> types{1, 2, 3, 4};
    if (std::ranges::find(types, stackType) == types.end())
        types.push_back(stackType);
    return types;
}

// The stack card's values for each of `stackTypes` (all of them 0, or none): the aligned stack's
// pick (empty for an unaligned stack), then a digest of the frames the members are stacked in
// (`frameOf`, for those the stacking weighs with `pick` as their pick), the stacking and the
// stacked size. Empty where a frame cannot be told.
QStringList stackCardValues(const std::vector<StackMember>& members, const QString& pick,
                            const std::vector<qint64>& stackTypes, QSize stacked,
                            const MemberFrameText& frameOf) {
    const bool pickAlone = !stackTypes.empty() && stackTypes.front() == 0;
    const StackMember* pickMember = nullptr;
    for (const StackMember& member : members)
        if (member.uuid == pick)
            pickMember = &member;
    QStringList frames;
    bool aligned = false;
    for (const StackMember& member : members) {
        if (pickAlone && &member != pickMember)
            continue; // the pick's picture itself
        const bool toPick =
            pickMember && &member != pickMember && renderoptions::key::alignEnable.read(member.options);
        aligned = aligned || toPick;
        const auto frame = frameOf(member, toPick ? pickMember : nullptr);
        if (!frame)
            return QStringList(qsizetype(stackTypes.size()), QString());
        frames << *frame;
    }
    frames.removeDuplicates();
    frames.sort();
    QStringList values;
    for (const qint64 stackType : stackTypes) {
        const QByteArray digest =
            QCryptographicHash::hash((frames + QStringList{QString::number(stackType), sizeText(stacked)})
                                         .join(QLatin1Char('\n'))
                                         .toUtf8(),
                                     QCryptographicHash::Sha256)
                .toHex()
                .left(16);
        values << (aligned ? pick : QString()) + QLatin1Char('/') + QString::fromLatin1(digest);
    }
    return values;
}

// The stack card's values for the members stacked with `pick` as their pick: each member in the
// frame the stacking receives it in. A member aligned to the pick gives its picture on the pick's
// frame at its own canvas's size, whatever its own geometry (the alignment takes up what comes
// before it, the stacking leaves out what comes after: render/stacking/StackPlan.h); the pick
// and every other member give their pictures as they render them.
QStringList stackPictureValues(const std::vector<StackMember>& members, const QString& pick,
                               const std::vector<qint64>& stackTypes, QSize stacked) {
    return stackCardValues(
        members, pick, stackTypes, stacked,
        [](const StackMember& member, const StackMember* alignedTo) -> std::optional<QString> {
            if (alignedTo)
                return QStringLiteral("A ") + frameText(*alignedTo) + QStringLiteral(" at ") +
                       sizeText(member.canvas);
            return QStringLiteral("U ") + frameText(member) + QStringLiteral(" at ") +
                   sizeText(member.canvas);
        });
}

// The settings of a member's geometry before and after Align, with its sizes: how solutions stored
// by earlier versions of the program digested a member's frame.
QString writtenGeometryText(const StackMember& member, bool beforeAlign, bool afterAlign) {
    namespace key = renderoptions::key;
    QStringList parts;
    const auto add = [&](const QString& name) {
        const QVariant value = member.options.value(name);
        parts << name + QLatin1Char('=') + (value.isValid() ? value.toString() : QStringLiteral("-"));
    };
    if (beforeAlign) {
        for (const QString* name :
             {&key::binningEnable.name, &key::binningX.name, &key::binningY.name, &key::cropEnable.name,
              &key::cropSize.name, &key::pixelAspectRatioEnable.name, &key::pixelAspectRatioValue.name,
              &key::alignEnable.name})
            add(*name);
        parts << sizeText(member.master);
    }
    if (afterAlign)
        for (const QString* name : {&key::resizeEnable.name, &key::resizeValue.name, &key::mirrorEnable.name,
                                    &key::flipEnable.name, &key::rotateEnable.name, &key::rotateAngle.name})
            add(*name);
    parts << sizeText(member.canvas);
    return parts.join(QLatin1Char(' '));
}

// The stack card's values as earlier versions of the program wrote them (their members' settings as
// written), for a stacked picture that those versions and this one stack alike; empty where they
// differ: a member aligned to the pick with a step after Align switched on, which the stacking now
// leaves out and those versions stacked, so that such a solution reads as stale.
QStringList writtenStackPictureValues(const std::vector<StackMember>& members, const QString& pick,
                                      const std::vector<qint64>& stackTypes, QSize stacked) {
    namespace key = renderoptions::key;
    return stackCardValues(
        members, pick, stackTypes, stacked,
        [](const StackMember& member, const StackMember* alignedTo) -> std::optional<QString> {
            if (!alignedTo)
                return QStringLiteral("U ") + writtenGeometryText(member, true, true);
            if (key::resizeEnable.read(member.options) || key::mirrorEnable.read(member.options) ||
                key::flipEnable.read(member.options) || key::rotateEnable.read(member.options))
                return std::nullopt;
            return QStringLiteral("A ") + writtenGeometryText(*alignedTo, true, true) +
                   QStringLiteral(" | ") + writtenGeometryText(member, false, true);
        });
}

// The map from the former pick's frame to the new pick's: the former pick's pixels as it
// rendered them as pick and as they render now, aligned to the new pick. None while its fit to
// the new pick is not known.
std::optional<PixelTransform> formerPickToPick(const StackMember& former) {
    const auto asMember =
        renderedPixelTransform(former.options, former.master, former.canvas, Alignment::ToPick);
    const auto asPick =
        renderedPixelTransform(former.options, former.master, former.canvas, Alignment::Skipped);
    const auto back = asPick ? asPick->inverted() : std::nullopt;
    if (!asMember || !back)
        return std::nullopt;
    return back->followedBy(*asMember);
}

// What a stack version's frame says of its stacked picture (see VersionSolutionFrame).
struct StackedPicture {
    QString stackPicture;
    std::optional<PixelTransform> restacked;
    QString stale;
};

// The stacked picture the members (sorted by UUID) make with `pick` as their pick, against the
// picture the stored solution names (`stored`, the value of its stack card).
StackedPicture judgeStackedPicture(const QString& stored, const std::vector<StackMember>& members,
                                   const QString& pick, qint64 stackType, QSize master,
                                   QSize otherTypesMaster) {
    StackedPicture picture;
    // A card written under another way of combining the members that makes the same picture
    // (median, then mean) describes this one.
    const std::vector<qint64> alike = typesOfTheSamePicture(stackType);
    const QStringList values = stackPictureValues(members, pick, alike, master);
    picture.stackPicture = values.at(std::ranges::find(alike, stackType) - alike.begin());
    if (stored.isEmpty() || values.contains(stored) ||
        writtenStackPictureValues(members, pick, alike, master).contains(stored))
        return picture;

    // Solved on another picture. Only the pick changed: carried through the former pick's
    // alignment to the new one.
    const QString formerPick = stored.section(QLatin1Char('/'), 0, 0);
    const bool alignedNow = picture.stackPicture.section(QLatin1Char('/'), 0, 0) == pick && !pick.isEmpty();
    if (!formerPick.isEmpty() && alignedNow && formerPick != pick &&
        stackPictureValues(members, formerPick, alike, master).contains(stored)) {
        for (const StackMember& member : members)
            if (member.uuid == formerPick)
                picture.restacked = formerPickToPick(member);
        if (!picture.restacked)
            picture.stale =
                tr("The stack's pick has changed since the stack was plate solved: its solution shows "
                   "again once the former pick has been rendered aligned to the new one.");
        return picture;
    }
    // Solved under the other kind of Type: the pick alone against its members combined. A card
    // that names a pick is only written for members combined on its frame.
    const bool pickAlone = stackType == 0;
    const std::vector<qint64> otherTypes = typesOfTheSamePicture(pickAlone ? 1 : 0);
    if ((pickAlone && !formerPick.isEmpty()) ||
        stackPictureValues(members, pick, otherTypes, otherTypesMaster).contains(stored) ||
        writtenStackPictureValues(members, pick, otherTypes, otherTypesMaster).contains(stored)) {
        picture.stale =
            pickAlone
                ? tr("The stack's Type has been set to Pick since it was plate solved: the stack now shows "
                     "its pick's own picture, not its members combined as they were solved. Set the Type "
                     "back, or unmatch the stack and solve it again.")
                : tr("The stack's Type has been changed from Pick since it was plate solved: the stack now "
                     "combines its members instead of showing its pick's own picture as it was solved. Set "
                     "the Type back to Pick, or unmatch the stack and solve it again.");
        return picture;
    }
    if (formerPick.isEmpty() && alignedNow)
        picture.stale =
            tr("The stack has been aligned since it was plate solved, which moved its picture: the "
               "solution of the unaligned stack no longer fits. Undo the change, or unmatch the stack "
               "and solve it again.");
    else if (!formerPick.isEmpty() && !alignedNow)
        picture.stale =
            tr("The stack's alignment has been switched off since it was plate solved, which moved "
               "its picture: the solution of the aligned stack no longer fits. Undo the change, or "
               "unmatch the stack and solve it again.");
    else
        picture.stale =
            tr("The stack's picture has changed since it was plate solved (the geometry of its members "
               "or its pick): the solution no longer fits. Undo the change, or unmatch the stack and "
               "solve it again.");
    return picture;
}

// Whether the stack version's stored solution still describes its stacked picture; where it
// does not, the map from the picture it describes (when the change is known) or why not.
void followStackedPicture(VersionSolutionFrame& frame, const std::shared_ptr<MOVersion>& version,
                          VersionRenderer& renderer) {
    const QString stored = stackPictureCardValue(frame.wcs);
    if (!frame.wcs.isEmpty() && stored.isEmpty())
        return; // stored before solutions said which stacked picture they describe
    std::vector<std::pair<std::shared_ptr<MOVersion>, StackMember>> read;
    QString pick;
    const qint64 stackType = renderoptions::key::stackType.read(frame.options);
    // The stacked picture's size under the other kind of Type (the pick alone, its members
    // combined), for a solution made under it.
    QVariantMap otherTypeOptions = frame.options;
    renderoptions::key::stackType.write(otherTypeOptions, stackType == 0 ? 1 : 0);
    QSize otherTypesMaster;
    const auto gather = [&] {
        otherTypesMaster = stackedPictureSize(static_cast<const MOStackVersion&>(*version), otherTypeOptions);
        const auto stack = static_cast<const MOStackVersion&>(*version).versionStack();
        if (!stack)
            return;
        const auto pickVersion = stack->pickVersion();
        pick = pickVersion ? pickVersion->uuid() : QString();
        for (const auto& member : stack->versions())
            if (member && (member->weight() > 0 || member == pickVersion))
                read.push_back({member, StackMember{member->uuid(),
                                                    {},
                                                    versionMasterSizeInContext(*member, {}),
                                                    member->canvasSize()}});
    };
    if (const auto context = version->managedObjectContext())
        context->performAndWait(gather);
    else
        gather();
    std::vector<StackMember> members;
    members.reserve(read.size());
    for (auto& [member, facts] : read) {
        facts.options = renderer.renderOptions(member);
        members.push_back(std::move(facts));
    }
    std::sort(members.begin(), members.end(),
              [](const StackMember& a, const StackMember& b) { return a.uuid < b.uuid; });
    StackedPicture picture =
        judgeStackedPicture(stored, members, pick, stackType, frame.master, otherTypesMaster);
    frame.stackPicture = std::move(picture.stackPicture);
    frame.restacked = picture.restacked;
    frame.stale = std::move(picture.stale);
}

} // namespace

QString VersionSolutionFrame::key() const {
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << wcs << options << master << canvas << int(alignment) << stackPicture << stale
               << restacked.has_value();
        if (restacked)
            stream << restacked->a << restacked->b << restacked->c << restacked->d << restacked->tx
                   << restacked->ty;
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

QString withStackPictureCard(const QString& header, const QString& value) {
    QString text = header;
    const qsizetype at = wcsheader::cardOffset(text, kStackCardPrefix.left(10));
    if (at >= 0)
        text.remove(at, wcsheader::kCardLength);
    return text + (kStackCardPrefix.toString() + value + QLatin1Char('\''))
                      .leftJustified(wcsheader::kCardLength, QLatin1Char(' '));
}

QString stackPictureCardValue(QStringView header) {
    const qsizetype at = wcsheader::cardOffset(header, kStackCardPrefix);
    if (at < 0)
        return {};
    const QStringView card =
        header.mid(at + kStackCardPrefix.size(), wcsheader::kCardLength - kStackCardPrefix.size());
    const qsizetype end = card.indexOf(QLatin1Char('\''));
    return end < 0 ? QString() : card.left(end).toString();
}

VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          VersionRenderer& renderer) {
    if (!version)
        return {};
    VersionSolutionFrame frame = versionSolutionFrame(version, renderer.renderOptions(version));
    if (version->isStackMasterVersion())
        followStackedPicture(frame, version, renderer);
    return frame;
}

VersionSolutionFrame versionSolutionFrame(const std::shared_ptr<MOVersion>& version,
                                          const QVariantMap& options) {
    VersionSolutionFrame frame;
    if (!version)
        return frame;
    frame.options = options;
    const auto read = [&] {
        frame.wcs = version->wcs();
        frame.master = versionMasterSizeInContext(*version, frame.options);
        frame.canvas = version->canvasSize();
        // The chain aligns a member of a stack to its pick; the pick itself stays where it is.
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

std::optional<SkyView> frameSkyView(const VersionSolutionFrame& frame, QString* why) {
    const auto wcs = canvasWCS(frame, why);
    if (!wcs)
        return std::nullopt;
    const std::optional<RenderedFrame> shown = canvasFrame(frame, why);
    if (!shown)
        return std::nullopt;
    if (shown->picture.isEmpty()) {
        say(why, tr("The version's picture lies outside its canvas."));
        return std::nullopt;
    }
    auto view = skyView(*wcs, shown->picture);
    if (!view)
        say(why, tr("The plate solution gives no sky position for the centre of the version."));
    return view;
}

std::optional<SkyView> versionSkyView(const std::shared_ptr<MOVersion>& version, QString* why) {
    return frameSkyView(versionSolutionFrame(version), why);
}

std::optional<RenderedFrame> canvasFrame(const VersionSolutionFrame& frame, QString* why) {
    auto shown = renderedFrame(frame.options, frame.master, frame.canvas, frame.alignment);
    if (!shown)
        say(why, untraceableGeometry(frame));
    return shown;
}

std::optional<PixelTransform> canvasPixelTransform(const VersionSolutionFrame& frame, QString* why) {
    const std::optional<RenderedFrame> shown = canvasFrame(frame, why);
    return shown ? std::optional(shown->transform) : std::nullopt;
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
    if (!frame.stale.isEmpty()) {
        say(why, frame.stale);
        return nullptr;
    }
    const auto transform = canvasPixelTransform(frame, why);
    if (!transform)
        return nullptr;
    // Solved on the stacked picture the stack's former pick made: carried to the new pick's first.
    return carried(stored, frame.restacked ? frame.restacked->followedBy(*transform) : *transform, why);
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
