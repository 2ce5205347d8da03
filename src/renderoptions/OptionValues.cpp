/*
 * Compares option values and renders them as text. Both valuesEqual and canonicalText ask isNumber
 * first, so a number takes the numeric path whatever its kind. Lists and maps are handled by
 * recursion, which carries the same rules into nested values.
 */
#include "renderoptions/OptionValues.h"

#include <cmath>

#include <QVariantList>
#include <QVariantMap>

namespace nl::renderoptions {

namespace {

bool isFloating(const QVariant& v) {
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// toLongLong would make a value of 2^63 or more negative, so these kinds skip the sign test in
// numbersEqual.
bool isUnsigned64(const QVariant& v) {
    return v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong;
}

bool numbersEqual(const QVariant& a, const QVariant& b) {
    if (!isFloating(a) && !isFloating(b)) {
        // Exact for every integer, signed or not.
        const bool aNeg = !isUnsigned64(a) && a.toLongLong() < 0;
        const bool bNeg = !isUnsigned64(b) && b.toLongLong() < 0;
        // Signs are settled first because a negative wraps when read as unsigned: -1 would
        // otherwise match 18446744073709551615.
        if (aNeg != bNeg)
            return false;
        return aNeg ? a.toLongLong() == b.toLongLong() : a.toULongLong() == b.toULongLong();
    }
    const double x = a.toDouble(), y = b.toDouble();
    // NaN is unequal to itself in C++, so without the second test a list holding one would differ
    // from its own copy.
    return x == y || (std::isnan(x) && std::isnan(y));
}

} // namespace

// A numeric kind left out here would equal only its own kind and get "v:" text.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool valuesEqual(const QVariant& a, const QVariant& b) {
    if (isNumber(a) && isNumber(b))
        return numbersEqual(a, b);
    if (a.typeId() == QMetaType::QVariantList && b.typeId() == QMetaType::QVariantList) {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i)
            if (!valuesEqual(la[i], lb[i]))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        if (ma.size() != mb.size())
            return false;
        // Equal sizes keep ib in range, and both maps iterate in key order, so the first differing
        // key proves the maps differ.
        for (auto ia = ma.cbegin(), ib = mb.cbegin(); ia != ma.cend(); ++ia, ++ib)
            if (ia.key() != ib.key() || !valuesEqual(ia.value(), ib.value()))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
        return a.toString() == b.toString();
    // Mixed kinds end here, such as the number 1 and the text "1", and the type test makes them
    // unequal.
    return a.typeId() == b.typeId() && a == b;
}

QString canonicalText(const QVariant& value) {
    // Seventeen digits give distinct doubles distinct text. 1, 1.0 and true all become "n:1"; 0.1
    // becomes "n:0.10000000000000001".
    if (isNumber(value))
        return QStringLiteral("n:") + QString::number(value.toDouble(), 'g', 17);
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QStringLiteral("nil");
    case QMetaType::QString:
        return QStringLiteral("s:") + value.toString();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QString text = QStringLiteral("[");
        // toList also turns a string list into variants, so both kinds share this path. The number
        // 1 and the text "a" give "[n:1,s:a,]".
        for (const QVariant& item : value.toList())
            text += canonicalText(item) + QLatin1Char(',');
        return text + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QString text = QStringLiteral("{");
        // The map iterates in key order, so the order of insertion does not affect the text. An
        // entry b holding true gives "{b=n:1;}".
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            text += it.key() + QLatin1Char('=') + canonicalText(it.value()) + QLatin1Char(';');
        return text + QLatin1Char('}');
    }
    default:
        return QStringLiteral("v:") + value.toString();
    }
}

} // namespace nl::renderoptions
