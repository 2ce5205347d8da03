#pragma once

// What an option value is, as the options file knows it: one rule for which values are numbers,
// when two values are equal and the canonical text digests are made of.
//
// Numbers are every boolean, integer and floating kind; they compare by value whatever their kind
// (1, 1.0 and YES are equal), integers exactly, and NaN equals NaN. Text compares as text, arrays
// and dictionaries element by element; any other kind equals only the same kind with the same
// value. Equal values have equal canonical text. Plain functions; any thread.

#include <QString>
#include <QVariant>

namespace nl::renderoptions {

// Whether the value is a number of any kind, booleans included.
bool isNumber(const QVariant& value);
// Whether the value is a number and not a boolean (for results only the program writes).
inline bool isNumberNotBoolean(const QVariant& value) {
    return value.typeId() != QMetaType::Bool && isNumber(value);
}

bool valuesEqual(const QVariant& a, const QVariant& b);

// The text a value is digested as: "n:" and the number to 17 significant digits, "s:" and the
// text, arrays in brackets, dictionaries in braces with their keys, "nil" for no value.
QString canonicalText(const QVariant& value);

} // namespace nl::renderoptions
