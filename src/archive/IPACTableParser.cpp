#include "archive/IPACTableParser.h"

#include "foundation/text/NumberScanner.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantType.h"

#include <cmath>
#include <limits>
#include <optional>

#include <QFile>
#include <QStringDecoder>

namespace nl::archive {

namespace {

struct Column {
    qsizetype start = -1; // the range between the column's bars, from the first header line
    qsizetype length = 0;
    std::optional<QString> name, type, unit, null;

    void fill(QString text) {
        for (std::optional<QString>* key : {&name, &type, &unit, &null})
            if (!*key) {
                *key = std::move(text);
                return;
            }
    }
};

Error corrupt() {
    return Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The table could not be read."));
}

bool isNewline(QChar c) {
    const char16_t u = c.unicode();
    if (u > 0x0d && u < 0x85)
        return false; // printable ASCII, at one comparison
    return (u >= 0x0a && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::shared_ptr<Variant> keywordValue(const QString& value) {
    if (value == u"T" || value == u"F")
        return Variant::variantWithBool(value == u"T");
    if (value.size() >= 2 && ((value.front() == u'"' && value.back() == u'"') ||
                              (value.front() == u'\'' && value.back() == u'\'')))
        return Variant::variantWithString(value.mid(1, value.size() - 2));
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (ok && std::isfinite(number))
        return Variant::variantWithDouble(number);
    return Variant::variantWithString(value);
}

std::int64_t typeCode(const QString& type) {
    if (type == u"int" || type == u"i")
        return VariantTypeInt32;
    if (type == u"long" || type == u"l")
        return VariantTypeInt64;
    if (type == u"float" || type == u"f" || type == u"real" || type == u"r")
        return VariantTypeFloat32;
    if (type == u"double" || type == u"d")
        return VariantTypeFloat64;
    if (type == u"char" || type == u"c")
        return VariantTypeString;
    if (type == u"date")
        return VariantTypeDateTime;
    return VariantTypeNone;
}

// A cell as Variant::variantWithString(text, type) reads it; number columns without making a
// string of the text first.
IPACCell typedCell(QStringView text, std::int64_t type) {
    NumberScanner scanner(text);
    switch (type) {
    case VariantTypeInt32: {
        std::int64_t n = 0;
        if (!scanner.scanInt64(n) || n < std::numeric_limits<std::int32_t>::min() ||
            n > std::numeric_limits<std::int32_t>::max())
            return {};
        return {type, QVariant::fromValue(std::int32_t(n))};
    }
    case VariantTypeInt64: {
        std::int64_t n = 0;
        return scanner.scanInt64(n) ? IPACCell{type, QVariant::fromValue(qlonglong(n))} : IPACCell{};
    }
    case VariantTypeFloat32: {
        float n = 0;
        return scanner.scanFloat(n, true) ? IPACCell{type, QVariant::fromValue(n)} : IPACCell{};
    }
    case VariantTypeFloat64: {
        double n = 0;
        return scanner.scanDouble(n, true) ? IPACCell{type, QVariant::fromValue(n)} : IPACCell{};
    }
    case VariantTypeString:
        return {type, QVariant::fromValue(text.toString())};
    default:
        if (auto variant = Variant::variantWithString(text.toString(), type))
            return {variant->type(), variant->value()};
        return {};
    }
}

} // namespace

Expected<IPACTableParser> IPACTableParser::fromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(Error::cocoa(Error::fileReadNoSuchFile, QStringLiteral("The file could not be opened.")));
    return IPACTableParser(file.readAll());
}

Expected<void> IPACTableParser::parse() {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(m_data);
    if (decoder.hasError())
        return fail(corrupt());

    std::vector<Column> columns;
    // Per column, refreshed after each header line.
    std::vector<std::int64_t> types;
    std::vector<QString> names;
    std::vector<IPACCell> cells; // of the row being read
    qsizetype rows = 0;
    const qsizetype size = text.size();
    qsizetype at = 0;
    while (at < size) {
        while (at < size && isNewline(text[at]))
            ++at;
        if (at >= size)
            break;
        qsizetype end = at;
        while (end < size && !isNewline(text[end]))
            ++end;
        const QStringView line = QStringView(text).mid(at, end - at);
        at = end;

        if (line.front() == u'\\') {
            if (line.size() == 1)
                continue;
            if (line.size() == 2)
                return fail(corrupt());
            if (line[1] == u' ') {
                if (m_delegate)
                    m_delegate->foundComment(*this, line.mid(2).toString());
                continue;
            }
            const qsizetype equals = line.indexOf(u'=');
            if (equals < 0)
                continue;
            const QString keyword = line.mid(1, equals - 1).trimmed().toString();
            const QString value = line.mid(equals + 1).trimmed().toString();
            if (value.isEmpty())
                continue;
            if (m_delegate)
                m_delegate->foundKeyword(*this,
                                         VariantProperty::propertyWithName(keyword, keywordValue(value)));
            continue;
        }

        if (line.front() == u'|') {
            std::size_t column = 0;
            qsizetype open = 0;
            while (true) {
                const qsizetype close = line.indexOf(u'|', open + 1);
                if (close < 0)
                    break;
                if (close > open + 1) {
                    if (column >= columns.size())
                        columns.emplace_back();
                    Column& c = columns[column++];
                    if (c.start < 0) {
                        c.start = open + 1;
                        c.length = close - open - 1;
                    }
                    c.fill(line.mid(open + 1, close - open - 1).trimmed().toString());
                }
                open = close;
            }
            types.clear();
            names.clear();
            for (const Column& c : columns) {
                types.push_back(c.type ? typeCode(*c.type) : VariantTypeNone);
                names.push_back(c.name.value_or(QString()));
            }
            if (m_cellReader)
                m_cellReader->foundColumns(names);
            continue;
        }

        if (++rows > m_maximumRows)
            return fail(
                Error::url(-1103, QStringLiteral("The table holds more than %1 rows.").arg(m_maximumRows)));
        cells.resize(columns.size());
        bool anyValue = false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const Column& c = columns[i];
            IPACCell& cell = cells[i];
            cell.type = VariantTypeNone;
            if (types[i] == VariantTypeNone || c.start < 0 || line.size() < c.start)
                continue; // no type, or a value past the end of a short line: its null
            const QStringView text = line.mid(c.start, c.length).trimmed();
            if (c.null ? text == *c.null : text == u"null")
                continue;
            cell = typedCell(text, types[i]);
            anyValue |= cell.type != VariantTypeNone;
        }
        if (!anyValue)
            continue;
        if (m_cellReader) {
            m_cellReader->foundCells(cells);
            continue;
        }
        if (!m_delegate)
            continue;
        std::vector<std::shared_ptr<VariantProperty>> properties;
        properties.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (cells[i].type != VariantTypeNone)
                properties.push_back(VariantProperty::propertyWithName(
                    names[i], std::make_shared<Variant>(cells[i].type, std::move(cells[i].value))));
        m_delegate->foundRow(*this, 0, properties);
    }
    return {};
}

} // namespace nl::archive
