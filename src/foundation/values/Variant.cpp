/*
 * Holds one metadata value as a type code together with a QVariant, and converts it to and from
 * text. The factories box a native value or parse a text for a given type; the readers copy the
 * payload under the lock and check what it really holds before they convert it. Equality and hash
 * work on the same payload, with numbers compared by value. Since setValue can replace the payload
 * without touching the type code, code here must not assume that the two agree.
 */
#include "foundation/values/Variant.h"

#include "foundation/text/DateExtensions.h"
#include "foundation/formatters/Formatter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/text/NumberScanner.h"
#include "foundation/text/NumberText.h"
#include "foundation/values/NumberValue.h"

#include <array>
#include <limits>
#include <mutex>

#include <QHash>

namespace nl {
namespace {

// The position in the array is the type code, so 14 is "size64"; both name lookups depend on this
// order. Position 0 stands for no type and has no name.
constexpr std::array<const char16_t*, 24> typeNames = {
    nullptr,      u"bool",        u"int8",          u"int16",         u"int32",         u"int64",
    u"uint8",     u"uint16",      u"uint32",        u"uint64",        u"float32",       u"float64",
    u"complex64", u"point64",     u"size64",        u"rect64",        u"string",        u"attrstring",
    u"datetime",  u"uint8vector", u"float32vector", u"float64vector", u"float32matrix", u"float64matrix",
};

// The QVariant's stored type follows from T, so each factory decides how its value is boxed by
// what it passes.
template <typename T>
std::shared_ptr<Variant> make(std::int64_t type, T value) {
    return std::make_shared<Variant>(type, QVariant::fromValue(value));
}

// The first `count` numbers anywhere in the text; missing ones are 0.
template <std::size_t count>
std::array<double, count> numbersIn(const QString& text) {
    // Starts with zeros, so numbers that the text lacks stay 0. Where no number can be read the
    // scan moves on by one character, which skips punctuation and ensures that the loop ends:
    // "{12.5, 3}" gives 12.5 and 3.
    std::array<double, count> numbers{};
    NumberScanner scanner(text);
    std::size_t found = 0;
    while (found < count && !scanner.atEnd()) {
        double number = 0;
        if (scanner.scanDouble(number))
            numbers[found++] = number;
        else
            scanner.setPosition(scanner.position() + 1);
    }
    return numbers;
}

// A signed integer of the text when it lies in [low, high].
std::optional<std::int64_t> integerIn(const QString& text, std::int64_t low, std::int64_t high) {
    // The range is tested on the 64-bit number before the caller narrows it, so "300" for an int8
    // gives none instead of a wrapped value. What follows the number is not looked at here.
    NumberScanner scanner(text);
    std::int64_t number = 0;
    if (!scanner.scanInt64(number) || number < low || number > high)
        return std::nullopt;
    return number;
}

// numbersIn skips the braces and the comma when such a text is parsed again.
QString pairText(double a, double b) {
    return QLatin1Char('{') + number_text::shortest(a) + QLatin1String(", ") + number_text::shortest(b) +
           QLatin1Char('}');
}

bool isMap(const QVariant& value) {
    return value.metaType().id() == QMetaType::QVariantMap;
}

bool valuesEqual(const QVariant& a, const QVariant& b);

// QVariantMap iterates in key order, so walking both maps in step pairs up equal keys. The size
// test must come first, as only the end of `a` is checked in the loop. Values are compared
// recursively, so an integer 1 in one map equals a 1.0 in the other.
bool mapsEqual(const QVariantMap& a, const QVariantMap& b) {
    if (a.size() != b.size())
        return false;
    for (auto i = a.cbegin(), j = b.cbegin(); i != a.cend(); ++i, ++j) {
        if (i.key() != j.key() || !valuesEqual(i.value(), j.value()))
            return false;
    }
    return true;
}

bool valuesEqual(const QVariant& a, const QVariant& b) {
    // One number is enough to take this branch: number_value::equal then answers false if the
    // other side is none, so 5 and the text "5" differ.
    if (number_value::isNumber(a) || number_value::isNumber(b))
        return number_value::equal(a, b);
    if (isMap(a) || isMap(b))
        return isMap(a) && isMap(b) && mapsEqual(a.toMap(), b.toMap());
    return a == b;
}

// Must agree with valuesEqual: whatever compares equal there has to hash alike here. The fixed
// seed 0 keeps the hashes independent of the random seed of the process.
std::size_t valueHash(const QVariant& value) {
    if (!value.isValid())
        return 0;
    if (number_value::isNumber(value))
        return number_value::hash(value);
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return qHash(value.toString(), 0);
    case QMetaType::QDateTime:
        // Hashes the instant, because QDateTime also compares by instant: the same moment in two
        // time zones is equal and has to hash alike.
        return qHash(value.toDateTime().toMSecsSinceEpoch(), 0);
    case QMetaType::QVariantMap: {
        std::size_t h = 0;
        const QVariantMap map = value.toMap();
        // The result depends on the order of the entries, which is sound because the map always
        // iterates in key order.
        for (auto i = map.cbegin(); i != map.cend(); ++i)
            h = h * 31 + qHash(i.key(), 0) + valueHash(i.value());
        return h;
    }
    default:
        break;
    }
    // The text alone is enough, since equal values need equal hashes but different values may
    // share one.
    if (value.metaType() == QMetaType::fromType<AttributedString>())
        return qHash(value.value<AttributedString>().string(), 0);
    if (value.metaType() == QMetaType::fromType<NLFVector>())
        return qHash(value.value<NLFVector>().data(), 0);
    if (value.metaType() == QMetaType::fromType<NLFMatrix>())
        return qHash(value.value<NLFMatrix>().data(), 0);
    // Values of other types all share the hash 0, which is slow in a large table but stays
    // consistent with equality.
    return 0;
}

} // namespace

QString Variant::stringFromType(std::int64_t type) {
    // The check keeps the index inside the name table and off the null entry at 0; codes outside 1
    // to 23 give a null string.
    if (type < 1 || type > 23)
        return {};
    return QString::fromUtf16(typeNames[std::size_t(type)]);
}

std::int64_t Variant::typeFromString(const QString& name) {
    // Starts at 1 because entry 0 is a null pointer. The comparison is exact, so "Float64" is
    // unknown and gives VariantTypeNone.
    for (std::size_t code = 1; code < typeNames.size(); ++code) {
        if (name == QStringView(typeNames[code]))
            return std::int64_t(code);
    }
    return VariantTypeNone;
}

bool Variant::isScalarType(std::int64_t type) {
    // A range test, which holds only while the scalar codes stay consecutive from bool to float64;
    // the vector test below depends on its codes in the same way.
    return type >= VariantTypeBool && type <= VariantTypeFloat64;
}

bool Variant::isVectorType(std::int64_t type) {
    return type >= VariantTypeUInt8Vector && type <= VariantTypeFloat64Vector;
}

bool Variant::isMatrixType(std::int64_t type) {
    return type == VariantTypeFloat32Matrix || type == VariantTypeFloat64Matrix;
}

std::shared_ptr<Variant> Variant::variantWithBool(bool value) {
    return make(VariantTypeBool, value);
}
std::shared_ptr<Variant> Variant::variantWithInt8(std::int8_t value) {
    // Boxed as a 16-bit integer, as uint8 is below; int8Value narrows it back without loss.
    return make(VariantTypeInt8, std::int16_t(value));
}
std::shared_ptr<Variant> Variant::variantWithInt16(std::int16_t value) {
    return make(VariantTypeInt16, value);
}
std::shared_ptr<Variant> Variant::variantWithInt32(std::int32_t value) {
    return make(VariantTypeInt32, value);
}
std::shared_ptr<Variant> Variant::variantWithInt64(std::int64_t value) {
    // std::int64_t is long on some platforms and long long on others; the cast makes the boxed
    // type the same on all of them.
    return make(VariantTypeInt64, qlonglong(value));
}
std::shared_ptr<Variant> Variant::variantWithUInt8(std::uint8_t value) {
    return make(VariantTypeUInt8, std::uint16_t(value));
}
std::shared_ptr<Variant> Variant::variantWithUInt16(std::uint16_t value) {
    return make(VariantTypeUInt16, value);
}
std::shared_ptr<Variant> Variant::variantWithUInt32(std::uint32_t value) {
    return make(VariantTypeUInt32, value);
}
std::shared_ptr<Variant> Variant::variantWithUInt64(std::uint64_t value) {
    return make(VariantTypeUInt64, qulonglong(value));
}
std::shared_ptr<Variant> Variant::variantWithFloat(float value) {
    return make(VariantTypeFloat32, value);
}
std::shared_ptr<Variant> Variant::variantWithDouble(double value) {
    return make(VariantTypeFloat64, value);
}
std::shared_ptr<Variant> Variant::variantWithPoint(Point point) {
    // Kept as a dictionary, as are sizes and rectangles, which is why their readers test for a map
    // and not for the struct.
    return make(VariantTypePoint64, DictionaryFromPoint(point));
}
std::shared_ptr<Variant> Variant::variantWithSize(Size size) {
    return make(VariantTypeSize64, DictionaryFromSize(size));
}
std::shared_ptr<Variant> Variant::variantWithRect(Rect rect) {
    return make(VariantTypeRect64, DictionaryFromRect(rect));
}
std::shared_ptr<Variant> Variant::variantWithString(const QString& text) {
    return make(VariantTypeString, text);
}
std::shared_ptr<Variant> Variant::variantWithAttributedString(const AttributedString& text) {
    return make(VariantTypeAttrString, text);
}
std::shared_ptr<Variant> Variant::variantWithDate(const QDateTime& date) {
    // An invalid date becomes an empty payload, so the variant still has its type but reads and
    // prints as no date.
    return std::make_shared<Variant>(VariantTypeDateTime, date.isValid() ? QVariant(date) : QVariant());
}
std::shared_ptr<Variant> Variant::variantWithVector(const NLFVector& vector) {
    return make(vector.type(), vector);
}
std::shared_ptr<Variant> Variant::variantWithMatrix(const NLFMatrix& matrix) {
    return make(matrix.type(), matrix);
}

// Parses a text as the given type and returns null when that fails, so callers must test the
// result. Only a null text is refused at once; an empty one goes on to the parser of its type, and
// as a string it gives an empty string.
std::shared_ptr<Variant> Variant::variantWithString(const QString& text, std::int64_t type) {
    if (text.isNull())
        return nullptr;
    switch (type) {
    case VariantTypeBool:
        // Accepts exactly the two words that stringValue writes; "true" or "1" give null.
        if (text == QLatin1String("yes"))
            return variantWithBool(true);
        if (text == QLatin1String("no"))
            return variantWithBool(false);
        return nullptr;
    case VariantTypeInt8:
        if (auto n = integerIn(text, -128, 127))
            return variantWithInt8(std::int8_t(*n));
        return nullptr;
    case VariantTypeInt16:
        if (auto n = integerIn(text, -32768, 32767))
            return variantWithInt16(std::int16_t(*n));
        return nullptr;
    case VariantTypeInt32:
        if (auto n = integerIn(text, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()))
            return variantWithInt32(std::int32_t(*n));
        return nullptr;
    case VariantTypeInt64:
        if (auto n = integerIn(text, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()))
            return variantWithInt64(*n);
        return nullptr;
    case VariantTypeUInt8:
        if (auto n = integerIn(text, 0, 255))
            return variantWithUInt8(std::uint8_t(*n));
        return nullptr;
    case VariantTypeUInt16:
        if (auto n = integerIn(text, 0, 65535))
            return variantWithUInt16(std::uint16_t(*n));
        return nullptr;
    case VariantTypeUInt32:
        if (auto n = integerIn(text, 0, std::numeric_limits<std::uint32_t>::max()))
            return variantWithUInt32(std::uint32_t(*n));
        return nullptr;
    // Does not use integerIn, which works in int64 and could not hold values above 2^63 - 1.
    case VariantTypeUInt64: {
        NumberScanner scanner(text);
        std::uint64_t number = 0;
        if (!scanner.scanUInt64(number))
            return nullptr;
        return variantWithUInt64(number);
    }
    case VariantTypeFloat32: {
        NumberScanner scanner(text);
        float number = 0;
        if (!scanner.scanFloat(number, true))
            return nullptr;
        return variantWithFloat(number);
    }
    case VariantTypeFloat64: {
        NumberScanner scanner(text);
        double number = 0;
        if (!scanner.scanDouble(number, true))
            return nullptr;
        return variantWithDouble(number);
    }
    // Unlike the scalar types, points, sizes and rectangles do not fail on bad text: numbers that
    // are not found count as 0, so "{3" gives the point (3, 0).
    case VariantTypePoint64: {
        const auto n = numbersIn<2>(text);
        return variantWithPoint(Point{n[0], n[1]});
    }
    case VariantTypeSize64: {
        const auto n = numbersIn<2>(text);
        return variantWithSize(Size{n[0], n[1]});
    }
    case VariantTypeRect64: {
        const auto n = numbersIn<4>(text);
        return variantWithRect(Rect::make(n[0], n[1], n[2], n[3]));
    }
    case VariantTypeString:
        return variantWithString(text);
    case VariantTypeAttrString:
        return variantWithAttributedString(AttributedString(text));
    case VariantTypeDateTime:
        if (auto date = astronomy::dateFromStringValue(text))
            return variantWithDate(*date);
        return nullptr;
    // Vectors, matrices and complex numbers are not read from text, although stringValue does
    // write complex ones.
    default:
        return nullptr;
    }
}

// Joins a date and a time of day kept as two values. A value dated 1 January of year 1 counts as a
// bare time: 0001-01-01 21:15:30 and 2020-03-05 00:00:00 give 2020-03-05 21:15:30, in either
// order. When both carry a real date, the first one wins. When one is invalid, the other is
// returned as it is, without conversion to UTC or loss of milliseconds.
std::shared_ptr<Variant> Variant::variantWithMergedDate(const QDateTime& first, const QDateTime& second) {
    if (!first.isValid())
        return variantWithDate(second);
    if (!second.isValid())
        return variantWithDate(first);
    // Both are brought to UTC before they are split, so that the date of one and the time of the
    // other belong to the same clock.
    const QDateTime a = first.toUTC();
    const QDateTime b = second.toUTC();
    QDate date = a.date();
    QTime time = a.time();
    auto isFirstDay = [](QDate d) { return d.year() == 1 && d.month() == 1 && d.day() == 1; };
    if (isFirstDay(date))
        date = b.date();
    else if (isFirstDay(b.date()))
        time = b.time();
    // Rebuilding the time from whole seconds drops the milliseconds.
    time = QTime(time.hour(), time.minute(), time.second());
    return variantWithDate(QDateTime(date, time, Qt::UTC));
}

QVariant Variant::value() const {
    std::lock_guard lock(m_lock);
    return m_value;
}

void Variant::setValue(QVariant value) {
    // Only the payload changes; the type code stays as it was.
    std::lock_guard lock(m_lock);
    m_value.swap(value);
    // The old value is released outside the lock when `value` goes out of scope.
}

template <typename T>
T Variant::number() const {
    // Converts in place under the lock, without copying the QVariant. A payload too large for T
    // keeps its low bits: 300 read as int8 gives 44. A payload that is no number reads as 0.
    std::lock_guard lock(m_lock);
    return number_value::to<T>(m_value);
}

bool Variant::boolValue() const {
    return number<bool>();
}
std::int8_t Variant::int8Value() const {
    return number<std::int8_t>();
}
std::int16_t Variant::int16Value() const {
    return number<std::int16_t>();
}
std::int32_t Variant::int32Value() const {
    return number<std::int32_t>();
}
std::int64_t Variant::int64Value() const {
    return number<std::int64_t>();
}
std::uint8_t Variant::uint8Value() const {
    return number<std::uint8_t>();
}
std::uint16_t Variant::uint16Value() const {
    return number<std::uint16_t>();
}
std::uint32_t Variant::uint32Value() const {
    return number<std::uint32_t>();
}
std::uint64_t Variant::uint64Value() const {
    return number<std::uint64_t>();
}
float Variant::floatValue() const {
    return number<float>();
}
double Variant::doubleValue() const {
    return number<double>();
}

Point Variant::pointValue() const {
    // Works on one copy, so that the test and the conversion see the same value even if another
    // thread calls setValue in between.
    const QVariant v = value();
    return isMap(v) ? PointFromDictionary(v.toMap()) : Point{};
}

Size Variant::sizeValue() const {
    const QVariant v = value();
    return isMap(v) ? SizeFromDictionary(v.toMap()) : Size{};
}

Rect Variant::rectValue() const {
    const QVariant v = value();
    return isMap(v) ? RectFromDictionary(v.toMap()) : Rect{};
}

AttributedString Variant::attributedStringValue() const {
    const QVariant v = value();
    if (v.metaType() == QMetaType::fromType<AttributedString>())
        return v.value<AttributedString>();
    // A plain string is accepted too and is wrapped as an attributed one.
    if (v.metaType().id() == QMetaType::QString)
        return AttributedString(v.toString());
    return {};
}

QDateTime Variant::dateValue() const {
    const QVariant v = value();
    return v.metaType().id() == QMetaType::QDateTime ? v.toDateTime() : QDateTime();
}

NLFVector Variant::vectorValue() const {
    const QVariant v = value();
    return v.metaType() == QMetaType::fromType<NLFVector>() ? v.value<NLFVector>() : NLFVector();
}

NLFMatrix Variant::matrixValue() const {
    const QVariant v = value();
    return v.metaType() == QMetaType::fromType<NLFMatrix>() ? v.value<NLFMatrix>() : NLFMatrix();
}

// The type code chooses the format, and the payload is checked before it is used. A null string
// means that there is nothing to print, either because the payload does not fit the type or
// because the type has no text form, as with vectors and matrices.
QString Variant::stringValue() const {
    const std::int64_t t = type();
    const QVariant v = value();
    // Without this check an empty payload would print as "0" or "no", because the number readers
    // turn non-numbers into zero.
    if (isScalarType(t) && !number_value::isNumber(v))
        return {};
    switch (t) {
    case VariantTypeBool:
        return number_value::toBool(v) ? QStringLiteral("yes") : QStringLiteral("no");
    case VariantTypeInt8:
        return QString::number(number_value::to<std::int8_t>(v));
    case VariantTypeInt16:
        return QString::number(number_value::to<std::int16_t>(v));
    case VariantTypeInt32:
        return QString::number(number_value::to<std::int32_t>(v));
    case VariantTypeInt64:
        return QString::number(qlonglong(number_value::toInt64(v)));
    case VariantTypeUInt8:
        return QString::number(number_value::to<std::uint8_t>(v));
    case VariantTypeUInt16:
        return QString::number(number_value::to<std::uint16_t>(v));
    case VariantTypeUInt32:
        return QString::number(number_value::to<std::uint32_t>(v));
    case VariantTypeUInt64:
        return QString::number(qulonglong(number_value::toUInt64(v)));
    case VariantTypeFloat32:
        return number_text::shortest(number_value::toFloat(v));
    case VariantTypeFloat64:
        return number_text::shortest(number_value::toDouble(v));
    case VariantTypeComplex64:
    case VariantTypePoint64: {
        if (!isMap(v))
            return {};
        const Point p = PointFromDictionary(v.toMap());
        return pairText(p.x, p.y);
    }
    case VariantTypeSize64: {
        if (!isMap(v))
            return {};
        const Size s = SizeFromDictionary(v.toMap());
        return pairText(s.width, s.height);
    }
    case VariantTypeRect64: {
        if (!isMap(v))
            return {};
        const Rect r = RectFromDictionary(v.toMap());
        // Gives {{x, y}, {width, height}}, the order in which variantWithString passes the four
        // numbers to Rect::make.
        return QLatin1Char('{') + pairText(r.origin.x, r.origin.y) + QLatin1String(", ") +
               pairText(r.size.width, r.size.height) + QLatin1Char('}');
    }
    case VariantTypeString:
        return v.metaType().id() == QMetaType::QString ? v.toString() : QString();
    case VariantTypeAttrString:
        if (v.metaType() == QMetaType::fromType<AttributedString>())
            return v.value<AttributedString>().string();
        return v.metaType().id() == QMetaType::QString ? v.toString() : QString();
    case VariantTypeDateTime:
        if (v.metaType().id() != QMetaType::QDateTime || !v.toDateTime().isValid())
            return {};
        return astronomy::stringFromDateValue(v.toDateTime());
    default:
        return {};
    }
}

QString Variant::stringValueWithFormatter(const Formatter* formatter) const {
    if (!formatter)
        return stringValue();
    // The formatter gets only the payload, not the type code.
    return formatter->stringForObjectValue(value());
}

bool Variant::isEqualToVariant(const Variant* other) const {
    if (!other)
        return false;
    if (other == this)
        return true;
    // The types must match before values are compared, so an int32 5 and a float64 5 are different
    // variants although their numbers are equal.
    if (type() != other->type())
        return false;
    // Each payload is copied under its own lock, one after the other. As no two locks are held
    // together, two threads comparing the same pair in opposite order cannot deadlock.
    const QVariant mine = value();
    const QVariant theirs = other->value();
    if (!mine.isValid())
        return !theirs.isValid();
    return valuesEqual(mine, theirs);
}

std::size_t Variant::hash() const {
    // Mixing in the type separates equal numbers of different types, in line with
    // isEqualToVariant. An empty payload with type code 16 gives 0 + 496 + 961 = 1457.
    return valueHash(value()) + 31 * std::size_t(type()) + 961;
}

QString Variant::description() const {
    const QString text = stringValue();
    const QString name = stringFromType(type());
    // Both texts go into a single arg() call, which replaces the markers in one pass; chained
    // calls would also replace a "%2" that occurs inside the value's own text.
    return QStringLiteral("'%1' (type '%2')")
        .arg(text.isNull() ? QStringLiteral("(null)") : text,
             name.isNull() ? QStringLiteral("(null)") : name);
}

} // namespace nl
