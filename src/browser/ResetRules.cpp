#include "browser/ResetRules.h"

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "model/VersionSolution.h"
#include "platform/graph/Context.h"

#include <array>

#include <QDateTime>

namespace nl::browser::reset {

namespace {

constexpr int UserTag = 0;
constexpr int InitialTreeTag = 2;

// How a metadata value counts as missing under rule 1.
enum class Missing { Zero, EmptyText, NoDate, Absent, NotPositive, NoText };

struct Field {
    const char* key;
    Missing missing;
};

// In the order they are handled.
constexpr std::array fields{
    Field{"rating", Missing::Zero},
    Field{"colorLabel", Missing::Zero},
    Field{"name", Missing::EmptyText},
    Field{"status", Missing::EmptyText},
    Field{"exposureDate", Missing::NoDate},
    Field{"exposureDuration", Missing::Absent},
    Field{"temperature", Missing::Absent},
    Field{"filterName", Missing::EmptyText},
    Field{"imageType", Missing::EmptyText},
    Field{"rightAscension", Missing::Absent},
    Field{"declination", Missing::Absent},
    Field{"positionAngle", Missing::Absent},
    Field{"constellation", Missing::Zero},
    Field{"wcs", Missing::NoText},
    Field{"binningWidth", Missing::NotPositive},
    Field{"binningHeight", Missing::NotPositive},
    Field{"pixelWidth", Missing::NotPositive},
    Field{"pixelHeight", Missing::NotPositive},
    Field{"pixelScaleWidth", Missing::NotPositive},
    Field{"pixelScaleHeight", Missing::NotPositive},
    Field{"airmass", Missing::Absent},
    Field{"azimuth", Missing::Absent},
    Field{"altitude", Missing::Absent},
    Field{"latitude", Missing::Absent},
    Field{"longitude", Missing::Absent},
    Field{"focalLength", Missing::Absent},
    Field{"apertureDiameter", Missing::Absent},
    Field{"apertureArea", Missing::Absent},
    Field{"objectName", Missing::EmptyText},
    Field{"telescopeName", Missing::EmptyText},
    Field{"cameraName", Missing::EmptyText},
    Field{"guiderName", Missing::EmptyText},
    Field{"observerName", Missing::EmptyText},
    Field{"observatoryName", Missing::EmptyText},
    Field{"isoSpeed", Missing::Absent},
    Field{"pedestal", Missing::Absent},
    Field{"gain", Missing::Absent},
    Field{"rotatorAngle", Missing::Absent},
};

bool isMissing(const QVariant& value, Missing missing) {
    switch (missing) {
    case Missing::Zero:
        return value.isNull() || value.toLongLong() == 0;
    case Missing::EmptyText:
        return value.isNull() || value.toString().isEmpty();
    case Missing::NoText:
        return value.isNull();
    case Missing::NoDate:
        return value.isNull() || !value.toDateTime().isValid();
    case Missing::Absent:
        return value.isNull() || value.toDouble() == -999.0;
    case Missing::NotPositive:
        return value.isNull() || !(value.toDouble() > 0);
    }
    return false;
}

} // namespace

void applyTags(MOVersion& version, int rule, double magnitudeLimit) {
    if (rule < 1 || rule > 3)
        return;
    const auto context = version.managedObjectContext();
    for (const auto& tag : version.tags()) {
        if (rule != 3 && tag->type() == UserTag)
            continue;
        version.removeFromTags(tag);
        if (tag->type() != InitialTreeTag && tag->versions().empty() && context)
            context->deleteObject(tag);
    }
    if (rule != 1 || !version.isMatch())
        return;
    const QString stored = version.wcs();
    if (const auto wcs = WCS::initWithString(stored)) {
        // The solution describes the master's pixels: its objects are those of the master.
        const QSize master = versionMasterSizeInContext(version, {});
        version.updateWCSAttributes(*wcs, Rect::make(0, 0, master.width(), master.height()), magnitudeLimit);
        // A solution stored before solutions said which pixels they describe keeps saying nothing.
        if (!hasMasterFrameCard(stored))
            version.setWcs(stored);
    }
}

std::optional<AttributedString> note(int rule, const std::optional<AttributedString>& versionNote,
                                     const std::optional<AttributedString>& masterNote) {
    switch (rule) {
    case 1: {
        AttributedString result = versionNote.value_or(AttributedString());
        if (masterNote && !masterNote->string().isEmpty() && !result.string().contains(masterNote->string()))
            result = AttributedString(result.string() + masterNote->string(), [&] {
                // The version's runs stay; the master's follow, moved past the version's text.
                QList<AttributeRun> runs = result.runs();
                for (AttributeRun run : masterNote->runs()) {
                    run.start += result.length();
                    runs << run;
                }
                return runs;
            }());
        return result;
    }
    case 2:
        return masterNote.value_or(AttributedString());
    case 3:
        return AttributedString();
    default:
        return std::nullopt;
    }
}

void applyMetadata(MOVersion& version, const MOVersion& masterVersion, int rule) {
    if (rule != 1 && rule != 2)
        return;
    for (const Field& field : fields) {
        const QString key = QString::fromLatin1(field.key);
        if (rule == 2 || isMissing(version.value(key), field.missing))
            version.setValue(key, masterVersion.value(key));
    }
    for (const char* key : {"masterMedian", "masterHFD"})
        version.setValue(QString::fromLatin1(key), masterVersion.value(QString::fromLatin1(key)));
}

} // namespace nl::browser::reset
