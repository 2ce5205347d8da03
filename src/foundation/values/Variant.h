#pragma once

// Variant: the typed value in which the program keeps every item of image metadata (the
// properties of images, layers and channels, the values read from and written to image files,
// the values shown in the inspector). It pairs a type code (VariantType.h) with one value:
//
//   bool, int8 ... uint64, float32, float64   a number in the QVariant (int8 and uint8 are held
//                                              as 16-bit numbers; reads keep their low 8 bits)
//   point64, size64, rect64                   the QVariantMap of DictionaryFromPoint/Size/Rect
//   string                                    QString
//   attrstring                                AttributedString
//   datetime                                  QDateTime (an instant)
//   uint8/float32/float64 vector              NLFVector whose own type is the variant's
//   float32/float64 matrix                    NLFMatrix whose own type is the variant's
//
// The type names and the text forms of stringValue() and variantWithString(text, type) are
// written into image files and never change.
//
// Variants are shared objects (std::shared_ptr; a null pointer means "no value"). Any thread may
// read one; value() and setValue() are atomic, and setType() is safe against concurrent reads.

#include "foundation/text/AttributedString.h"
#include "foundation/math/Geometry.h"
#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "foundation/values/VariantType.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <QDateTime>
#include <QString>
#include <QVariant>

namespace nl {

class Formatter;

class Variant {
public:
    // A variant of no type (0) and no value.
    Variant() = default;
    Variant(std::int64_t type, QVariant value) : m_type(type), m_value(std::move(value)) {}
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    // The type names of the file formats: "bool" ... "float64matrix"; null for codes outside 1 to
    // 23. typeFromString() is case-sensitive and gives 0 for an unknown name.
    static QString stringFromType(std::int64_t type);
    static std::int64_t typeFromString(const QString& name);
    static bool isScalarType(std::int64_t type); // 1 to 11
    static bool isVectorType(std::int64_t type); // 19 to 21
    static bool isMatrixType(std::int64_t type); // 22 and 23

    // Factories of each type.
    static std::shared_ptr<Variant> variantWithBool(bool value);
    static std::shared_ptr<Variant> variantWithInt8(std::int8_t value);
    static std::shared_ptr<Variant> variantWithInt16(std::int16_t value);
    static std::shared_ptr<Variant> variantWithInt32(std::int32_t value);
    static std::shared_ptr<Variant> variantWithInt64(std::int64_t value);
    static std::shared_ptr<Variant> variantWithUInt8(std::uint8_t value);
    static std::shared_ptr<Variant> variantWithUInt16(std::uint16_t value);
    static std::shared_ptr<Variant> variantWithUInt32(std::uint32_t value);
    static std::shared_ptr<Variant> variantWithUInt64(std::uint64_t value);
    static std::shared_ptr<Variant> variantWithFloat(float value);
    static std::shared_ptr<Variant> variantWithDouble(double value);
    static std::shared_ptr<Variant> variantWithPoint(Point point);
    static std::shared_ptr<Variant> variantWithSize(Size size);
    static std::shared_ptr<Variant> variantWithRect(Rect rect);
    static std::shared_ptr<Variant> variantWithString(const QString& text);
    static std::shared_ptr<Variant> variantWithAttributedString(const AttributedString& text);
    static std::shared_ptr<Variant> variantWithDate(const QDateTime& date);
    // The type is the vector's or matrix's own type.
    static std::shared_ptr<Variant> variantWithVector(const NLFVector& vector);
    static std::shared_ptr<Variant> variantWithMatrix(const NLFMatrix& matrix);

    // Parses the text form of a type (the forms stringValue() prints). Null for a null text, for
    // text that does not read as the type or lies outside its range, and for the types that have
    // no text form (complex64, vectors, matrices, unknown codes). Numbers: leading white space is
    // skipped, the longest number at the start is taken and the rest ignored ("12abc" is 12),
    // "." is the decimal separator. A leading "-" is no uint64 number.
    static std::shared_ptr<Variant> variantWithString(const QString& text, std::int64_t type);

    // A datetime variant joining a date-only value (time 00:00:00) and a time-only value (on
    // 0001-01-01 UTC), given in either order. An invalid date counts as none: the result then
    // holds the other one as it is. Fractions of a second are dropped from a merge.
    static std::shared_ptr<Variant> variantWithMergedDate(const QDateTime& first, const QDateTime& second);

    std::int64_t type() const { return m_type.load(std::memory_order_relaxed); }
    void setType(std::int64_t type) { m_type.store(type, std::memory_order_relaxed); }
    QVariant value() const;
    void setValue(QVariant value);

    // Typed reads. The numeric reads convert the number in value() as a numeric cast does (int8
    // and uint8 keep the low 8 bits); a value that is no number reads as 0. The other reads give
    // an empty result for a value of another kind.
    bool boolValue() const;
    std::int8_t int8Value() const;
    std::int16_t int16Value() const;
    std::int32_t int32Value() const;
    std::int64_t int64Value() const;
    std::uint8_t uint8Value() const;
    std::uint16_t uint16Value() const;
    std::uint32_t uint32Value() const;
    std::uint64_t uint64Value() const;
    float floatValue() const;
    double doubleValue() const;
    Point pointValue() const;
    Size sizeValue() const;
    Rect rectValue() const;
    AttributedString attributedStringValue() const; // a string value reads as plain text
    QDateTime dateValue() const;
    NLFVector vectorValue() const;
    NLFMatrix matrixValue() const;

    // The text form: "yes"/"no"; integers in decimal; floats in the shortest form that reads back
    // to the same value at their own precision; "{1.5, 2}" for points (and complex64) and sizes,
    // "{{0, 0}, {640, 480}}" for rectangles; the text; the plain text of attributed text; the
    // UTC date "yyyy-MM-dd HH:mm:ss". Null for vectors, matrices, unknown types and a missing
    // value.
    QString stringValue() const;
    // The formatter's display text of value(), or stringValue() without a formatter.
    QString stringValueWithFormatter(const Formatter* formatter) const;

    bool isScalarType() const { return isScalarType(type()); }

    // Equal types and equal values (numbers by value, dictionaries entry by entry, the others by
    // their own equality); two missing values are equal. False for a null `other`.
    bool isEqualToVariant(const Variant* other) const;
    friend bool operator==(const Variant& a, const Variant& b) { return a.isEqualToVariant(&b); }
    // h(value) + 31 * type + 961, wrapping; h of a missing value is 0. Equal variants hash alike.
    std::size_t hash() const;
    // "'12.5' (type 'float64')".
    QString description() const;

private:
    template <typename T>
    T number() const;

    std::atomic<std::int64_t> m_type{VariantTypeNone};
    mutable UnfairLock m_lock;
    QVariant m_value;
};

} // namespace nl
