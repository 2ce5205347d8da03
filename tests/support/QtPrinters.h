#pragma once

// Lets GoogleTest print Qt values in failure messages. Include in tests that compare Qt types.

#include <ostream>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

inline void PrintTo(const QString& value, std::ostream* os) {
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray& value, std::ostream* os) {
    *os << "bytes(" << value.toHex().toStdString() << ')';
}
inline void PrintTo(const QStringList& value, std::ostream* os) {
    *os << '[' << value.join(QStringLiteral(", ")).toStdString() << ']';
}
inline void PrintTo(const QVariant& value, std::ostream* os) {
    *os << value.typeName() << '(' << value.toString().toStdString() << ')';
}
