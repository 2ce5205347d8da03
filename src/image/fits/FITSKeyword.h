#pragma once

// One FITS header card: a keyword name, the value field as text in FITS value syntax, and a
// comment. Lists of keywords carry a FITS header through the program: they are read from FITS
// files, built from the keyword elements of XISF and KXIF headers, mapped onto standard image
// properties, and turned back into 80-column header text.
//
// A plain value type, cheap to copy. Any thread may create and read keywords; the class
// operations keep no state and may run on any thread.

#include "platform/Error.h"

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

namespace nl {

class FITSKeyword {
public:
    FITSKeyword() = default;
    // The value is stored unchanged when it is empty, quoted, "T", "F" or begins with a number;
    // any other text is stored wrapped in single quotes. All three fields are then trimmed.
    FITSKeyword(const QString& name, const QString& value, const QString& comment = {});

    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    // The value field in FITS syntax: a string keeps its quotes, a logical is "T" or "F".
    const QString& value() const { return m_value; }
    void setValue(const QString& value) { m_value = value; }
    // Empty when the card has no comment.
    const QString& comment() const { return m_comment; }
    void setComment(const QString& comment) { m_comment = comment; }

    // Removes white space from both ends of name, value and comment.
    void trim();

    // True when the value is empty (COMMENT, HISTORY and blank cards).
    bool isNull() const { return m_value.isEmpty(); }
    // True when the value is empty or quoted: comment-like cards count as strings too.
    bool isString() const { return m_value.isEmpty() || m_value.startsWith(QLatin1Char('\'')); }
    bool isBool() const;
    bool isDouble() const { return doubleValue().has_value(); }

    // The text between the quotes, trimmed; doubled quotes are kept as they are.
    std::optional<QString> stringValue() const;
    std::optional<bool> boolValue() const;
    // The number at the start of the value; a FITS exponent written with D counts as E.
    std::optional<double> doubleValue() const;

    // "name = value / comment".
    QString description() const;

    // The card images of this keyword, each exactly 80 columns: usually one; a string too long
    // for one card continues on CONTINUE cards, a long comment-like text on further cards of
    // the same name; empty when the keyword cannot be written as a valid card. Names longer
    // than 8 characters or with characters outside A-Z, 0-9, '-' and '_' get the HIERARCH
    // prefix.
    QStringList cardImages() const;

    friend bool operator==(const FITSKeyword&, const FITSKeyword&) = default;

    // The keywords as 80-column card images followed by an END card, without line breaks.
    static QString fitsHeaderString(const QList<FITSKeyword>& keywords);

    // Every keyword of every HDU of a FITS file, in HDU and card order. A long string value
    // continued on CONTINUE cards is returned as one keyword. Fails with a Cocoa 259 error.
    [[nodiscard]] static Expected<QList<FITSKeyword>> fitsKeywordsWithContentsOfURL(const QString& path);
    // The raw header text (80-column cards) of every HDU of a FITS file, concatenated.
    [[nodiscard]] static Expected<QString> fitsKeywordsStringWithContentsOfURL(const QString& path);

private:
    QString m_name;
    QString m_value;
    QString m_comment;
};

} // namespace nl
