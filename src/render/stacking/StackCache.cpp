/*
 * Ties finished stacks on disk to the inputs they came from by a hash stored inside the image.
 * cacheKey digests the stack and its members as they are now, setKeyOfImage puts the digest among
 * the image's adjustments, and read accepts a file when the digest it carries equals the caller's.
 * write does not add the key, so it has to be set on the image first.
 */
#include "render/stacking/StackCache.h"

#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileOperations.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "image/kxif/KXIFAdjustments.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"
#include "render/engine/RenderTask.h"
#include "renderoptions/OptionKeys.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace nl::render::stackcache {

namespace {

const QString kAdjustment = QStringLiteral("StackCache");
const QString kKeyProperty = QStringLiteral("renderKey");

} // namespace

// Members are hashed in the order of children(), so a reordering changes the key as well. The
// result is 40 hex digits.
QString cacheKey(const RenderTask& stack, const preprocesskeys::TaskLookup& lookup) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // Changing this text makes the files written before read as out of date.
    preprocesskeys::addText(hash, QStringLiteral("stack cache 1"));
    preprocesskeys::addText(hash, preprocesskeys::renderKey(stack, lookup));
    // The stack's folder names the library: another library may hold a stack of the same UUID.
    preprocesskeys::addText(hash, stack.baseURL().toLocalFile());
    for (const QString& uuid : stack.children()) {
        preprocesskeys::addText(hash, uuid);
        const auto member = lookup ? lookup(uuid) : nullptr;
        // A member that is not found, or an empty lookup, still leaves its mark, so the key
        // changes once the member turns up.
        if (!member) {
            preprocesskeys::addText(hash, QStringLiteral("missing"));
            continue;
        }
        const RenderTask::Attributes a = member->attributes();
        // 17 significant digits tell any two different finite doubles apart, so a change in the
        // last bit still gives a new key.
        for (double value : {a.weight, a.masterMedian, a.masterHFD})
            preprocesskeys::addText(hash, QString::number(value, 'g', 17));
        preprocesskeys::addText(hash, QString::number(member->layerCount()));
        // A member normalized in Linear mode is scaled by levels in the data's units measured
        // before its alignment; a file stacked with the earlier scale (fractions of each frame's
        // range, after the resampling) carries a key without this and reads as out of date.
        const QVariantMap options = member->options();
        if (renderoptions::key::normalizeEnable.read(options) &&
            renderoptions::key::normalizeMode.read(options) == 1)
            preprocesskeys::addText(hash, QStringLiteral("linear levels in data units"));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString keyOfImage(const MOImage& image) {
    const auto properties = adjustmentPropertiesFromVariant(image.adjustments().value(kAdjustment));
    if (!properties)
        return {};
    for (const auto& property : *properties)
        if (property && property->name() == kKeyProperty && property->variant())
            return property->variant()->stringValue();
    return {};
}

void setKeyOfImage(MOImage& image, const QString& key) {
    AdjustmentProperties properties;
    properties << VariantProperty::propertyWithName(QStringLiteral("enabled"),
                                                    Variant::variantWithBool(true));
    properties << VariantProperty::propertyWithName(kKeyProperty, Variant::variantWithString(key));
    // Works on a copy of the map and puts it back whole: the other adjustments stay, and an
    // earlier key is replaced.
    QVariantMap adjustments = image.adjustments();
    adjustments.insert(kAdjustment, variantFromAdjustmentProperties(properties));
    image.setAdjustments(adjustments);
}

bool stampAccessTime(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // The first entry is the access time, the second the modification time. These special tv_nsec
    // values make the system ignore tv_sec.
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    return ::utimensat(AT_FDCWD, native.constData(), times, 0) == 0;
}

Expected<std::shared_ptr<ImageDocument>> read(const QUrl& url, const QString& key) {
    const QString path = url.toLocalFile();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return fail(
            Error::cocoa(Error::fileReadNoSuchFile, QStringLiteral("The cached stack does not exist.")));
    auto document = RenderTask::readImageDocument(url);
    if (!document)
        return document;
    const auto image = (*document)->image();
    // An empty key is refused outright: an image without a key also yields an empty one, and the
    // two would match.
    if (!image || key.isEmpty() || keyOfImage(*image) != key)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("The cached stack is out of date.")));
    // A failed stamp costs no more than the file's place in the trimming order, so the document is
    // still returned.
    if (!stampAccessTime(path))
        devlog::error(QStringLiteral("The access time of the cached stack “%1” could not be set").arg(path));
    return document;
}

void write(const std::shared_ptr<ImageDocument>& document, const QUrl& url, std::int64_t fileLimit,
           std::int64_t sizeLimit, NLFConsole* console) {
    if (!document)
        return;
    const QString path = url.toLocalFile();
    // Stays empty when the coordinator does not run the block, which is then reported as “no
    // access”.
    std::optional<Expected<void>> written;
    FileCoordinator::coordinate({{path, FileCoordinator::Access::Write}},
                                [&] { written = document->writeToURL(url, NLITypeIdentifierKXIF); });
    if (!written || !*written) {
        const QString reason =
            written && !*written ? written->error().localizedDescription() : QStringLiteral("no access");
        devlog::error(QStringLiteral("The stack “%1” could not be cached: %2").arg(path, reason));
        if (console)
            console->error(QStringLiteral("stack"), QStringLiteral("The stack “%@” could not be cached: %@"),
                           path, reason);
    }
    // Reached after a failed write too, so the folder is still trimmed to its limits.
    const QString folder = QFileInfo(path).absolutePath();
    if (QDir().mkpath(folder))
        foundation::manageFolder(QUrl::fromLocalFile(folder), fileLimit, sizeLimit);
}

} // namespace nl::render::stackcache
