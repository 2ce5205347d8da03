/*
 * Converts between FITS header cards and keyword objects whose value stays in card notation,
 * strings with their quotes. Reading opens the file, then visits every HDU in order: one reader
 * builds a keyword per card and afterwards folds CONTINUE cards into the string before them, while
 * the other returns the card text itself. Writing goes the opposite way, with each keyword laid
 * out as 80-column cards and an END card closing the header. A single library status runs through
 * each reading loop, and the first failure ends the read with an error instead of a partial
 * result.
 */
#include "image/fits/FITSKeyword.h"

#include "image/fits/internal/FITSFile.h"
#include "platform/DeveloperLog.h"

#include <charconv>
#include <string>

#include <QFileInfo>

namespace nl {

namespace {

// Cards are strung together without separators, so a header can be cut back into cards only if
// each has exactly this length.
constexpr qsizetype cardWidth = 80;

bool isBlank(QChar c) {
    return c.isSpace();
}

// Length of the decimal floating-point number at the start of the text after leading white
// space (sign, digits with an optional point, an optional exponent written with E or D), or 0
// when there is none. `start` receives the offset of its first character.
qsizetype scanNumber(QStringView text, qsizetype& start) {
    // Only a number at the front is measured, and what follows it is ignored: " -1.5D3 x" gives
    // start 1 and length 6.
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    start = i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    // `isDigit` also accepts the digits of other scripts. The bound of 128 keeps ASCII ones only,
    // which `parseNumber` relies on when it narrows each character to a `char`.
    while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == QLatin1Char('.')) {
        ++i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
            ++i;
            ++digits;
        }
    }
    // A sign or a point alone is no number, while "5." and ".5" both are, because digits count on
    // either side of the point.
    if (digits == 0)
        return 0;
    if (i < n) {
        const char16_t e = text[i].unicode();
        if (e == u'e' || e == u'E' || e == u'd' || e == u'D') {
            qsizetype j = i + 1;
            if (j < n && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-')))
                ++j;
            qsizetype expDigits = 0;
            while (j < n && text[j].isDigit() && text[j].unicode() < 128) {
                ++j;
                ++expDigits;
            }
            // The exponent belongs to the number only when it has digits. In "2E" or "3 days" the
            // length stays 1, so the letter is never handed to the parser as a broken exponent.
            if (expDigits > 0)
                i = j;
        }
    }
    return i - start;
}

// Rewrites the scanned number into the form `std::from_chars` takes, which does not depend on the
// locale: "+1.5D3" is read as "1.5E3" and gives 1500. Gives nothing when the text does not start
// with a number or when the value does not fit a double, such as 1E999.
std::optional<double> parseNumber(QStringView text) {
    qsizetype start = 0;
    const qsizetype length = scanNumber(text, start);
    if (length == 0)
        return std::nullopt;
    std::string ascii;
    ascii.reserve(std::size_t(length));
    for (QChar c : text.mid(start, length)) {
        const char ch = char(c.unicode());
        ascii.push_back(ch == 'd' || ch == 'D' ? 'E' : ch);
    }
    const char* first = ascii.data();
    // `std::from_chars` accepts a leading minus but not a plus.
    if (*first == '+')
        ++first;
    double value = 0;
    const auto [end, ec] = std::from_chars(first, ascii.data() + ascii.size(), value);
    if (ec != std::errc() || end != ascii.data() + ascii.size())
        return std::nullopt;
    return value;
}

// Cards hold printable ASCII only; anything else becomes '?'.
QString printableAscii(const QString& text) {
    // Replaces one UTF-16 unit by one '?', so the length never changes and the column arithmetic
    // on the result holds. Tabs and line breaks are replaced too.
    QString result = text;
    for (QChar& c : result) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = QLatin1Char('?');
    }
    return result;
}

// A name that fits the fixed 8-column keyword field.
bool isStandardName(const QString& name) {
    // An empty name passes, which lets `cardImages` write a comment under a blank keyword.
    // Lower-case letters fail, so such names go on HIERARCH cards.
    if (name.size() > 8)
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_'))
            return false;
    }
    return true;
}

// Only ever lengthens. Text longer than `width` comes back whole, so callers must check the fit
// themselves before they rely on the size.
QString padded(const QString& text, qsizetype width) {
    return text.size() >= width ? text : text + QString(width - text.size(), QLatin1Char(' '));
}

// " /comment", shortened to the room left on the card (nothing when not even one character
// of the comment fits).
QString commentField(const QString& comment, qsizetype room) {
    // The separator " /" takes two columns, so the first character of the comment needs a third.
    if (comment.isEmpty() || room < 3)
        return {};
    return (QStringLiteral(" /") + comment).left(room);
}

// The characters of a string value between its quotes, with every lone quote doubled so that
// the card reads back as the same string. A missing closing quote is supplied.
QString quotedStringBody(const QString& value) {
    // Expects `value` to begin with a quote, since the first character is dropped unseen.
    QString inner = value.mid(1);
    if (inner.endsWith(QLatin1Char('\'')))
        inner.chop(1);
    QString body;
    body.reserve(inner.size() + 4);
    for (qsizetype i = 0; i < inner.size();) {
        if (inner[i] != QLatin1Char('\'')) {
            body.append(inner[i++]);
            continue;
        }
        qsizetype run = 0;
        while (i < inner.size() && inner[i] == QLatin1Char('\'')) {
            ++run;
            ++i;
        }
        // A run of even length is taken as already doubled and kept; an odd one gets one more
        // quote. So it's becomes it''s, and it''s stays as it is, which means that running an
        // already escaped body through again changes nothing.
        body.append(QString(run % 2 == 0 ? run : run + 1, QLatin1Char('\'')));
    }
    return body;
}

// How many characters of the body, from `from`, go on a card with `room` characters between
// the quotes, never splitting a doubled quote.
qsizetype chunkLength(const QString& body, qsizetype from, qsizetype room) {
    // Quotes in the body come in even runs and `from` never lies inside a pair, so an odd number
    // of quotes at the end of the piece means that a pair would be cut. With the body abc''d and
    // room 4 the piece would be abc' and is shortened to abc; the pair opens the next card.
    qsizetype length = std::min(room, body.size() - from);
    if (from + length < body.size()) {
        qsizetype quotes = 0;
        while (quotes < length && body[from + length - 1 - quotes] == QLatin1Char('\''))
            ++quotes;
        if (quotes % 2 == 1)
            --length;
    }
    return length;
}

// Reads the text of a CONTINUE card as the library reports it (in the comment field):
// a quoted piece, then an optional "/ comment".
bool parseContinuation(const QString& text, QString& piece, QString& comment) {
    // `piece` and `comment` are set only on success; a text without an opening or a closing quote
    // leaves both untouched.
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1Char('\'')))
        return false;
    qsizetype i = 1;
    QString body;
    for (;;) {
        if (i >= trimmed.size())
            return false; // no closing quote
        if (trimmed[i] == QLatin1Char('\'')) {
            if (i + 1 < trimmed.size() && trimmed[i + 1] == QLatin1Char('\'')) {
                // The pair stays doubled because the piece is spliced into a value that is itself
                // kept in card notation.
                body += QStringLiteral("''");
                i += 2;
                continue;
            }
            break;
        }
        body += trimmed[i++];
    }
    piece = body;
    const QString rest = trimmed.mid(i + 1).trimmed();
    comment = rest.startsWith(QLatin1Char('/')) ? rest.mid(1).trimmed() : QString();
    return true;
}

// Joins each long string continued on CONTINUE cards into one keyword.
QList<FITSKeyword> joinContinuedStrings(QList<FITSKeyword> keywords) {
    QList<FITSKeyword> result;
    result.reserve(keywords.size());
    for (FITSKeyword& keyword : keywords) {
        // A CONTINUE card has no value indicator, so its text arrives as a comment with an empty
        // value. One that does not follow a string ending in '&' is kept as a keyword of its own,
        // so nothing read is lost.
        if (keyword.name() == QLatin1String("CONTINUE") && keyword.value().isEmpty() && !result.isEmpty()) {
            FITSKeyword& previous = result.last();
            const QString& value = previous.value();
            QString piece;
            QString comment;
            if (value.size() >= 3 && value.endsWith(QLatin1String("&'")) && previous.isString() &&
                parseContinuation(keyword.comment(), piece, comment)) {
                // The body of a continued piece keeps its trailing blanks up to the '&'.
                QString joined = value.left(value.size() - 2) + piece + QLatin1Char('\'');
                // The last two characters, &', give way to the new piece and a closing quote:
                // 'abc&' followed by 'def' becomes 'abcdef'. A piece that ends in '&' itself
                // leaves the value open for the next CONTINUE card, so a chain of any length folds
                // into the same keyword.
                previous.setValue(joined);
                if (!comment.isEmpty())
                    previous.setComment(previous.comment().isEmpty()
                                            ? comment
                                            : previous.comment() + QLatin1Char(' ') + comment);
                continue;
            }
        }
        result.append(std::move(keyword));
    }
    return result;
}

} // namespace

// Text that is empty, T or F, starts with a quote or starts with a number is kept as given; any
// other text is taken for a string and quoted, so M31 is stored as 'M31'. Quotes inside are not
// doubled here but when the card is written.
FITSKeyword::FITSKeyword(const QString& name, const QString& value, const QString& comment)
    : m_name(name), m_comment(comment) {
    qsizetype start = 0;
    if (value.isEmpty() || value.startsWith(QLatin1Char('\'')) || value == QLatin1String("T") ||
        value == QLatin1String("F") || scanNumber(value, start) > 0)
        m_value = value;
    else
        m_value = QLatin1Char('\'') + value + QLatin1Char('\'');
    trim();
}

// Works on the outside only: blanks between the quotes of a string value survive, which matters
// when pieces of a continued string are joined.
void FITSKeyword::trim() {
    m_name = m_name.trimmed();
    m_value = m_value.trimmed();
    m_comment = m_comment.trimmed();
}

// The quoted string 'T' is not a logical value, since the comparison includes the quotes.
bool FITSKeyword::isBool() const {
    return m_value == QLatin1String("T") || m_value == QLatin1String("F");
}

// The size test keeps a lone quote, which both starts and ends with one, from passing as a string.
// An empty string '' gives an empty text, not nothing.
std::optional<QString> FITSKeyword::stringValue() const {
    if (m_value.size() < 2 || !m_value.startsWith(QLatin1Char('\'')) || !m_value.endsWith(QLatin1Char('\'')))
        return std::nullopt;
    return m_value.mid(1, m_value.size() - 2).trimmed();
}

std::optional<bool> FITSKeyword::boolValue() const {
    if (!isBool())
        return std::nullopt;
    return m_value == QLatin1String("T");
}

// A number inside quotes is a string and gives nothing, even though its digits would parse.
std::optional<double> FITSKeyword::doubleValue() const {
    if (m_value.isEmpty() || m_value.startsWith(QLatin1Char('\'')) || isBool())
        return std::nullopt;
    return parseNumber(m_value);
}

QString FITSKeyword::description() const {
    return QStringLiteral("%1 = %2 / %3").arg(m_name, m_value, m_comment);
}

// Every string returned is exactly 80 columns wide. An empty list means that the keyword cannot be
// put on cards at all: its name does not suit the kind of card or its value leaves no room.
// Comments are cut to fit when there is a value, but a value is never shortened.
QStringList FITSKeyword::cardImages() const {
    QString name = printableAscii(m_name.trimmed());
    // The prefix is taken off so that it does not appear twice when `key` adds it again. What
    // remains decides the kind of card: if it fits the 8-column field, an ordinary card is
    // written.
    if (name.startsWith(QLatin1String("HIERARCH "), Qt::CaseInsensitive))
        name = name.mid(9).trimmed();
    const QString value = printableAscii(m_value.trimmed());
    const QString comment = printableAscii(m_comment.trimmed());
    const bool standard = isStandardName(name);
    QStringList cards;

    if (value.isEmpty()) {
        // A card without a value: its text is the comment, spread over as many cards of the same
        // name as it needs.
        if (!standard)
            return {};
        const QString prefix = padded(name, 8);
        if (comment.isEmpty())
            return {padded(prefix, cardWidth)};
        // The name field and " /" take 10 columns and leave 70, so a comment of 150 characters
        // makes three cards with 70, 70 and 10 of them.
        const qsizetype room = cardWidth - prefix.size() - 2;
        for (qsizetype from = 0; from < comment.size(); from += room)
            cards.append(padded(prefix + QStringLiteral(" /") + comment.mid(from, room), cardWidth));
        return cards;
    }

    // On a HIERARCH card the first '=' ends the name, so a name containing one would read back cut
    // short.
    if (name.isEmpty() || name.contains(QLatin1Char('=')))
        return {};
    const QString key = standard ? padded(name, 8) + QStringLiteral("= ")
                                 : QStringLiteral("HIERARCH ") + name + QStringLiteral(" = ");

    if (!value.startsWith(QLatin1Char('\''))) {
        const QString card = key + padded(value, 20);
        // The padding to 20 columns is the first thing given up, and the comment with it. With a
        // key of 65 columns the value 12 would reach column 85 padded, but ends at 67 without
        // padding and is written that way.
        if (card.size() > cardWidth) {
            if (key.size() + value.size() > cardWidth)
                return {};
            return {padded(key + value, cardWidth)};
        }
        return {padded(card + commentField(comment, cardWidth - card.size()), cardWidth)};
    }

    const QString body = quotedStringBody(value);
    const QString whole = QLatin1Char('\'') + body + QLatin1Char('\'');
    // With the usual 10-column key, a body of up to 68 characters fits on one card with its two
    // quotes. Doubled quotes count as two characters.
    if (key.size() + whole.size() <= cardWidth) {
        const QString card = key.size() + std::max<qsizetype>(whole.size(), 20) <= cardWidth
                                 ? key + padded(whole, 20)
                                 : key + whole;
        return {padded(card + commentField(comment, cardWidth - card.size()), cardWidth)};
    }

    // A long string: pieces ending in '&' inside their quotes, continued on CONTINUE cards; the
    // comment goes on the last card.
    const QString continuation = QStringLiteral("CONTINUE  ");
    // Three columns go to the opening quote, the '&' and the closing quote, which leaves 67 after
    // a 10-column key. With room for only one character, `chunkLength` could return 0 at a doubled
    // quote and the loop below would never advance.
    qsizetype room = cardWidth - key.size() - 3;
    if (room < 2) // not even a doubled quote would fit
        return {};
    QString prefix = key;
    qsizetype from = 0;
    for (;;) {
        const qsizetype rest = body.size() - from;
        // The last piece needs no '&' and may be one character longer. A body of 150 characters
        // without quotes after a 10-column key is split into 67, 67 and 16.
        if (rest <= room + 1) {
            const QString card = prefix + QLatin1Char('\'') + body.mid(from) + QLatin1Char('\'');
            cards.append(padded(card + commentField(comment, cardWidth - card.size()), cardWidth));
            break;
        }
        const qsizetype length = chunkLength(body, from, room);
        cards.append(
            padded(prefix + QLatin1Char('\'') + body.mid(from, length) + QStringLiteral("&'"), cardWidth));
        from += length;
        prefix = continuation;
        room = cardWidth - continuation.size() - 3;
    }
    return cards;
}

// Keywords for which `cardImages` returns nothing are left out silently. The result is a multiple
// of 80 characters ending with the END card, and is not filled up to a whole FITS block.
QString FITSKeyword::fitsHeaderString(const QList<FITSKeyword>& keywords) {
    QString header;
    header.reserve((keywords.size() + 1) * cardWidth);
    for (const FITSKeyword& keyword : keywords) {
        for (const QString& card : keyword.cardImages())
            header += card;
    }
    header += padded(QStringLiteral("END"), cardWidth);
    return header;
}

namespace {

// The reason given by the opening step wins over the library's text for the status; with neither,
// the error carries an empty message.
Error readError(int status, const QString& refusal = QString()) {
    return Error::cocoa(Error::fileReadCorruptFile, !refusal.isEmpty() ? refusal
                                                    : status != 0      ? fits::statusText(status)
                                                                       : QString());
}

// Opens the file and counts its HDUs, logging what fails.
Expected<fits::FITSFile> openForHeaders(const QString& path, int& hduCount) {
    int status = 0;
    QString refusal;
    fits::FITSFile file = fits::FITSFile::openReadOnly(path, status, &refusal);
    if (!file) {
        devlog::error(QStringLiteral("Error while opening FITS file (%1)").arg(status));
        return fail(readError(status, refusal));
    }
    if (!file.hduCount(path, hduCount, status))
        return fail(readError(status));
    return file;
}

// The null pointer skips the count of free card slots, which is not needed here. `status` must be
// 0 on entry, because the library's routines do nothing once it holds an error.
bool countKeywords(fits::FITSFile& file, int hdu, const QString& path, int& count, int& status) {
    if (ffghsp(file.get(), &count, nullptr, &status) != 0) {
        devlog::error(QStringLiteral("Error while obtaining number of header keywords of HDU %1 of FITS file "
                                     "'%2' (%3)")
                          .arg(hdu)
                          .arg(path)
                          .arg(status));
        return false;
    }
    return true;
}

} // namespace

Expected<QList<FITSKeyword>> FITSKeyword::fitsKeywordsWithContentsOfURL(const QString& path) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "FITSKeyword", "readKeywords");
    int hduCount = 0;
    auto file = openForHeaders(path, hduCount);
    if (!file)
        return fail(file.error());

    // Keywords of all HDUs go into one flat list in file order, with nothing to mark where an HDU
    // begins. HDUs and cards are both numbered from 1.
    QList<FITSKeyword> keywords;
    int status = 0;
    for (int hdu = 1; hdu <= hduCount; ++hdu) {
        int count = 0;
        if (!file->moveToHDU(hdu, path, status) || !countKeywords(*file, hdu, path, count, status))
            return fail(readError(status));
        for (int k = 1; k <= count; ++k) {
            char name[FLEN_KEYWORD + 1] = {};
            char value[FLEN_VALUE + 1] = {};
            char comment[FLEN_COMMENT + 1] = {};
            if (ffgkyn(file->get(), k, name, value, comment, &status) != 0) {
                devlog::error(
                    QStringLiteral("Error while reading keyword %1 of HDU %2 of FITS file '%3' (%4)")
                        .arg(k)
                        .arg(hdu)
                        .arg(path)
                        .arg(status));
                return fail(readError(status));
            }
            keywords.append(
                FITSKeyword(QString::fromUtf8(name), QString::fromUtf8(value), QString::fromUtf8(comment)));
        }
    }
    // Joining waits until all cards are read, because a string is known to continue only once the
    // card after it has been seen.
    return joinContinuedStrings(std::move(keywords));
}

// Unlike the keyword list, this keeps the cards as they stand in the file, so long strings stay
// split over their CONTINUE cards.
Expected<QString> FITSKeyword::fitsKeywordsStringWithContentsOfURL(const QString& path) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "FITSKeyword", "readHeader");
    int hduCount = 0;
    auto file = openForHeaders(path, hduCount);
    if (!file)
        return fail(file.error());

    QString header;
    int status = 0;
    for (int hdu = 1; hdu <= hduCount; ++hdu) {
        int count = 0;
        if (!file->moveToHDU(hdu, path, status) || !countKeywords(*file, hdu, path, count, status))
            return fail(readError(status));
        char* text = nullptr;
        int cards = 0;
        // The zero and the null list ask the library to leave no cards out. It allocates `text`
        // itself, so the memory has to go back through `fffree`.
        if (ffhdr2str(file->get(), 0, nullptr, 0, &text, &cards, &status) != 0) {
            devlog::error(
                QStringLiteral("Error while obtaining concatenated header keywords of HDU %1 of FITS "
                               "file '%2' (%3)")
                    .arg(hdu)
                    .arg(path)
                    .arg(status));
            if (text)
                fffree(text, &status);
            return fail(readError(status));
        }
        // Header bytes are ASCII; anything else is shown as '?' so that every card stays 80
        // columns wide.
        header += printableAscii(QString::fromLatin1(text));
        // The text has been copied into `header` by now. A separate status keeps a failure to free
        // from stopping the reads of the HDUs that follow.
        int freeStatus = 0;
        fffree(text, &freeStatus);
    }
    return header;
}

} // namespace nl
