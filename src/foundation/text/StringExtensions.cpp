/*
 * Searches and trims strings, and makes text fit for a URL query, a file name or a single line.
 * The functions share no state and don't call one another, so order doesn't matter. An invalid
 * pattern or range is logged and reported through the return value.
 */
#include "foundation/text/StringExtensions.h"

#include "platform/DeveloperLog.h"

#include <algorithm>

#include <QRegularExpression>
#include <QUrl>

namespace nl::foundation {

bool containsString(const QString& string, const QString& text) {
    // Qt finds an empty string in every string, so without this test an empty search text would
    // match everything.
    return !text.isEmpty() && string.contains(text, Qt::CaseSensitive);
}

bool containsCaseInsensitiveString(const QString& string, const QString& text) {
    return !text.isEmpty() && string.contains(text, Qt::CaseInsensitive);
}

bool matchesRegularExpression(const QString& string, const QString& pattern) {
    const QRegularExpression expression(pattern);
    if (!expression.isValid()) {
        devlog::error(QStringLiteral("Invalid regular expression"));
        return false;
    }
    return expression.match(string).hasMatch();
}

namespace {

bool isSpaceOrTab(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

std::optional<QString> trimmedSubstringWithRange(const QString& string, qsizetype start, qsizetype length) {
    // Comparing with size minus start avoids start + length, which could overflow for a huge
    // length.
    if (start < 0 || length < 0 || start > string.size() || length > string.size() - start) {
        devlog::error(QStringLiteral("Substring range beyond the end of the string"));
        return std::nullopt;
    }
    qsizetype begin = start;
    qsizetype end = start + length;
    // Line breaks are neither tabs nor space separators, so they stop the trimming. A range of
    // blanks only gives an empty string, not nullopt.
    while (begin < end && isSpaceOrTab(string[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(string[end - 1]))
        --end;
    return string.mid(begin, end - begin);
}

QString urlEncodeQueryValue(const QString& string) {
    // Unreserved characters (letters, digits, "-._~") are never encoded by toPercentEncoding.
    return QString::fromLatin1(QUrl::toPercentEncoding(string));
}

QString safeFileName(const QString& name) {
    if (name == u"." || name == u"..")
        return QString(name.size(), u'_');
    QString safe = name;
    // Replacement is one for one, so "a/b" becomes "a_b" and the length stays the same.
    for (QChar& c : safe)
        if (c == u'/' || c.category() == QChar::Other_Control)
            c = u'_';
    return safe;
}

QString singleLineText(const QString& text) {
    const auto isBreak = [](char16_t c) {
        return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == u'\u0085' || c == u'\u2028' ||
               c == u'\u2029';
    };
    if (std::ranges::none_of(text, [&](QChar c) { return isBreak(c.unicode()); }))
        return text;
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!isBreak(c)) {
            line += text[i];
            continue;
        }
        // "a\r\nb" gives one arrow between a and b, while "a\n\nb" gives two.
        line += QChar(u'\u21B5');
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i; // CR LF is one break
    }
    return line;
}

} // namespace nl::foundation
