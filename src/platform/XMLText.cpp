#include "platform/XMLText.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringConverter>

namespace nl::xml_text {

std::optional<QString> decoded(const QByteArray& data) {
    const std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(data, u'<');
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    if (!encoding && data.startsWith("<?xml")) {
        static const QRegularExpression declared(
            QStringLiteral(R"(\sencoding\s*=\s*(["'])([A-Za-z][\w.:-]*)\1)"));
        const qsizetype end = data.indexOf("?>");
        const QString declaration =
            QString::fromLatin1(data.left(end < 0 ? 0 : std::min<qsizetype>(end, 1024)));
        // A UTF-16 or UTF-32 document begins so; one that does not is read as it begins.
        if (const QString name = declared.match(declaration).captured(2);
            !name.isEmpty() && !name.startsWith(u"UTF-16", Qt::CaseInsensitive) &&
            !name.startsWith(u"UTF-32", Qt::CaseInsensitive)) {
            decoder = QStringDecoder(name.toLatin1().constData());
            if (!decoder.isValid())
                return std::nullopt;
        }
    }
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool declaresInternalSubset(QStringView text) {
    qsizetype i = 0;
    const auto past = [&](QStringView end) {
        const qsizetype at = text.indexOf(end, i);
        i = at < 0 ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        const QStringView rest = text.mid(i);
        const QChar first = rest.front();
        if (first == u' ' || first == u'\t' || first == u'\r' || first == u'\n' ||
            first == QChar::ByteOrderMark) {
            ++i;
        } else if (rest.startsWith(u"<?")) {
            past(u"?>");
        } else if (rest.startsWith(u"<!--")) {
            past(u"-->");
        } else if (rest.startsWith(u"<!DOCTYPE")) {
            QChar quote;
            for (const QChar c : rest.mid(9)) {
                if (!quote.isNull()) {
                    if (c == quote)
                        quote = QChar();
                } else if (c == u'"' || c == u'\'') {
                    quote = c;
                } else if (c == u'[') {
                    return true;
                } else if (c == u'>') {
                    return false;
                }
            }
            return false;
        } else {
            return false;
        }
    }
    return false;
}

} // namespace nl::xml_text
