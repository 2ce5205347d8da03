#pragma once

// AttributedString: text with attribute runs, the rich-text value of typed metadata ("attrstring")
// and of links shown in the inspector. Each run gives a range of the text (in UTF-16 units, as
// QString counts) and a map of attributes such as "link", "foregroundColor" and "underlineStyle".
// The views turn the attributes into their own text formats; this type only carries them.
//
// A small value, cheap to copy. Runs are kept sorted, non-overlapping, inside the text, with
// non-empty attributes, and adjacent runs with equal attributes are merged, so equality is
// equality of text and of the attributes at every character. Any thread may use its own copies.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace nl {

struct AttributeRun {
    qsizetype start = 0;
    qsizetype length = 0;
    QVariantMap attributes;

    friend bool operator==(const AttributeRun&, const AttributeRun&) = default;
};

class AttributedString {
public:
    // Attribute names.
    static inline const QString linkAttribute = QStringLiteral("link");                       // text URL
    static inline const QString foregroundColorAttribute = QStringLiteral("foregroundColor"); // colour
    static inline const QString underlineStyleAttribute = QStringLiteral("underlineStyle");   // int, 1 single
    // "fontSize": a double, points of the system font; "superscript": an int, -1 subscript.
    static inline const QString fontSizeAttribute = QStringLiteral("fontSize");
    static inline const QString superscriptAttribute = QStringLiteral("superscript");
    // Rich text of notes: "fontFamily" a family name; "bold" and "italic" bools (true only);
    // "strikethroughStyle" an int like "underlineStyle"; "backgroundColor" a colour like
    // "foregroundColor"; "paragraphAlignment" an int of TextAlignment, the same over a whole
    // paragraph (its text and its line end); without it a paragraph has the natural alignment.
    static inline const QString fontFamilyAttribute = QStringLiteral("fontFamily");
    static inline const QString boldAttribute = QStringLiteral("bold");
    static inline const QString italicAttribute = QStringLiteral("italic");
    static inline const QString strikethroughStyleAttribute = QStringLiteral("strikethroughStyle");
    static inline const QString backgroundColorAttribute = QStringLiteral("backgroundColor");
    static inline const QString paragraphAlignmentAttribute = QStringLiteral("paragraphAlignment");
    enum TextAlignment : int {
        leftAlignment = 0,
        rightAlignment = 1,
        centerAlignment = 2,
        justifiedAlignment = 3
    };
    // Values of "underlineStyle" and "strikethroughStyle" besides 0 (none).
    enum LineStyle : int { singleLine = 0x01, thickLine = 0x02, doubleLine = 0x09 };
    // The value of "foregroundColor" that stands for the system's link colour; the views map it
    // to their palette's link colour. Other values are colour names as QColor reads them.
    static inline const QString systemLinkColor = QStringLiteral("linkColor");

    AttributedString() = default;
    explicit AttributedString(QString text) : m_text(std::move(text)) {}
    // The text with the runs applied in order (as addAttributes); parts outside the text are cut.
    // Runs that are already sorted and apart are taken in one pass, so readers that produce runs
    // in text order may build long texts this way.
    AttributedString(QString text, const QList<AttributeRun>& runs);

    // The text with one run over all of it: "link" = the URL's absolute string, "foregroundColor"
    // = systemLinkColor, "underlineStyle" = 1. An empty text has no runs.
    static AttributedString hyperlinkFromString(const QString& text, const QUrl& url);

    const QString& string() const { return m_text; }
    qsizetype length() const { return m_text.size(); }
    const QList<AttributeRun>& runs() const { return m_runs; }

    // Merges `attributes` into the range (start, length), replacing values of the same names.
    // False, and nothing changes, when the range does not lie inside the text.
    bool addAttributes(const QVariantMap& attributes, qsizetype start, qsizetype length);
    // The attributes of the character at `index`; empty outside the text or outside every run.
    QVariantMap attributesAtIndex(qsizetype index) const;

    friend bool operator==(const AttributedString&, const AttributedString&) = default;

private:
    QString m_text;
    QList<AttributeRun> m_runs;
};

} // namespace nl

Q_DECLARE_METATYPE(nl::AttributedString)
