#pragma once

// printf-style formatting of message templates, with "%@" for a value's description.
//
// Conversions: %@ (a value's description: strings as they are, numbers in decimal, dates as
// "yyyy-MM-dd HH:mm:ss +0000", an invalid QVariant as "(null)"), %d %i %u %x %X %o with the length
// modifiers hh h l ll q z t j, %f %F %e %E %g %G %a %A, %s (a string or UTF-8 bytes), %c, %p and %%;
// flags "-", "+", " ", "#", "0" (and "'", which is ignored: no grouping), width and precision as
// digits or "*", and positional arguments ("%2$@"). Numbers never depend on the locale: "." is the
// decimal point and there is no grouping. An argument's value is converted to what its
// conversion needs ("%d" of 2.7 prints 2, "%f" of 3 prints 3.000000). A missing argument prints
// nothing; an unknown conversion prints as written; "%n" writes nothing anywhere.
//
// Stateless; callable from any thread.

#include <type_traits>

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVariant>
#include <QVariantList>

namespace nl {

QString stringWithFormat(const QString& format, const QVariantList& arguments);

namespace formatdetail {

inline QVariant argument(const QVariant& value) {
    return value;
}
inline QVariant argument(const QString& value) {
    return value;
}
inline QVariant argument(QStringView value) {
    return value.toString();
}
inline QVariant argument(QLatin1String value) {
    return QString(value);
}
inline QVariant argument(const char* value) {
    return QString::fromUtf8(value);
}
inline QVariant argument(const QByteArray& value) {
    return value;
}
inline QVariant argument(QChar value) {
    return QVariant::fromValue(value);
}
inline QVariant argument(char16_t value) {
    return QVariant::fromValue(QChar(value));
}

template <typename T>
QVariant argument(const T& value) {
    if constexpr (std::is_enum_v<T>)
        return QVariant::fromValue(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr (std::is_pointer_v<T>)
        return QVariant::fromValue(reinterpret_cast<quintptr>(value));
    else
        return QVariant::fromValue(value);
}

} // namespace formatdetail

// nl::format("%@ took [%.0f ms]", name, milliseconds)
template <typename... Args>
QString format(const QString& format, const Args&... args) {
    return stringWithFormat(format, QVariantList{formatdetail::argument(args)...});
}

} // namespace nl
