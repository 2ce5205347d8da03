/*
 * Turns a list of header cards into property changes on an image. A fixed table is expanded once
 * into lookup maps, and every other step works from those. applyFITSKeywords() first has the list
 * reduced, so that competing cards for one property are settled by table order, then sends each
 * surviving card down a path chosen by its value: quoted or empty text, logical, or number. Dates
 * need the unreduced list as well, because the card holding the time of day loses to the card
 * holding the date. Note texts are gathered during the loop and stored in one go at its end.
 */
#include "image/fits/FITSKeywordTable.h"

#include "foundation/text/AttributedString.h"
#include "foundation/text/DateExtensions.h"
#include "image/MOImage.h"

#include <cmath>
#include <utility>

#include <QDateTime>
#include <QRegularExpression>

namespace nl::fits_keyword_table {

namespace {

struct Row {
    const char* path;
    // The lists' backing arrays live as long as the table because Row is a plain aggregate
    // initialised in place; a constructor that took the list and copied it would leave it
    // dangling.
    std::initializer_list<const char*> keywords;
};

// Every property path FITS can carry and its keywords, best first. The names of hierarchical
// keywords are written as the FITS library reports them (without the word HIERARCH).
const Row rows[] = {
    {"airmass", {"AIRMASS", "AMASS_FC", "ESO TEL AIRM START"}},
    {"apertureArea", {"APTAREA"}},
    {"apertureDiameter", {"APTDIA"}},
    {"storageBlank", {"BLANK"}},
    {"storageScale", {"BSCALE"}},
    {"storageZero", {"BZERO"}},
    {"black", {"CBLACK"}},
    {"temperature", {"CCD-TEMP", "DETTEMP", "CCD0TEMP", "TEMPDET", "CAMTEMP", "TEMPERAT"}},
    {"exposureStateCCD", {"CCDES"}},
    {"responseFactorCCD", {"CCDRF"}},
    {"readoutModeCCD", {"CCDRM"}},
    {"binning.width", {"CCDXBIN", "XBINNING", "ESO DET WIN1 BINX"}},
    {"binning.height", {"CCDYBIN", "YBINNING", "ESO DET WIN1 BINY"}},
    {"altitude", {"CENTALT", "ELEVATIO", "ALTITUDE", "TELALT"}},
    {"azimuth", {"CENTAZ", "AZIMUTH", "AZ", "TELAZ"}},
    {"white", {"CWHITE"}},
    {"notes", {"COMMENT", "NOTES"}},
    {"saturation", {"DATAMAX"}},
    {"exposureDate",
     {"DATE-OBS", "DATE_OBS", "DATEOBS1", "OBSJD", "OBSMJD", "TIME-OBS", "UT", "UT_DATE", "TAIHMS"}},
    {"declination", {"DEC", "DEC_TARG", "OBJCTDEC"}},
    {"gain", {"GAIN"}},
    {"exposureDuration", {"EXPOSURE", "EXPTIME", "ELAPTIME"}},
    {"individualExposureDuration", {"EXPTIME1", "ITIME"}},
    {"filterName", {"FILTER", "FILTER1", "FILTNAM1", "BAND", "ESO INS FILT1 NAME"}},
    {"focalLength", {"FOCALLEN", "ESO TEL FOCU LEN"}},
    {"guiding", {"GUIDING", "ESO TEL TRAK STATUS"}},
    {"imageType", {"IMAGETYP"}},
    {"cameraName", {"INSTRUME"}},
    {"rightAscension", {"OBJCTRA", "RA", "RA_TARG"}},
    {"objectName", {"OBJECT", "TARGNAME"}},
    {"observatoryName", {"OBSERVAT", "ORIGIN", "SITENAME"}},
    {"observerName", {"OBSERVER", "OBSRVR"}},
    {"positionAngle", {"PA"}},
    {"pedestal", {"PEDESTAL", "OFFSET"}},
    {"isoSpeed", {"ISOSPEED"}},
    {"pixelSize.width", {"PIXWIDTH", "XPIXELSZ", "XPIXSZ", "PIXSCAL1"}},
    {"pixelSize.height", {"PIXHEIGH", "YPIXELSZ", "YPIXSZ", "PIXSCAL2"}},
    {"rotatorAngle", {"ROTATOR", "POSANGLE"}},
    {"temperatureSetpoint", {"SET-TEMP"}},
    {"latitude", {"SITELAT", "LATITUDE", "OBSLAT", "LAT-OBS", "ESO TEL GEOLAT"}},
    {"longitude", {"SITELONG", "LONGITUD", "OBSLON", "LONG-OBS", "ESO TEL GEOLON"}},
    {"numberOfExposures", {"SNAPSHOT"}},
    {"observationSoftware", {"SWCREATE"}},
    {"processingSoftware", {"SWMODIFY"}},
    {"telescopeName", {"TELNAME", "TELESCOP"}},
    {"trackingExposureDuration", {"TRAKTIME"}},
    {"subframe.origin.x", {"XORGSUBF"}},
    {"subframe.origin.y", {"YORGSUBF"}},
    {"pixelScaleSize.", {"PIXSCALE", "IM_SCALE"}},
    {"dataId", {"ROOTNAME", "ARCFILE"}},
    {"debayerPattern", {"BAYERPAT", "DEBAYER"}},
};

// A path must head only one row and a keyword stand in only one: a repeated path would be listed
// twice in `paths`, and a repeated keyword would be taken over by the later row.
struct Maps {
    QHash<QString, Entry> keywords;
    QHash<QString, QString> attributes;
    QList<QString> paths;

    Maps() {
        // Runs on across rows instead of restarting, which keeps priorities unique: AIRMASS gets
        // 0, AMASS_FC 1, ESO TEL AIRM START 2, and APTAREA in the next row 3. Only comparisons
        // within one row matter.
        unsigned priority = 0;
        for (const Row& row : rows) {
            const QString path = QString::fromLatin1(row.path);
            paths.append(path);
            for (const char* keyword : row.keywords) {
                const QString key = QString::fromLatin1(keyword);
                keywords.insert(key, Entry{key, path, priority++});
                // The first keyword of a row wins here, so "exposureDuration" maps to EXPOSURE.
                if (!attributes.contains(path))
                    attributes.insert(path, key);
            }
        }
    }
};

// Initialisation of a local static is thread-safe, and the maps are not changed afterwards, so
// references and Entry pointers into them stay valid.
const Maps& maps() {
    static const Maps instance;
    return instance;
}

const QString notesPath = QStringLiteral("notes");

} // namespace

const QHash<QString, Entry>& transformableKeywords() {
    return maps().keywords;
}

const QHash<QString, QString>& transformableAttributes() {
    return maps().attributes;
}

const QList<QString>& propertyPaths() {
    return maps().paths;
}

// Works in two passes, since the best card for a property may come after a worse one. With EXPTIME
// followed by EXPOSURE, the first pass ends with EXPOSURE as the winner and the second drops
// EXPTIME. Selection is by name, so a winning keyword that occurs twice is kept twice.
QList<FITSKeyword> reduceFITSKeywords(const QList<FITSKeyword>& keywords) {
    const QHash<QString, Entry>& table = transformableKeywords();
    QList<FITSKeyword> result;
    QHash<QString, const Entry*> best;
    for (const FITSKeyword& keyword : keywords) {
        const auto it = table.constFind(keyword.name());
        if (it == table.cend())
            continue;
        if (it->property == notesPath) {
            result.append(keyword);
            continue;
        }
        // operator[] adds a null pointer for a property met for the first time, which the next
        // test takes as "no winner yet".
        const Entry*& winner = best[it->property];
        if (!winner || it->priority < winner->priority)
            winner = &*it;
    }
    for (const FITSKeyword& keyword : keywords) {
        const auto it = table.constFind(keyword.name());
        if (it == table.cend() || it->property == notesPath)
            continue;
        // The pointer cannot be null: the first pass recorded a winner for every card that gets
        // past the same two conditions.
        if (best.value(it->property)->key == keyword.name())
            result.append(keyword);
    }
    return result;
}

namespace {

// The unit a number is given in, read from its keyword's comment, and the factor that brings it
// to the property's own unit. The first hint the comment contains (ignoring case) decides.
struct UnitHint {
    const char* text;
    const char* unit; // null: the property's own unit
    double divisor;
};

// 3600 arc seconds make a degree, so 1.8 with the comment "[arcsec/pix]" becomes 0.0005. Some
// texts begin with a space and so do not match at the very start of a comment.
const UnitHint unitHints[] = {
    {" minutes", "m", 1},
    {" microns", nullptr, 1},
    {" mm^2", nullptr, 1},
    {" mm", nullptr, 1},
    {" (m)", "m", 1},
    {"[K]", "K", 1},
    {"kelvin", "K", 1},
    {"arc-secs/pixel", nullptr, 3600},
    {"[arcsec/pix]", nullptr, 3600},
};

const UnitHint* unitHint(const QString& comment) {
    for (const UnitHint& hint : unitHints) {
        if (comment.contains(QLatin1String(hint.text), Qt::CaseInsensitive))
            return &hint;
    }
    return nullptr;
}

// "yyyy-MM-dd" (or the old "dd/MM/yy"): a date card without a time of day.
bool isDateOnly(const QString& text) {
    // Anchored at both ends, so "2021-03-05T10:00:00" does not count as date-only. Month and day
    // ranges are not checked here; combinedDate() relies on the date parser for that.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4}-\\d{1,2}-\\d{1,2}|\\d{1,2}/\\d{1,2}/\\d{2})$"));
    return pattern.match(text).hasMatch();
}

// The milliseconds since 0 h of a time card ("HH:MM:SS" with an optional fraction), or nothing.
std::optional<qint64> timeOfDay(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,2}):(\\d{1,2}):(\\d{1,2}(?:\\.\\d*)?)$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int hours = match.captured(1).toInt();
    const int minutes = match.captured(2).toInt();
    const double seconds = match.captured(3).toDouble();
    // A leap second such as "23:59:60" is refused. The negated comparison would also refuse NaN.
    if (hours > 23 || minutes > 59 || !(seconds < 60))
        return std::nullopt;
    // "12:30:45.5" gives 43200000 + 1800000 + 45500 = 45045500. Rounding can reach the next full
    // minute, so "23:59:59.9996" gives 86400000, a whole day.
    return qint64(hours) * 3600000 + qint64(minutes) * 60000 + std::llround(seconds * 1000);
}

// A date card that holds the date alone, completed with the time of a TIME-OBS or UT card
// beside it (in that order of preference). Nothing when there is nothing to combine.
std::optional<QDateTime> combinedDate(const QString& dateText, const QList<FITSKeyword>& keywords) {
    if (!isDateOnly(dateText))
        return std::nullopt;
    std::optional<qint64> time;
    for (const char* name : {"TIME-OBS", "UT"}) {
        for (const FITSKeyword& keyword : keywords) {
            if (keyword.name() != QLatin1String(name))
                continue;
            // A card that does not parse leaves `time` empty, so the search goes on to further
            // cards of that name and then to UT.
            if (const auto text = keyword.stringValue())
                time = timeOfDay(*text);
            if (time)
                break;
        }
        if (time)
            break;
    }
    if (!time)
        return std::nullopt;
    const std::optional<QDateTime> day = astronomy::dateFromStringValue(dateText);
    if (!day)
        return std::nullopt;
    // Adding milliseconds carries into the next day when the time was rounded up to 24 h.
    return day->addMSecs(*time);
}

} // namespace

bool applyFITSKeywords(MOImage& image, const QList<FITSKeyword>& keywords) {
    const QHash<QString, Entry>& table = transformableKeywords();
    QString notes;
    for (const FITSKeyword& keyword : reduceFITSKeywords(keywords)) {
        // value() returns a copy of the entry; binding a reference to its member keeps that
        // temporary alive for the whole iteration. The name is sure to be found, as the reduction
        // drops names outside the table.
        const QString& path = table.value(keyword.name()).property;
        // Must accept empty values too, since that is how COMMENT cards get to the notes branch.
        if (keyword.isString()) {
            const std::optional<QString> string = keyword.stringValue();
            if (path == notesPath) {
                // Comment cards carry their text in the comment; NOTES cards in the value.
                const QString text = (string ? *string : keyword.comment()).trimmed();
                if (!text.isEmpty())
                    notes += text + QLatin1Char('\n');
                continue;
            }
            if (!string || string->isEmpty())
                continue;
            // "Dark Frame" sets the frame type to "Dark"; text that names no known type is kept
            // unchanged as a property value.
            if (path == QLatin1String("imageType")) {
                if (const auto type = normalizeImageTypeString(*string))
                    image.setImageType(*type);
                else
                    image.mergePropertyWithStandardPath(path, *string);
                continue;
            }
            if (path == QLatin1String("objectName") && *string == QLatin1String("data"))
                continue;
            if (path == QLatin1String("exposureDate")) {
                // Takes the full list, not the reduced one: TIME-OBS and UT share the exposureDate
                // row with DATE-OBS and are dropped when it wins. If nothing can be combined, the
                // text is merged as it stands below.
                if (const auto date = combinedDate(*string, keywords)) {
                    image.mergePropertyWithStandardPath(path, *date);
                    continue;
                }
            }
            image.mergePropertyWithStandardPath(path, *string);
        } else if (const std::optional<bool> logical = keyword.boolValue()) {
            image.mergePropertyWithStandardPath(path, *logical);
        } else if (const std::optional<double> number = keyword.doubleValue()) {
            // Only the magnitude is kept, so -100 is stored as 100, and the comment is not
            // searched for a unit.
            if (path == QLatin1String("pedestal")) {
                image.mergePropertyWithStandardPath(path, std::fabs(*number));
                continue;
            }
            const UnitHint* hint = unitHint(keyword.comment());
            const double value = hint ? *number / hint->divisor : *number;
            // An empty unit stands for the property's own, both when no hint matched and when the
            // hint names none.
            const QString unit = hint && hint->unit ? QString::fromLatin1(hint->unit) : QString();
            image.mergePropertyWithStandardPath(path, value, unit);
        }
    }
    // Merged once after the loop so that all note cards form a single text, one line each; without
    // any note text the property is left alone.
    if (!notes.isEmpty())
        image.mergePropertyWithStandardPath(notesPath, QVariant::fromValue(AttributedString(notes)));
    return true;
}

std::optional<QString> normalizeImageTypeString(const QString& text) {
    // The order decides when several names occur: "Flat Dark" gives "Dark", and "Skylight flat"
    // gives "Flat".
    for (const char* type : {"Bias", "Dark", "Flat", "Light"}) {
        const QString name = QString::fromLatin1(type);
        if (text.contains(name, Qt::CaseInsensitive))
            return name;
    }
    return std::nullopt;
}

} // namespace nl::fits_keyword_table
