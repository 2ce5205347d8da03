#pragma once

// VariantProperty: a named Variant, one item of image metadata. An image keeps one property per
// name; every file reader turns its header entries into properties through the class operations
// here, which hold the table of standard property names: for each name its type code, the
// formatter that shows and reads its values, the unit its values are kept in and the number of
// decimals shown.
//
// Readers hand in values as text or objects (QVariant), for a whole property ("exposureDuration")
// or for one field of a point, size or rectangle ("pixelSize.width", "subframe.origin.x"),
// optionally with the unit the value is given in; mergeProperty() converts such a value to the
// table's type and unit and merges it into the property already there.
//
// Properties are shared objects (std::shared_ptr; a null pointer means "no property"). The name
// and variant accessors are atomic. The standard table is built once and is read-only, so the
// class operations may run on any thread; each formatterForName() call makes a new formatter.

#include "foundation/formatters/Formatter.h"
#include "foundation/values/Variant.h"
#include "platform/UnfairLock.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QString>
#include <QVariant>

namespace nl {

class VariantProperty {
public:
    // The kinds of formatter that the standard table names.
    enum FormatterKind : int {
        NoFormatter = 0,
        DurationFormatterKind = 1,
        TemperatureFormatterKind = 2,
        AreaFormatterKind = 3,
        LengthFormatterKind = 4,
        AngleFormatterKind = 5,
        NumberFormatterKind = 6, // plain whole numbers in the current locale
        RightAscensionFormatterKind = 7,
        DeclinationFormatterKind = 8,
        LongitudeFormatterKind = 9, // a declination formatter
        LatitudeFormatterKind = 10, // a declination formatter
    };

    // One entry of the standard table. `decimals` is -1 and `unit` null where the table has none.
    struct StandardRecord {
        std::int64_t type = VariantTypeNone;
        int formatter = NoFormatter;
        QString unit;
        int decimals = -1;
    };

    VariantProperty() = default;
    VariantProperty(QString name, std::shared_ptr<Variant> variant)
        : m_name(std::move(name)), m_variant(std::move(variant)) {}
    VariantProperty(const VariantProperty&) = delete;
    VariantProperty& operator=(const VariantProperty&) = delete;

    static std::shared_ptr<VariantProperty> propertyWithName(const QString& name,
                                                             std::shared_ptr<Variant> variant);

    QString name() const;
    void setName(const QString& name);
    std::shared_ptr<Variant> variant() const;
    void setVariant(std::shared_ptr<Variant> variant);

    // The variant's typed reads (0 without a variant); the setters replace the variant by a new
    // one of type bool, uint32 or float64.
    bool boolValue() const;
    std::uint32_t uint32Value() const;
    double doubleValue() const;
    void setBoolValue(bool value);
    void setUint32Value(std::uint32_t value);
    void setDoubleValue(double value);

    // formatterForName() of the own name.
    std::unique_ptr<Formatter> formatter() const;

    // The value as shown to the user: numbers and texts through the formatter (or their text
    // form), points as "%.2f x %.2f", sizes as "%.0f x %.0f", rectangles, rich text and dates in
    // their text form; null for other types and without a variant.
    QString formattedStringValue() const;

    // Equal names and equal variants (isEqualToVariant); two missing names or variants are equal.
    bool isEqualToVariantProperty(const VariantProperty* other) const;
    friend bool operator==(const VariantProperty& a, const VariantProperty& b) {
        return a.isEqualToVariantProperty(&b);
    }
    // (31 * h(name) + 961, or 961 without a name) + h(variant), wrapping.
    std::size_t hash() const;
    // "name: 'value' (type 'typename')".
    QString description() const;

    // The standard table's record of a name, or null when the name is not in it.
    static const StandardRecord* standardRecord(const QString& name);
    // The table's unit for a name; null when it has none.
    static QString unitForName(const QString& name);
    // The table's type code of the path's first component (the text before the first "."); 0 for
    // a name not in the table.
    static std::int64_t variantTypeForPath(const QString& path);
    // A new formatter of the name's kind, carrying the table's unit and decimals where it has
    // them (otherwise the formatter's own defaults); null for names without a formatter.
    static std::unique_ptr<Formatter> formatterForName(const QString& name);

    // A property whose variant has the name's type, made from an object: a number for the
    // numeric types (converted as a cast does); a point, size or rectangle dictionary (absent keys
    // read as 0); a number (its decimal text) or a QString for strings; an AttributedString; a
    // QDateTime, or a number that reads as a Julian or modified Julian date, for dates. Null for
    // names outside the table and objects of another kind.
    static std::shared_ptr<VariantProperty> propertyWithStandardName(const QString& name,
                                                                     const QVariant& value);
    // A property parsed from text: the name's formatter (if any) reads the text first, with its
    // unit conversion; then the text form of the name's type. Null when the text does not parse.
    static std::shared_ptr<VariantProperty> propertyWithStandardName(const QString& name,
                                                                     const QString& stringValue);

    // Merges a value given for a standard path into the property already there (or none):
    // - Text is read by the name's formatter and then as the type's text form (as a float64 for
    //   one field of a point, size or rectangle); text that does not parse gives null.
    // - With a unit, a number is converted from that unit into the name's unit at full precision.
    // - A whole property: without `property` the value makes a new one; a date merges with the
    //   date or time already there; any other existing property is returned unchanged (the
    //   first value wins).
    // - A field path ("pixelSize.width", "pixelSize." for both, "subframe.origin.x",
    //   "subframe.size." for both) sets that field of the existing (or a zero) point, size or
    //   rectangle and returns a new property; other types give null.
    // Failed conversions keep the unconverted value and write one line to the developer log.
    static std::shared_ptr<VariantProperty> mergeProperty(const std::shared_ptr<VariantProperty>& property,
                                                          const QString& path, const QVariant& value,
                                                          const QString& unit = QString());

private:
    mutable UnfairLock m_lock;
    QString m_name;
    std::shared_ptr<Variant> m_variant;
};

} // namespace nl
