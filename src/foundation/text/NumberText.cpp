#include "foundation/text/NumberText.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace nl::number_text {
namespace {

template <typename T>
QString shortestText(T value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace

QString shortest(double value) {
    return shortestText(value);
}

QString shortest(float value) {
    return shortestText(value);
}

QString fixed(double value, int decimals) {
    // std::to_chars rounds the exact binary value, ties to even, like the C library's printf, and
    // never looks at the locale.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    const int precision = decimals < 0 ? 0 : decimals;
    char small[128];
    std::string large;
    char* first = small;
    char* last = small + sizeof small;
    auto result = std::to_chars(first, last, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc()) {
        large.resize(std::size_t(precision) + 400); // room for every double in fixed notation
        first = large.data();
        last = first + large.size();
        result = std::to_chars(first, last, value, std::chars_format::fixed, precision);
    }
    return QString::fromLatin1(first, result.ptr - first);
}

} // namespace nl::number_text
