/*
 * Builds, merges and displays named metadata values, guided by a standard record that gives a name
 * its variant type, formatter, unit and decimals. Text passes through the name's formatter first,
 * which reduces it to plain decimal text, and is then parsed as the record's type; values that are
 * already objects are converted directly. Merging adds unit conversion and the setting of single
 * fields of a point, size or rectangle, and returns a property instead of changing the one it was
 * given. A property's name and variant share one lock, held just long enough to copy or replace
 * one of them, so code that reads both may see them from different moments.
 */
#include "foundation/values/VariantProperty.h"

#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/AreaFormatter.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/LengthFormatter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/formatters/NumberFormatter.h"
#include "foundation/text/NumberText.h"
#include "foundation/values/NumberValue.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "platform/DeveloperLog.h"

#include <mutex>

#include <QHash>
#include <QStringList>

namespace nl {
namespace {

// The decimal text of a number object.
QString decimalText(const QVariant& number) {
    if (number_value::isFloating(number))
        return number_text::shortest(number_value::toDouble(number));
    // The unsigned 64-bit types need their own branch: a value above the int64 maximum would come
    // out negative through toInt64(). The narrower unsigned types fit in an int64 and take the
    // last line.
    if (number.metaType().id() == QMetaType::ULongLong || number.metaType().id() == QMetaType::ULong)
        return QString::number(qulonglong(number_value::toUInt64(number)));
    return QString::number(qlonglong(number_value::toInt64(number)));
}

// Tests the stored type, not whether a conversion exists: QVariant can convert a number to a
// QString, so a convertibility test would take numbers for text.
bool isText(const QVariant& value) {
    return value.metaType().id() == QMetaType::QString;
}
bool isMap(const QVariant& value) {
    return value.metaType().id() == QMetaType::QVariantMap;
}

// The variant of a numeric type made from a number, converted as a cast does.
std::shared_ptr<Variant> numberVariant(std::int64_t type, const QVariant& number) {
    // The cases cover the eleven scalar types, the same set that Variant::isScalarType() accepts,
    // so a new scalar type needs a case here too. For a type without a case the result is null,
    // which propertyFromObject() turns into "no property".
    switch (type) {
    case VariantTypeBool:
        return Variant::variantWithBool(number_value::toBool(number));
    case VariantTypeInt8:
        return Variant::variantWithInt8(number_value::to<std::int8_t>(number));
    case VariantTypeInt16:
        return Variant::variantWithInt16(number_value::to<std::int16_t>(number));
    case VariantTypeInt32:
        return Variant::variantWithInt32(number_value::to<std::int32_t>(number));
    case VariantTypeInt64:
        return Variant::variantWithInt64(number_value::toInt64(number));
    case VariantTypeUInt8:
        return Variant::variantWithUInt8(number_value::to<std::uint8_t>(number));
    case VariantTypeUInt16:
        return Variant::variantWithUInt16(number_value::to<std::uint16_t>(number));
    case VariantTypeUInt32:
        return Variant::variantWithUInt32(number_value::to<std::uint32_t>(number));
    case VariantTypeUInt64:
        return Variant::variantWithUInt64(number_value::toUInt64(number));
    case VariantTypeFloat32:
        return Variant::variantWithFloat(number_value::toFloat(number));
    case VariantTypeFloat64:
        return Variant::variantWithDouble(number_value::toDouble(number));
    default:
        return nullptr;
    }
}

// A date object, or a number read as a Julian or modified Julian date.
std::optional<QDateTime> dateOf(const QVariant& value) {
    if (value.metaType().id() == QMetaType::QDateTime) {
        // An invalid date counts as no date, so callers that get a value can use it without
        // checking it again.
        const QDateTime date = value.toDateTime();
        return date.isValid() ? std::optional(date) : std::nullopt;
    }
    // The date parser takes text, so the number goes through decimalText(), which keeps the digits
    // of a fractional day.
    if (number_value::isNumber(value))
        return astronomy::dateFromStringValue(decimalText(value));
    return std::nullopt;
}

// Sets the named field (or both fields, for an empty name) of a pair; false when the name names
// no field.
bool setField(QStringView field, QStringView first, QStringView second, double value, double& a, double& b) {
    // An empty field name comes from a path that ends in a dot: "a.size." splits into "a", "size"
    // and "", and the value then goes to both width and height.
    if (field == first)
        a = value;
    else if (field == second)
        b = value;
    else if (field.isEmpty())
        a = b = value;
    else
        return false;
    return true;
}

// Makes a new formatter on each call, owned by the caller, who can therefore change its unit
// without affecting anyone else; mergeProperty() relies on this. Null for a null record and for a
// record whose formatter kind has no case below.
std::unique_ptr<Formatter> makeFormatter(const VariantProperty::StandardRecord* record) {
    if (!record)
        return nullptr;
    std::unique_ptr<Formatter> formatter;
    switch (record->formatter) {
    case VariantProperty::DurationFormatterKind:
        formatter = std::make_unique<DurationFormatter>();
        break;
    case VariantProperty::TemperatureFormatterKind:
        formatter = std::make_unique<TemperatureFormatter>();
        break;
    case VariantProperty::AreaFormatterKind:
        formatter = std::make_unique<AreaFormatter>();
        break;
    case VariantProperty::LengthFormatterKind:
        formatter = std::make_unique<LengthFormatter>();
        break;
    case VariantProperty::AngleFormatterKind:
        formatter = std::make_unique<AngleFormatter>();
        break;
    case VariantProperty::NumberFormatterKind:
        formatter = std::make_unique<NumberFormatter>();
        break;
    case VariantProperty::RightAscensionFormatterKind:
        formatter = std::make_unique<RightAscensionFormatter>();
        break;
    // Longitude and latitude use the declination formatter as well; they differ from it here just
    // by the unit and decimals of their own records.
    case VariantProperty::DeclinationFormatterKind:
    case VariantProperty::LongitudeFormatterKind:
    case VariantProperty::LatitudeFormatterKind:
        formatter = std::make_unique<DeclinationFormatter>();
        break;
    default:
        return nullptr;
    }
    // A null unit or a negative number of decimals means that the record sets none, and the
    // formatter keeps its own default.
    if (!record->unit.isNull())
        formatter->setUnit(record->unit);
    if (record->decimals >= 0)
        formatter->setDecimals(record->decimals);
    return formatter;
}

// The text as the record's formatter reads it: the decimal text of the number it gives. The text
// itself when the record has no formatter, or when its formatter does not understand the text;
// then `failure`, when given, gets the formatter's error (or the text when it gives none).
QString formatterReading(const VariantProperty::StandardRecord* record, const QString& text,
                         std::optional<QString>* failure = nullptr) {
    const auto formatter = makeFormatter(record);
    if (!formatter)
        return text;
    QVariant number;
    QString error;
    if (!formatter->getObjectValue(number, text, &error)) {
        // A failure still returns the text, because Variant::variantWithString() may be able to
        // read what the formatter could not. A caller that wants to report the failure passes
        // `failure`, which stays unset on success.
        if (failure)
            *failure = error.isEmpty() ? text : error;
        return text;
    }
    // A formatter can succeed and yet give no number. The null text returned then makes
    // Variant::variantWithString() give null, so no value is made.
    return number.isValid() ? decimalText(number) : QString();
}

// propertyWithStandardName(name, value) with the name's record already looked up.
std::shared_ptr<VariantProperty> propertyFromObject(const QString& name,
                                                    const VariantProperty::StandardRecord* record,
                                                    const QVariant& value) {
    if (!record)
        return nullptr;
    std::shared_ptr<Variant> variant;
    const std::int64_t type = record->type;
    // Each branch accepts just the kinds of value that suit the record's type; for anything else
    // `variant` stays null and no property is made. Types without a branch, such as vectors and
    // matrices, end the same way.
    if (Variant::isScalarType(type)) {
        if (number_value::isNumber(value))
            variant = numberVariant(type, value);
    } else if (type == VariantTypePoint64 || type == VariantTypeSize64 || type == VariantTypeRect64) {
        if (isMap(value)) {
            const QVariantMap map = value.toMap();
            if (type == VariantTypePoint64)
                variant = Variant::variantWithPoint(PointFromDictionary(map));
            else if (type == VariantTypeSize64)
                variant = Variant::variantWithSize(SizeFromDictionary(map));
            else
                variant = Variant::variantWithRect(RectFromDictionary(map));
        }
    } else if (type == VariantTypeString) {
        // A string property also takes a number, stored as its decimal text: 12.5 becomes "12.5".
        // The reverse does not hold: text for a numeric type is refused here and has to be parsed
        // by the caller first.
        if (isText(value))
            variant = Variant::variantWithString(value.toString());
        else if (number_value::isNumber(value))
            variant = Variant::variantWithString(decimalText(value));
    } else if (type == VariantTypeAttrString) {
        if (value.metaType() == QMetaType::fromType<AttributedString>())
            variant = Variant::variantWithAttributedString(value.value<AttributedString>());
    } else if (type == VariantTypeDateTime) {
        if (const auto date = dateOf(value))
            variant = Variant::variantWithDate(*date);
    }
    if (!variant)
        return nullptr;
    return VariantProperty::propertyWithName(name, std::move(variant));
}

} // namespace

// The property shares the variant it is given and does not copy it. The variant may be null; the
// typed reads below then give false or 0.
std::shared_ptr<VariantProperty> VariantProperty::propertyWithName(const QString& name,
                                                                   std::shared_ptr<Variant> variant) {
    return std::make_shared<VariantProperty>(name, std::move(variant));
}

QString VariantProperty::name() const {
    std::lock_guard lock(m_lock);
    return m_name;
}

void VariantProperty::setName(const QString& name) {
    std::lock_guard lock(m_lock);
    m_name = name;
}

std::shared_ptr<Variant> VariantProperty::variant() const {
    // The shared pointer is copied under the lock, so the caller's variant stays alive even if
    // another thread replaces it in the meantime.
    std::lock_guard lock(m_lock);
    return m_variant;
}

void VariantProperty::setVariant(std::shared_ptr<Variant> variant) {
    std::lock_guard lock(m_lock);
    // After the swap the parameter holds the old variant. Parameters are destroyed after local
    // objects, so the old variant is released once the lock is free, and its destructor does not
    // run under the lock.
    m_variant.swap(variant);
}

// Like the other typed reads, works on a local copy of the pointer: testing and then reading the
// member itself would let setVariant() step in between.
bool VariantProperty::boolValue() const {
    const auto v = variant();
    return v ? v->boolValue() : false;
}

std::uint32_t VariantProperty::uint32Value() const {
    const auto v = variant();
    return v ? v->uint32Value() : 0;
}

double VariantProperty::doubleValue() const {
    const auto v = variant();
    return v ? v->doubleValue() : 0;
}

// The typed setters put a new variant in place instead of changing the current one, so others that
// share the old variant keep its value. The property takes on the type of the setter, whatever
// type the record of its name has.
void VariantProperty::setBoolValue(bool value) {
    setVariant(Variant::variantWithBool(value));
}
void VariantProperty::setUint32Value(std::uint32_t value) {
    setVariant(Variant::variantWithUInt32(value));
}
void VariantProperty::setDoubleValue(double value) {
    setVariant(Variant::variantWithDouble(value));
}

std::unique_ptr<Formatter> VariantProperty::formatter() const {
    return formatterForName(name());
}

QString VariantProperty::formattedStringValue() const {
    const auto v = variant();
    if (!v)
        return {};
    const std::int64_t type = v->type();
    // Numbers and strings go through the formatter of the property's name. Without one `f` is
    // null, and stringValueWithFormatter() falls back to the plain text form.
    if (Variant::isScalarType(type) || type == VariantTypeString) {
        const auto f = formatter();
        return v->stringValueWithFormatter(f.get());
    }
    // Points show two decimals and sizes none: (1.5, 2) reads "1.50 x 2.00" and 640 by 480 reads
    // "640 x 480". This is display text; the form that can be parsed back is
    // Variant::stringValue().
    switch (type) {
    case VariantTypePoint64: {
        const Point p = v->pointValue();
        return number_text::fixed(p.x, 2) + QLatin1String(" x ") + number_text::fixed(p.y, 2);
    }
    case VariantTypeSize64: {
        const Size s = v->sizeValue();
        return number_text::fixed(s.width, 0) + QLatin1String(" x ") + number_text::fixed(s.height, 0);
    }
    case VariantTypeRect64:
    case VariantTypeAttrString:
    case VariantTypeDateTime:
        return v->stringValue();
    default:
        return {};
    }
}

bool VariantProperty::isEqualToVariantProperty(const VariantProperty* other) const {
    if (!other)
        return false;
    if (other == this)
        return true;
    // Each accessor takes and releases its own object's lock, so the two locks are not held
    // together, and two threads comparing the same pair in opposite order cannot deadlock.
    const QString myName = name();
    const QString theirName = other->name();
    const bool namesEqual = myName.isNull() ? theirName.isNull() : myName == theirName;
    if (!namesEqual)
        return false;
    const auto mine = variant();
    const auto theirs = other->variant();
    // Covers a shared variant and two missing ones. If just one is missing, the last line gives
    // false, either through the null test or because isEqualToVariant() is false for null.
    if (mine == theirs)
        return true;
    return mine && mine->isEqualToVariant(theirs.get());
}

std::size_t VariantProperty::hash() const {
    const QString n = name();
    const auto v = variant();
    // Computes 31 * h(name) + 961 + h(variant), wrapping on overflow; a null name and a missing
    // variant each count as 0, so a property with neither hashes to 961. The explicit seed 0 keeps
    // Qt's per-process hash seed out of the result. The hash follows name and variant, so a
    // property must not change while it is a key in a hash container.
    const std::size_t nameHash = n.isNull() ? 961 : 31 * std::size_t(qHash(n, 0)) + 961;
    return nameHash + (v ? v->hash() : 0);
}

// For example "Name: '12.5' (type 'float64')", or "Name: (null)" without a variant.
QString VariantProperty::description() const {
    const auto v = variant();
    return name() + QStringLiteral(": ") + (v ? v->description() : QStringLiteral("(null)"));
}

QString VariantProperty::unitForName(const QString& name) {
    const StandardRecord* record = standardRecord(name);
    return record ? record->unit : QString();
}

// Looks up the part before the first dot, so the result is the type of the whole property, not of
// the field: for a rectangle "a", the path "a.size.width" gives rect64, although the field itself
// is a number.
std::int64_t VariantProperty::variantTypeForPath(const QString& path) {
    const qsizetype dot = path.indexOf(QLatin1Char('.'));
    const StandardRecord* record = standardRecord(dot < 0 ? path : path.left(dot));
    return record ? record->type : VariantTypeNone;
}

std::unique_ptr<Formatter> VariantProperty::formatterForName(const QString& name) {
    return makeFormatter(standardRecord(name));
}

std::shared_ptr<VariantProperty> VariantProperty::propertyWithStandardName(const QString& name,
                                                                           const QVariant& value) {
    return propertyFromObject(name, standardRecord(name), value);
}

std::shared_ptr<VariantProperty> VariantProperty::propertyWithStandardName(const QString& name,
                                                                           const QString& stringValue) {
    const StandardRecord* record = standardRecord(name);
    // An unknown name passes its text through unchanged and asks for type 0, for which
    // variantWithString() gives null; so unknown names end in the null return below.
    auto variant = Variant::variantWithString(formatterReading(record, stringValue),
                                              record ? record->type : VariantTypeNone);
    if (!variant)
        return nullptr;
    return propertyWithName(name, std::move(variant));
}

// Works in three stages: text is parsed to a value, the value is converted from `unit` to the
// property's own unit, and the result is stored as the whole property or as one field. `property`
// may be null and is not modified; the result is a new property, `property` itself when nothing is
// to be added, or null when the value cannot be used.
std::shared_ptr<VariantProperty>
VariantProperty::mergeProperty(const std::shared_ptr<VariantProperty>& property, const QString& path,
                               const QVariant& value, const QString& unit) {
    // The components are views into `path` and own no text. Splitting gives at least one component
    // even for an empty path, so first() has something to read.
    const QList<QStringView> components = QStringView(path).split(u'.');
    const QString name = components.first().toString();
    const StandardRecord* record = standardRecord(name);
    const std::int64_t type = record ? record->type : VariantTypeNone;
    const bool geometric =
        type == VariantTypePoint64 || type == VariantTypeSize64 || type == VariantTypeRect64;
    QVariant v = value;

    if (isText(v)) {
        std::optional<QString> failure;
        const QString text = formatterReading(record, v.toString(), &failure);
        // A failed reading is logged but does not end the merge, since the original text may still
        // parse below.
        if (failure)
            devlog::error(
                QStringLiteral("Conversion for property '%1' value failed: %2").arg(path, *failure));
        // With a dotted path the text is a single number, such as "640" for "a.size.width", so it
        // is read as float64. Read as rect64 it would need the full form "{{0, 0}, {640, 480}}".
        const auto parsed =
            Variant::variantWithString(text, geometric && components.size() > 1 ? VariantTypeFloat64 : type);
        if (!parsed)
            return nullptr;
        v = parsed->value();
    }

    // A unit that cannot be applied does not stop the merge: each such case is logged, and `v`
    // goes on with its number unconverted. A unit equal to the formatter's own needs no conversion
    // and no message.
    if (!unit.isEmpty()) {
        const auto given = makeFormatter(record);
        if (!given) {
            devlog::error(
                QStringLiteral(
                    "Unit '%1' for property '%2' ignored because property has no associated formatter")
                    .arg(unit, path));
        } else if (!given->hasUnit()) {
            devlog::error(
                QStringLiteral("Unit '%1' for property '%2' ignored because property does not support units")
                    .arg(unit, path));
        } else if (!number_value::isNumber(v)) {
            devlog::error(
                QStringLiteral("Unit '%1' conversion for property '%2' value failed").arg(unit, path));
        } else if (unit != given->unit()) {
            // The number is written with the unit it was given in, at full precision, and read
            // back by a formatter in the property's own unit, which converts it.
            given->setUnit(unit);
            const QString text = given->conversionString(number_value::toDouble(v));
            // `given` now carries the foreign unit, so a fresh formatter is needed to get the
            // property's own one back. It cannot be null, because the same record has just
            // produced `given`.
            const auto own = makeFormatter(record);
            QVariant converted;
            QString error;
            if (own->getObjectValue(converted, text, &error) && converted.isValid())
                v = converted;
            else
                devlog::error(QStringLiteral("Unit '%1' conversion for property '%2' value failed: %3")
                                  .arg(unit, path, error.isEmpty() ? text : error));
        }
    }

    if (components.size() == 1) {
        if (!property)
            return propertyFromObject(name, record, v);
        // For a property that already exists, dates are the one type that merges as a whole. A
        // date of 2020-05-01 followed by a time of 12:30:00 gives 2020-05-01 12:30:00, in
        // whichever order the two arrive.
        if (type == VariantTypeDateTime) {
            const auto date = dateOf(v);
            if (!date)
                return property; // not a date: the value already there stays
            // A missing variant, or one that holds no date, supplies an empty QDateTime, which the
            // merge counts as none; the result is then the new date as it is.
            const auto existing = property->variant();
            return propertyWithName(
                name, Variant::variantWithMergedDate(existing ? existing->dateValue() : QDateTime(), *date));
        }
        // For the other types the first value wins: the new one is dropped and the existing
        // property is returned.
        return property;
    }

    // Just points, sizes and rectangles have fields to set. A dotted path on another type, or a
    // value that is no number, gives null even when `property` exists.
    if (!geometric || !number_value::isNumber(v))
        return nullptr;
    const double number = number_value::toDouble(v);
    // The field is set in a copy of the existing geometry, so the other fields keep their values:
    // 640 for "a.size.width" turns {{0, 0}, {320, 480}} into {{0, 0}, {640, 480}}. Without an
    // existing variant the copy starts from the default geometry.
    const auto existing = property ? property->variant() : nullptr;
    QVariantMap dictionary;
    if (type == VariantTypeRect64) {
        Rect rect = existing ? existing->rectValue() : Rect{};
        // A rectangle needs three components, the second choosing the half and the third the
        // field; points and sizes need two. Names that match nothing leave the geometry as it was.
        if (components.size() > 2 && components[1] == u"origin")
            setField(components[2], u"x", u"y", number, rect.origin.x, rect.origin.y);
        else if (components.size() > 2 && components[1] == u"size")
            setField(components[2], u"width", u"height", number, rect.size.width, rect.size.height);
        dictionary = DictionaryFromRect(rect);
    } else if (type == VariantTypeSize64) {
        Size size = existing ? existing->sizeValue() : Size{};
        setField(components[1], u"width", u"height", number, size.width, size.height);
        dictionary = DictionaryFromSize(size);
    } else {
        Point point = existing ? existing->pointValue() : Point{};
        setField(components[1], u"x", u"y", number, point.x, point.y);
        dictionary = DictionaryFromPoint(point);
    }
    // propertyFromObject() accepts geometry as a map, which is why each branch above ends in a
    // dictionary. `record` is not null here, since a geometric type can come from a record alone.
    return propertyFromObject(name, record, QVariant(dictionary));
}

} // namespace nl
