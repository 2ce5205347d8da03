/*
 * Converts attribute runs over one plain string into character formats of a text document, and
 * back again. Going in, the string is inserted piece by piece, each piece with the format built
 * from its run. Coming out, the document is walked block by block and fragment by fragment, and
 * the string and its runs are rebuilt side by side. The two directions mirror each other through a
 * pair of helpers, so an attribute added to one needs its counterpart in the other.
 */
#include "widgets/RichTextDocument.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace nl::rich_text_document {

namespace {

// The link colour is looked up in the palette at the time of the call, so it comes back from
// content() as a plain colour name. A missing attribute gives an invalid colour, which formatOf
// leaves unset.
QColor colourOf(const QVariant& value) {
    const QString name = value.toString();
    if (name == AttributedString::systemLinkColor)
        return QGuiApplication::palette().color(QPalette::Link);
    return QColor::fromString(name);
}

QTextCharFormat formatOf(const QVariantMap& attributes) {
    QTextCharFormat format;
    using A = AttributedString;
    if (attributes.contains(A::fontFamilyAttribute))
        format.setFontFamilies({attributes.value(A::fontFamilyAttribute).toString()});
    // A missing size converts to 0 and leaves the document's default size in force.
    if (const double size = attributes.value(A::fontSizeAttribute).toDouble(); size > 0)
        format.setFontPointSize(size);
    if (attributes.value(A::boldAttribute).toBool())
        format.setFontWeight(QFont::Bold);
    if (attributes.value(A::italicAttribute).toBool())
        format.setFontItalic(true);
    if (attributes.value(A::underlineStyleAttribute).toInt() != 0)
        format.setFontUnderline(true);
    if (attributes.value(A::strikethroughStyleAttribute).toInt() != 0)
        format.setFontStrikeOut(true);
    if (const QColor c = colourOf(attributes.value(A::foregroundColorAttribute)); c.isValid())
        format.setForeground(c);
    if (const QColor c = colourOf(attributes.value(A::backgroundColorAttribute)); c.isValid())
        format.setBackground(c);
    if (attributes.contains(A::linkAttribute)) {
        format.setAnchor(true);
        format.setAnchorHref(attributes.value(A::linkAttribute).toString());
    }
    return format;
}

// Properties that were never set are left out, so plain text yields an empty map and content()
// makes no run for it.
QVariantMap attributesOf(const QTextCharFormat& format) {
    using A = AttributedString;
    QVariantMap attributes;
    if (format.hasProperty(QTextFormat::FontFamilies)) {
        const QStringList families = format.fontFamilies().toStringList();
        if (!families.isEmpty())
            attributes.insert(A::fontFamilyAttribute, families.first());
    }
    if (format.hasProperty(QTextFormat::FontPointSize))
        attributes.insert(A::fontSizeAttribute, format.fontPointSize());
    // Heavier weights than Bold also come back as bold.
    if (format.fontWeight() >= QFont::Bold)
        attributes.insert(A::boldAttribute, true);
    if (format.fontItalic())
        attributes.insert(A::italicAttribute, true);
    // The line style is not kept: a non-zero style goes in as a plain underline and returns as
    // singleLine.
    if (format.fontUnderline())
        attributes.insert(A::underlineStyleAttribute, int(A::singleLine));
    if (format.fontStrikeOut())
        attributes.insert(A::strikethroughStyleAttribute, int(A::singleLine));
    if (format.hasProperty(QTextFormat::ForegroundBrush))
        attributes.insert(A::foregroundColorAttribute, format.foreground().color().name());
    if (format.hasProperty(QTextFormat::BackgroundBrush))
        attributes.insert(A::backgroundColorAttribute, format.background().color().name());
    if (format.isAnchor() && !format.anchorHref().isEmpty())
        attributes.insert(A::linkAttribute, format.anchorHref());
    return attributes;
}

} // namespace

void setContent(QTextDocument& document, const AttributedString& text) {
    document.clear();
    QTextCursor cursor(&document);
    const QString& string = text.string();
    qsizetype position = 0;
    // Inserts the text from position up to end and moves position there; an empty stretch inserts
    // nothing. With "abcdef" and one run at 2 of length 3, the calls insert "ab" plain, "cde"
    // formatted and "f" plain. Runs must be in ascending order and must not overlap, since
    // position follows them.
    auto insert = [&](qsizetype end, const QTextCharFormat& format) {
        if (end > position)
            cursor.insertText(string.mid(position, end - position), format);
        position = end;
    };
    for (const AttributeRun& run : text.runs()) {
        insert(run.start, QTextCharFormat());
        insert(run.start + run.length, formatOf(run.attributes));
    }
    insert(string.size(), QTextCharFormat());
    // Loading is not an edit by the user, so the modified flag is cleared after the insertions
    // that set it.
    document.setModified(false);
}

AttributedString content(const QTextDocument& document) {
    QString string;
    QList<AttributeRun> runs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The newline stands between blocks, so none follows the last one. It is appended before
        // the fragments, which keeps their run offsets right.
        if (block != document.begin())
            string.append(QLatin1Char('\n'));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            const QVariantMap attributes = attributesOf(fragment.charFormat());
            // The run starts at the string's size before the fragment is appended, so this must
            // come before the append below.
            if (!attributes.isEmpty())
                runs.append({string.size(), fragment.length(), attributes});
            string.append(fragment.text());
        }
    }
    return AttributedString(string, runs);
}

} // namespace nl::rich_text_document
