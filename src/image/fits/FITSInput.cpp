#include "image/fits/FITSInput.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace nl::fits {

namespace {

constexpr std::size_t cardWidth = 80;
constexpr std::size_t blockSize = 2880;

Error corrupt(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

// Deflate makes at most 1032 bytes of one byte of stream (a run of one value); with the header
// and trailer counted generously, a stream of n bytes cannot inflate to more than this.
std::uint64_t mostInflatedFrom(std::size_t size) {
    return std::uint64_t(size) * 1032 + 1024;
}

} // namespace

void InflatedBytes::Free::operator()(void* p) const {
    std::free(p);
}

bool isGzip(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

Expected<InflatedBytes> inflateGzip(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    // Header (10 bytes) and trailer (CRC and size, 8 bytes) at the least.
    if (!isGzip(data, size) || size < 18) {
        return fail(corrupt(QStringLiteral("The compressed FITS file is too short to hold any data.")));
    }
    const std::uint64_t stated = std::uint64_t(data[size - 4]) | std::uint64_t(data[size - 3]) << 8 |
                                 std::uint64_t(data[size - 2]) << 16 | std::uint64_t(data[size - 1]) << 24;
    if (stated > limit || stated > mostInflatedFrom(size)) {
        return fail(corrupt(QStringLiteral("The compressed FITS file states an inflated size of %1 bytes, "
                                           "more than it can hold or than can be read (at most %2 bytes).")
                                .arg(stated)
                                .arg(std::min(limit, mostInflatedFrom(size)))));
    }

    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) { // gzip framing only
        return fail(
            Error::cocoa(Error::fileReadTooLarge, QStringLiteral("There is not enough memory to "
                                                                 "inflate the compressed FITS file.")));
    }
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};

    // The buffer grows with what the stream really inflates to, up to one byte past the stated
    // size (so that a longer stream shows itself).
    const std::uint64_t capacityLimit = stated + 1;
    std::uint64_t capacity =
        std::min<std::uint64_t>(capacityLimit, std::max<std::uint64_t>(1 << 20, size * 4));
    InflatedBytes out;
    out.data.reset(static_cast<std::uint8_t*>(std::malloc(std::size_t(capacity))));
    if (!out.data)
        return fail(
            Error::cocoa(Error::fileReadTooLarge,
                         QStringLiteral("There is not enough memory to inflate the compressed FITS file.")));
    std::uint64_t produced = 0;
    std::size_t consumed = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        if (produced == capacity) {
            if (capacity == capacityLimit)
                break; // longer than stated
            const std::uint64_t grown = std::min(capacityLimit, capacity * 2);
            void* bigger = std::realloc(out.data.get(), std::size_t(grown));
            if (!bigger)
                return fail(
                    Error::cocoa(Error::fileReadTooLarge, QStringLiteral("There is not enough memory to "
                                                                         "inflate the compressed FITS "
                                                                         "file.")));
            (void)out.data.release();
            out.data.reset(static_cast<std::uint8_t*>(bigger));
            capacity = grown;
        }
        if (stream.avail_in == 0 && consumed < size) {
            const std::size_t piece = std::min<std::size_t>(size - consumed, UINT_MAX);
            stream.next_in = const_cast<Bytef*>(data + consumed);
            stream.avail_in = uInt(piece);
            consumed += piece;
        }
        stream.next_out = out.data.get() + produced;
        stream.avail_out = uInt(std::min<std::uint64_t>(capacity - produced, UINT_MAX));
        const uInt before = stream.avail_out;
        result = inflate(&stream, Z_NO_FLUSH);
        produced += before - stream.avail_out;
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && consumed == size) {
            return fail(corrupt(QStringLiteral("The compressed FITS file is cut short.")));
        }
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            return fail(corrupt(QStringLiteral("The compressed FITS file is damaged (%1).")
                                    .arg(QString::fromLatin1(stream.msg ? stream.msg : "inflate error"))));
        }
    }
    if (result != Z_STREAM_END || produced != stated) {
        return fail(
            corrupt(QStringLiteral("The compressed FITS file does not inflate to the %1 bytes it states.")
                        .arg(stated)));
    }
    if (stream.avail_in != 0 || consumed != size) {
        return fail(
            corrupt(QStringLiteral("The compressed FITS file holds more than one compressed stream.")));
    }
    out.size = std::size_t(produced);
    return out;
}

namespace {

// The cards that decide how the FITS library lays out an HDU and its data, and those of a
// tile-compressed image. The library finds a card by searching from where its last search ended,
// so when a header holds one of these twice with different values, which one it takes is not the
// one this check read: such a header is refused.
bool isStructuralCard(std::string_view name) {
    static constexpr std::string_view exact[] = {"SIMPLE",  "XTENSION", "BITPIX",   "NAXIS",    "PCOUNT",
                                                 "GCOUNT",  "GROUPS",   "TFIELDS",  "THEAP",    "ZIMAGE",
                                                 "ZBITPIX", "ZNAXIS",   "ZCMPTYPE", "ZQUANTIZ", "ZDITHER0",
                                                 "ZSIMPLE", "ZTENSION", "ZEXTEND",  "ZBLOCKED", "ZPCOUNT",
                                                 "ZGCOUNT", "ZBLANK",   "ZSCALE",   "ZZERO",    "ZMASKCMP"};
    for (std::string_view e : exact)
        if (name == e)
            return true;
    // Numbered cards: NAXISn, TFORMn, TTYPEn, ZNAXISn, ZTILEn, ZNAMEn, ZVALn.
    static constexpr std::string_view numbered[] = {"NAXIS", "TFORM", "TTYPE", "ZNAXIS",
                                                    "ZTILE", "ZNAME", "ZVAL"};
    for (std::string_view stem : numbered) {
        if (name.size() > stem.size() && name.substr(0, stem.size()) == stem &&
            name.find_first_not_of("0123456789", stem.size()) == std::string_view::npos)
            return true;
    }
    return false;
}

// One header: its cards by keyword, the first occurrence of each.
class Header {
public:
    // Reads the header starting at `offset`; the reason when it is not a valid header.
    std::optional<QString> read(const std::uint8_t* data, std::size_t size, std::size_t offset,
                                bool primary) {
        m_cards.clear();
        for (std::size_t at = offset;; at += cardWidth) {
            if (at + cardWidth > size)
                return QStringLiteral("A FITS header does not end within the file.");
            const char* card = reinterpret_cast<const char*>(data + at);
            for (std::size_t i = 0; i < cardWidth; ++i) {
                const unsigned char c = static_cast<unsigned char>(card[i]);
                if (c < 0x20 || c > 0x7e)
                    return QStringLiteral("A FITS header holds a byte that is not printable ASCII.");
            }
            const std::string_view name = trimmed(std::string_view(card, 8));
            if (at == offset) {
                if (primary ? std::string_view(card, 9) != "SIMPLE  ="
                            : std::string_view(card, 9) != "XTENSION=")
                    return primary ? QStringLiteral("The file does not begin with a FITS header.")
                                   : QStringLiteral("A FITS extension does not begin with XTENSION.");
            }
            // The FITS library ends a header at the first card whose name (up to a blank or '=')
            // is END, whatever follows it; the walk must end where the library's does.
            if (std::string_view(card, 3) == "END" && (card[3] == ' ' || card[3] == '=')) {
                m_end = at + cardWidth;
                return std::nullopt;
            }
            // A card the library would take for one of these, written in any other way (a name in
            // lower case, with a blank or '=' inside its first eight columns, after HIERARCH, or
            // a value indicator elsewhere), is one this check would not read as the library does.
            const std::string found = libraryName(std::string_view(card, cardWidth));
            if (isStructuralCard(found) &&
                (found.size() > 8 || name != found || std::string_view(card + 8, 2) != "= "))
                return QStringLiteral("A FITS header holds a %1 card that is not written in the "
                                      "standard form.")
                    .arg(QString::fromLatin1(found.data(), qsizetype(found.size())));
            if (std::string_view(card + 8, 2) == "= ") {
                const std::string_view text = value(std::string_view(card + 10, cardWidth - 10));
                const auto [it, added] = m_cards.emplace(name, text);
                if (!added && it->second != text && isStructuralCard(name))
                    return QStringLiteral("A FITS header holds the %1 card twice with different values.")
                        .arg(QString::fromLatin1(name.data(), qsizetype(name.size())));
            }
        }
    }

    // The offset just past the header's last block.
    std::size_t end() const { return (m_end + blockSize - 1) / blockSize * blockSize; }

    std::optional<std::string_view> text(std::string_view name) const {
        const auto it = m_cards.find(name);
        if (it == m_cards.end())
            return std::nullopt;
        return it->second;
    }

    // The integer value of a card; nothing when it is absent or not an integer in range.
    std::optional<std::int64_t> integer(std::string_view name, std::int64_t low, std::int64_t high) const {
        const auto value = text(name);
        if (!value || value->empty())
            return std::nullopt;
        std::string_view digits = *value;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty() || digits.size() > 18)
            return std::nullopt;
        std::int64_t number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            number = number * 10 + (c - '0');
        }
        number = negative ? -number : number;
        if (number < low || number > high)
            return std::nullopt;
        return number;
    }

    // A string value without its quotes and trailing blanks.
    std::optional<std::string_view> string(std::string_view name) const {
        const auto value = text(name);
        if (!value || value->size() < 2 || value->front() != '\'' || value->back() != '\'')
            return std::nullopt;
        return trimmed(value->substr(1, value->size() - 2));
    }

    // A string value as the FITS library compares it: without its quotes and trailing blanks,
    // leading blanks kept.
    std::optional<std::string_view> libraryString(std::string_view name) const {
        const auto value = text(name);
        if (!value || value->size() < 2 || value->front() != '\'' || value->back() != '\'')
            return std::nullopt;
        std::string_view inner = value->substr(1, value->size() - 2);
        while (!inner.empty() && inner.back() == ' ')
            inner.remove_suffix(1);
        return inner;
    }

    // A logical value as the FITS library reads it: true when the value begins with T, whatever
    // follows ("Tx" is true to the library, so a ZIMAGE card written so still makes a compressed
    // image of the table).
    bool logical(std::string_view name) const {
        const auto value = text(name);
        return value && !value->empty() && value->front() == 'T';
    }

    // True when the card holds a number the library reads as a 32-bit real: a plain decimal
    // number with an optional exponent (E or D), within the range of a float.
    bool real(std::string_view name) const {
        const auto value = text(name);
        if (!value || value->empty() || value->size() > 60)
            return false;
        std::string number(*value);
        std::size_t i = number.front() == '+' || number.front() == '-' ? 1 : 0;
        std::size_t digits = 0;
        for (; i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])); ++i)
            ++digits;
        if (i < number.size() && number[i] == '.')
            for (++i; i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])); ++i)
                ++digits;
        if (digits == 0)
            return false;
        if (i < number.size() && (number[i] == 'E' || number[i] == 'D')) {
            number[i] = 'E';
            ++i;
            if (i < number.size() && (number[i] == '+' || number[i] == '-'))
                ++i;
            const std::size_t exponent = i;
            while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])))
                ++i;
            if (i == exponent)
                return false;
        }
        if (i != number.size())
            return false;
        double parsed = 0;
        const char* first = number.data() + (number.front() == '+' ? 1 : 0);
        const auto [end, error] = std::from_chars(first, number.data() + number.size(), parsed);
        return error == std::errc() && end == number.data() + number.size() && std::isfinite(parsed) &&
               std::abs(parsed) <= double(std::numeric_limits<float>::max());
    }

private:
    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        return text;
    }

    // The name the FITS library finds a card by: after "HIERARCH " the text up to '=', else the
    // text up to the first blank or '='; in upper case, as the library compares names.
    static std::string libraryName(std::string_view card) {
        std::string_view found;
        if (card.substr(0, 9) == "HIERARCH ") {
            const std::size_t equals = card.find('=');
            if (equals == std::string_view::npos)
                return "HIERARCH";
            found = trimmed(card.substr(9, equals - 9));
        } else {
            found = card.substr(0, std::min(card.find_first_of(" ="), card.size()));
        }
        std::string upper(found);
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }

    // The value field as the library reads it: a quoted string (with doubled quotes), a complex
    // value in parentheses, or else the token up to a blank or '/'.
    static std::string_view value(std::string_view field) {
        field = trimmed(field);
        if (!field.empty() && field.front() == '\'') {
            std::size_t i = 1;
            while (i < field.size()) {
                if (field[i] == '\'') {
                    if (i + 1 < field.size() && field[i + 1] == '\'') {
                        i += 2;
                        continue;
                    }
                    return field.substr(0, i + 1);
                }
                ++i;
            }
            return field; // unterminated
        }
        if (!field.empty() && field.front() == '(')
            return field.substr(0, std::min(field.find(')'), field.size() - 1) + 1);
        return field.substr(0, std::min(field.find_first_of(" /"), field.size()));
    }

    struct Less {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a < b; }
    };
    std::map<std::string, std::string_view, Less> m_cards;
    std::size_t m_end = 0;
};

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result);
}

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// The bytes of one element of a table column's type letter; 0 for letters that are not types.
// Bits (X) are counted by the caller.
std::uint64_t elementBytes(char type) {
    switch (type) {
    case 'L':
    case 'B':
    case 'A':
    case 'X':
        return 1;
    case 'I':
        return 2;
    case 'J':
    case 'E':
        return 4;
    case 'K':
    case 'D':
    case 'C':
        return 8;
    case 'M':
        return 16;
    default:
        return 0;
    }
}

// A column of a binary table: where it lies in a row and, for variable-length arrays, how its
// descriptor and elements are sized.
struct Column {
    std::uint64_t offset = 0;
    std::uint64_t width = 0;
    int descriptorBytes = 0; // 4 (P) or 8 (Q) per number; 0 for fixed columns
    char elementType = 0;
};

// Reads TFORMn ("rT", "rPT(max)", "rQT(max)"); nothing when it is not a valid form.
std::optional<Column> parseForm(std::string_view form) {
    std::uint64_t repeat = 0;
    std::size_t i = 0;
    bool hasRepeat = false;
    while (i < form.size() && form[i] >= '0' && form[i] <= '9') {
        if (repeat > (std::uint64_t(1) << 40))
            return std::nullopt;
        repeat = repeat * 10 + std::uint64_t(form[i] - '0');
        hasRepeat = true;
        ++i;
    }
    if (!hasRepeat)
        repeat = 1;
    if (i >= form.size())
        return std::nullopt;
    Column column;
    const char type = form[i];
    if (type == 'P' || type == 'Q') {
        if (i + 1 >= form.size() || elementBytes(form[i + 1]) == 0 || repeat > 1)
            return std::nullopt;
        if (repeat == 0)
            return column; // no descriptor in the row at all
        column.descriptorBytes = type == 'P' ? 4 : 8;
        column.elementType = form[i + 1];
        column.width = repeat * std::uint64_t(2 * column.descriptorBytes);
        return column;
    }
    const std::uint64_t bytes = elementBytes(type);
    if (bytes == 0)
        return std::nullopt;
    column.width = type == 'X' ? (repeat + 7) / 8 : repeat * bytes;
    return column;
}

// Every variable-length array of a binary table lies within its heap.
std::optional<QString> checkDescriptors(const Header& header, const std::uint8_t* table,
                                        std::uint64_t rowBytes, std::uint64_t rows, std::uint64_t heapBytes) {
    const auto fields = header.integer("TFIELDS", 0, 999);
    if (!fields)
        return QStringLiteral("A FITS table has no valid TFIELDS card.");
    std::vector<Column> columns;
    std::uint64_t width = 0;
    for (int n = 1; n <= *fields; ++n) {
        const std::string name = "TFORM" + std::to_string(n);
        const auto form = header.string(name);
        const auto column = form ? parseForm(*form) : std::nullopt;
        if (!column)
            return QStringLiteral("A FITS table has no valid %1 card.").arg(QString::fromStdString(name));
        Column placed = *column;
        placed.offset = width;
        if (__builtin_add_overflow(width, placed.width, &width))
            return QStringLiteral("The columns of a FITS table are too wide.");
        if (placed.descriptorBytes != 0)
            columns.push_back(placed);
    }
    if (width != rowBytes)
        return QStringLiteral("The columns of a FITS table do not add up to its row length.");
    if (columns.empty())
        return std::nullopt;

    std::uint64_t tableBytes = 0;
    (void)multiply(rowBytes, rows, tableBytes); // checked by the caller
    const auto heapStart = header.integer("THEAP", 0, std::numeric_limits<std::int64_t>::max());
    if (header.text("THEAP") && !heapStart)
        return QStringLiteral("A FITS table has no valid THEAP card.");
    const std::uint64_t start = heapStart ? std::uint64_t(*heapStart) : tableBytes;
    if (start < tableBytes || start - tableBytes > heapBytes)
        return QStringLiteral("The heap of a FITS table lies outside its data.");
    const std::uint64_t heap = heapBytes - (start - tableBytes);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = table + r * rowBytes;
        for (const Column& column : columns) {
            const std::uint8_t* descriptor = row + column.offset;
            const std::uint64_t count = bigEndian(descriptor, column.descriptorBytes);
            const std::uint64_t offset =
                bigEndian(descriptor + column.descriptorBytes, column.descriptorBytes);
            std::uint64_t bytes = 0;
            if (column.elementType == 'X')
                bytes = count / 8 + (count % 8 != 0);
            else if (!multiply(count, elementBytes(column.elementType), bytes))
                return QStringLiteral("A tile of a compressed FITS image lies outside its heap.");
            std::uint64_t end = 0;
            if (__builtin_add_overflow(offset, bytes, &end) || end > heap)
                return QStringLiteral("A tile of a compressed FITS image lies outside its heap.");
        }
    }
    return std::nullopt;
}

// Walks a Rice-coded tile of `count` samples exactly as the FITS library's decoder reads it and
// reports whether every byte it reads lies within the tile's `length` bytes. The library's decoder
// checks its position only after each block, and skips runs of zero bytes without any check, so a
// damaged tile makes it read far beyond its buffer.
bool riceTileStaysInside(const std::uint8_t* data, std::uint64_t length, std::uint64_t count,
                         int bytesPerSample, std::uint64_t block) {
    const int fsBits = bytesPerSample == 1 ? 3 : bytesPerSample == 2 ? 4 : 5;
    const int fsMax = bytesPerSample == 1 ? 6 : bytesPerSample == 2 ? 14 : 25;
    const int bBits = 1 << fsBits;
    std::uint64_t at = std::uint64_t(bytesPerSample); // the first sample, stored as it is
    const auto next = [&](std::uint32_t& byte) {
        if (at >= length)
            return false;
        byte = data[at++];
        return true;
    };
    // The number of significant bits of a byte.
    const auto bitsOf = [](std::uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); };
    std::uint32_t b = 0;
    if (!next(b))
        return false;
    int nbits = 8;
    for (std::uint64_t i = 0; i < count;) {
        nbits -= fsBits;
        while (nbits < 0) {
            std::uint32_t byte = 0;
            if (!next(byte))
                return false;
            b = (b << 8) | byte;
            nbits += 8;
        }
        const int fs = int(b >> nbits) - 1;
        b &= (1u << nbits) - 1;
        const std::uint64_t end = std::min(count, i + block);
        if (fs < 0) {
            i = end;
        } else if (fs == fsMax) {
            for (; i < end; ++i) {
                int k = bBits - nbits;
                for (k -= 8; k >= 0; k -= 8) {
                    if (!next(b))
                        return false;
                }
                if (nbits > 0) {
                    if (!next(b))
                        return false;
                    b &= (1u << nbits) - 1;
                } else {
                    b = 0;
                }
            }
        } else if (fs > fsMax) {
            return false; // the decoder has no meaning for it
        } else {
            for (; i < end; ++i) {
                while (b == 0) {
                    nbits += 8;
                    if (!next(b))
                        return false;
                }
                const int zeros = nbits - bitsOf(b);
                nbits -= zeros + 1;
                if (nbits < 0 || nbits > 31)
                    return false;
                b ^= 1u << nbits;
                nbits -= fs;
                while (nbits < 0) {
                    std::uint32_t byte = 0;
                    if (!next(byte))
                        return false;
                    b = (b << 8) | byte;
                    nbits += 8;
                }
                if (nbits > 31)
                    return false;
                b &= (1u << nbits) - 1;
            }
        }
    }
    return true;
}

// The bits of an HCOMPRESS stream, read in order as the library's decoder reads them: a read
// that needs a bit beyond the stream's bytes is one the decoder would make beyond its buffer.
class HcompressBits {
public:
    HcompressBits(const std::uint8_t* data, std::uint64_t length) : m_data(data), m_bits(length * 8) {}

    void skipBytes(std::uint64_t bytes) { m_at += bytes * 8; }
    // The decoder drops what is left of the byte it holds when it starts a run of bits.
    void alignToByte() { m_at = (m_at + 7) / 8 * 8; }
    bool has(std::uint64_t bits) const { return m_at <= m_bits && bits <= m_bits - m_at; }
    bool take(int bits, std::uint32_t& value) {
        if (!has(std::uint64_t(bits)))
            return false;
        value = 0;
        for (int i = 0; i < bits; ++i, ++m_at)
            value = (value << 1) | ((m_data[m_at / 8] >> (7 - m_at % 8)) & 1u);
        return true;
    }
    bool skip(std::uint64_t bits) {
        if (!has(bits))
            return false;
        m_at += bits;
        return true;
    }
    // The fixed Huffman code of the quadtree: a 4-bit value in 3 to 6 bits.
    bool huffman(std::uint8_t& value) {
        std::uint32_t c = 0, bit = 0;
        if (!take(3, c))
            return false;
        if (c < 4) {
            value = std::uint8_t(1u << c);
            return true;
        }
        if (!take(1, bit))
            return false;
        c = c << 1 | bit;
        if (c < 13) {
            static constexpr std::uint8_t four[] = {3, 5, 10, 12, 15};
            value = four[c - 8];
            return true;
        }
        if (!take(1, bit))
            return false;
        c = c << 1 | bit;
        if (c < 31) {
            static constexpr std::uint8_t five[] = {6, 7, 9, 11, 13};
            value = five[c - 26];
            return true;
        }
        if (!take(1, bit))
            return false;
        value = (c << 1 | bit) == 62 ? 0 : 14;
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::uint64_t m_bits;
    std::uint64_t m_at = 0;
};

// Walks an HCOMPRESS tile of `samples` samples as the library's decoder reads it, keeping only
// what decides its reads (the quadtree codes and which samples are not zero), and reports whether
// every byte it reads lies within the tile's `length` bytes. The decoder takes the sizes and the
// bit-plane counts from the stream and reads on without looking at its length, so a cut or
// damaged tile makes it read beyond its buffer. A stream the decoder refuses partway (an unknown
// bit-plane code, no end mark) is refused too, as is a code for a quadrant without samples, which
// the decoder writes into an empty buffer.
bool hcompressTileStaysInside(const std::uint8_t* data, std::uint64_t length, std::uint64_t samples) {
    // Magic, the two sizes, the scale, the sum of all samples and three bit-plane counts.
    if (length < 25 || data[0] != 0xDD || data[1] != 0x99)
        return false;
    const auto nx = std::int64_t(std::int32_t(bigEndian(data + 2, 4)));
    const auto ny = std::int64_t(std::int32_t(bigEndian(data + 6, 4)));
    if (nx <= 0 || ny <= 0 || std::uint64_t(nx * ny) != samples)
        return false;
    const std::uint8_t planes[3] = {data[22], data[23], data[24]};
    HcompressBits bits(data, length);
    bits.skipBytes(25);

    // Which samples have a bit set, by the decoder's index (ny is the faster axis).
    std::vector<std::uint64_t> set((samples + 63) / 64, 0);
    const auto mark = [&](std::int64_t index) {
        set[std::size_t(index / 64)] |= std::uint64_t(1) << (index % 64);
    };
    std::vector<std::uint8_t> scratch;

    // Inserts a plane of 4-bit codes (one per 2 × 2 block) into the quadrant at `base`.
    const auto insert = [&](std::int64_t base, std::int64_t nqx, std::int64_t nqy) {
        std::size_t k = 0;
        std::int64_t i = 0;
        for (; i < nqx - 1; i += 2) {
            std::int64_t s00 = base + ny * i;
            std::int64_t j = 0;
            for (; j < nqy - 1; j += 2, s00 += 2) {
                const std::uint8_t c = scratch[k++];
                if (c & 1)
                    mark(s00 + ny + 1);
                if (c & 2)
                    mark(s00 + ny);
                if (c & 4)
                    mark(s00 + 1);
                if (c & 8)
                    mark(s00);
            }
            if (j < nqy) {
                const std::uint8_t c = scratch[k++];
                if (c & 2)
                    mark(s00 + ny);
                if (c & 8)
                    mark(s00);
            }
        }
        if (i < nqx) {
            std::int64_t s00 = base + ny * i;
            std::int64_t j = 0;
            for (; j < nqy - 1; j += 2, s00 += 2) {
                const std::uint8_t c = scratch[k++];
                if (c & 4)
                    mark(s00 + 1);
                if (c & 8)
                    mark(s00);
            }
            if (j < nqy && (scratch[k++] & 8))
                mark(s00);
        }
    };
    // One quadtree step: the codes of (nx + 1)/2 × (ny + 1)/2 blocks spread to a bit each of
    // nx × ny (rows of ny), in place as the decoder does it, and a new code read for every bit set.
    const auto expand = [&](std::int64_t ex, std::int64_t ey) {
        std::uint8_t* b = scratch.data();
        const std::int64_t ex2 = (ex + 1) / 2, ey2 = (ey + 1) / 2;
        std::int64_t k = ey2 * (ex2 - 1) + ey2 - 1;
        for (std::int64_t i = ex2 - 1; i >= 0; --i) {
            std::int64_t s00 = 2 * (ey * i + ey2 - 1);
            for (std::int64_t j = ey2 - 1; j >= 0; --j, --k, s00 -= 2)
                b[s00] = b[k];
        }
        std::int64_t i = 0;
        for (; i < ex - 1; i += 2) {
            std::int64_t s00 = ey * i, s10 = s00 + ey;
            std::int64_t j = 0;
            for (; j < ey - 1; j += 2, s00 += 2, s10 += 2) {
                const std::uint8_t c = b[s00];
                b[s10 + 1] = c & 1;
                b[s10] = (c >> 1) & 1;
                b[s00 + 1] = (c >> 2) & 1;
                b[s00] = (c >> 3) & 1;
            }
            if (j < ey) {
                b[s10] = (b[s00] >> 1) & 1;
                b[s00] = (b[s00] >> 3) & 1;
            }
        }
        if (i < ex) {
            std::int64_t s00 = ey * i;
            std::int64_t j = 0;
            for (; j < ey - 1; j += 2, s00 += 2) {
                b[s00 + 1] = (b[s00] >> 2) & 1;
                b[s00] = (b[s00] >> 3) & 1;
            }
            if (j < ey)
                b[s00] = (b[s00] >> 3) & 1;
        }
        for (std::int64_t n = ex * ey - 1; n >= 0; --n)
            if (b[n] && !bits.huffman(b[n]))
                return false;
        return true;
    };
    const auto quadrant = [&](std::int64_t base, std::int64_t nqx, std::int64_t nqy, int count) {
        const std::int64_t nqx2 = (nqx + 1) / 2, nqy2 = (nqy + 1) / 2;
        int log2n = 0;
        const std::int64_t nqmax = std::max(nqx, nqy);
        if (nqmax > 0) {
            log2n = int(std::log(double(float(nqmax))) / std::log(2.0) + 0.5);
            if (nqmax > (std::int64_t(1) << log2n))
                ++log2n;
        }
        scratch.assign(std::size_t(nqx2 * nqy2), 0);
        for (int bit = count - 1; bit >= 0; --bit) {
            std::uint32_t format = 0;
            if (!bits.take(4, format))
                return false;
            if (format == 0) {
                // The plane written out: a nybble per block.
                for (std::size_t n = 0; n < scratch.size(); ++n) {
                    std::uint32_t nybble = 0;
                    if (!bits.take(4, nybble))
                        return false;
                    scratch[n] = std::uint8_t(nybble);
                }
                insert(base, nqx, nqy);
            } else if (format != 0xF || scratch.empty()) {
                return false;
            } else {
                if (!bits.huffman(scratch[0]))
                    return false;
                if (scratch[0] == 0)
                    continue; // every step spreads zeros and reads nothing
                std::int64_t ex = 1, ey = 1, nfx = nqx, nfy = nqy;
                std::int64_t c = std::int64_t(1) << log2n;
                for (int k = 1; k < log2n; ++k) {
                    c >>= 1;
                    ex <<= 1;
                    ey <<= 1;
                    if (nfx <= c)
                        --ex;
                    else
                        nfx -= c;
                    if (nfy <= c)
                        --ey;
                    else
                        nfy -= c;
                    if (!expand(ex, ey))
                        return false;
                }
                insert(base, nqx, nqy);
            }
        }
        return true;
    };
    const std::int64_t nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
    if (!quadrant(0, nx2, ny2, planes[0]) || !quadrant(ny2, nx2, ny / 2, planes[1]) ||
        !quadrant(ny * nx2, nx / 2, ny2, planes[1]) || !quadrant(ny * nx2 + ny2, nx / 2, ny / 2, planes[2]))
        return false;
    // The end mark, then a sign bit for every sample that is not zero.
    std::uint32_t end = 0;
    if (!bits.take(4, end) || end != 0)
        return false;
    bits.alignToByte();
    std::uint64_t nonzero = 0;
    for (const std::uint64_t word : set)
        nonzero += std::uint64_t(std::popcount(word));
    return bits.skip(nonzero);
}

// The parameters of the Rice codec as the FITS library takes them: by position, whatever the
// ZNAMEn cards say. ZVAL1 is the block size (required), ZVAL2 the bytes per sample (4 when it is
// absent), swapped when the block size is below 16 and the sample size above 8. The decoder works
// on 1 or 2 bytes per sample when told so and on 4 for any other value.
struct RiceParameters {
    std::int64_t block = 0;
    int bytesPerSample = 4;
};

std::optional<RiceParameters> riceParameters(const Header& header) {
    const auto block = header.integer("ZVAL1", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    if (!block)
        return std::nullopt;
    std::optional<std::int64_t> bytes = std::int64_t(4);
    if (header.text("ZVAL2")) {
        bytes = header.integer("ZVAL2", std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
        if (!bytes)
            return std::nullopt; // the library would read it in its own way
    }
    RiceParameters parameters;
    parameters.block = *block;
    std::int64_t sampleBytes = *bytes;
    if (parameters.block < 16 && sampleBytes > 8)
        std::swap(parameters.block, sampleBytes);
    parameters.bytesPerSample = sampleBytes == 1 ? 1 : sampleBytes == 2 ? 2 : 4;
    if (parameters.block < 1 || parameters.block > (1 << 16))
        return std::nullopt;
    return parameters;
}

// The columns whose TTYPE is `wanted` in any case, as the library finds them, counted from 1.
std::vector<int> columnsNamed(const Header& header, std::string_view wanted) {
    const auto fields = header.integer("TFIELDS", 0, 999);
    std::vector<int> found;
    for (int n = 1; fields && n <= *fields; ++n) {
        const auto name = header.libraryString("TTYPE" + std::to_string(n));
        if (!name || name->size() != wanted.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            same = same && std::toupper(static_cast<unsigned char>((*name)[i])) == wanted[i];
        if (same)
            found.push_back(n);
    }
    return found;
}

// The column of the coded tiles: the one column whose TTYPE is COMPRESSED_DATA in any case, as the
// library finds it. Nothing when there is none or more than one.
std::optional<int> compressedDataColumn(const Header& header, std::string_view wanted = "COMPRESSED_DATA") {
    const std::vector<int> found = columnsNamed(header, wanted);
    if (found.size() != 1)
        return std::nullopt;
    return found.front();
}

// Column n (counted from 1) with its offset in a row; nothing when a TFORM up to it is not valid
// (which the descriptor check reports).
std::optional<Column> columnAt(const Header& header, int n) {
    std::uint64_t offset = 0;
    for (int k = 1; k <= n; ++k) {
        const auto form = header.string("TFORM" + std::to_string(k));
        auto parsed = form ? parseForm(*form) : std::nullopt;
        if (!parsed)
            return std::nullopt;
        if (k == n) {
            parsed->offset = offset;
            return parsed;
        }
        offset += parsed->width;
    }
    return std::nullopt;
}

// The length of the rows of an HCOMPRESS stream (its second size, the faster axis) that
// hcompressTileStaysInside accepted.
std::uint64_t hcompressRowLength(const std::uint8_t* data) {
    return std::uint64_t(std::uint32_t(bigEndian(data + 6, 4)));
}

// One tile as the checks see it: its coded elements (none for a tile that is not coded), the type
// of those elements, the samples it decodes to, `width` of them along the image's first axis (a
// row of the tile), and its row of the table.
struct CodedTile {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0; // elements
    char elementType = 0;
    std::uint64_t samples = 0;
    std::uint64_t width = 0;
    const std::uint8_t* row = nullptr;
};

// What a check finds in a tile.
enum class TileFault {
    none,
    damaged,    // the decoder would read or write beyond its buffers, or make too much
    shape,      // an HCOMPRESS tile whose rows are not the tile's rows
    unreadable, // a tile of NOCOMPRESS, which the library cannot decode
    missing,    // a tile that is not coded, with nothing the library can read in its place
};

// Tiles are checked on several workers when they hold at least this many coded bytes; a smaller
// image is checked faster than the workers start.
constexpr std::uint64_t parallelTileBytes = std::uint64_t(1) << 18;

// Runs `faultOf(CodedTile)` over every tile of a compressed image that checkCompressedImage
// accepted; the reason when one is not sound, for the first such tile. `hdu` counts from 1. Tiles
// that are not coded (an empty array) are handed over only with `withEmptyTiles`, with no data.
template <typename TileCheck>
std::optional<QString>
checkTiles(const Header& header, int hdu, const std::uint8_t* table, std::uint64_t rowBytes,
           std::uint64_t rows, const std::uint8_t* heap, std::uint64_t heapBytes, TileCheck&& faultOf,
           std::string_view columnName = "COMPRESSED_DATA", bool withEmptyTiles = false) {
    // The column of the coded tiles and where its descriptor lies in a row.
    const auto column = compressedDataColumn(header, columnName);
    const std::optional<Column> coded = column ? columnAt(header, *column) : std::nullopt;
    if (!coded || coded->descriptorBytes == 0)
        return std::nullopt; // refused by checkCompressedImage or the descriptor check

    // Tiles in order, the first axis fastest; a tile at the far edge holds what is left. Rows
    // past the last tile are not read.
    const std::int64_t axes = *header.integer("ZNAXIS", 0, 999);
    std::vector<std::int64_t> lengths, sizes;
    std::vector<std::uint64_t> counts;
    std::uint64_t tiles = axes > 0 ? 1 : 0;
    for (int n = 1; n <= axes; ++n) {
        const auto length =
            *header.integer("ZNAXIS" + std::to_string(n), 0, std::numeric_limits<std::int32_t>::max());
        const auto size =
            header.integer("ZTILE" + std::to_string(n), 1, std::numeric_limits<std::int32_t>::max());
        lengths.push_back(length);
        sizes.push_back(size ? *size : n == 1 ? std::max<std::int64_t>(length, 1) : 1);
        counts.push_back(std::uint64_t((length + sizes.back() - 1) / sizes.back()));
        if (!multiply(tiles, counts.back(), tiles))
            tiles = rows;
    }
    tiles = std::min(tiles, rows);

    const auto tileAt = [&](std::uint64_t t, bool& inHeap) {
        CodedTile tile;
        tile.samples = 1;
        std::uint64_t rest = t;
        for (std::size_t a = 0; a < lengths.size(); ++a) {
            const std::int64_t first = std::int64_t(rest % counts[a]) * sizes[a];
            rest /= counts[a];
            const auto extent = std::uint64_t(std::min(sizes[a], lengths[a] - first));
            tile.samples *= extent;
            if (a == 0)
                tile.width = extent;
        }
        tile.row = table + t * rowBytes;
        tile.elementType = coded->elementType;
        const std::uint8_t* descriptor = tile.row + coded->offset;
        tile.length = bigEndian(descriptor, coded->descriptorBytes);
        const std::uint64_t start = bigEndian(descriptor + coded->descriptorBytes, coded->descriptorBytes);
        // Descriptors outside the heap are refused by the descriptor check; an empty tile is not
        // decoded.
        inHeap = tile.length > 0 && start <= heapBytes && tile.length <= heapBytes - start;
        tile.data = inHeap ? heap + start : nullptr;
        return tile;
    };
    const auto fault = [&](std::uint64_t t) {
        bool inHeap = false;
        const CodedTile tile = tileAt(t, inHeap);
        return inHeap || (withEmptyTiles && tile.length == 0) ? faultOf(tile) : TileFault::none;
    };

    // The first tile that is not sound. On several workers, a tile past one found unsound is
    // skipped; every tile before it is still checked, so the first is found as on one.
    std::uint64_t codedBytes = 0;
    for (std::uint64_t t = 0; t < tiles && codedBytes < parallelTileBytes; ++t) {
        bool inHeap = false;
        const CodedTile tile = tileAt(t, inHeap);
        codedBytes += inHeap ? tile.length : 0;
    }
    std::uint64_t firstUnsound = tiles;
    if (codedBytes >= parallelTileBytes && tiles > 1) {
        std::atomic<std::uint64_t> found = tiles;
        dispatch::concurrentPerform(std::size_t(tiles), [&](std::size_t t) {
            std::uint64_t known = found.load(std::memory_order_relaxed);
            if (t > known || fault(t) == TileFault::none)
                return;
            while (t < known && !found.compare_exchange_weak(known, t, std::memory_order_relaxed)) {
            }
        });
        firstUnsound = found.load();
    } else {
        for (std::uint64_t t = 0; t < tiles && firstUnsound == tiles; ++t)
            if (fault(t) != TileFault::none)
                firstUnsound = t;
    }
    if (firstUnsound == tiles)
        return std::nullopt;

    bool inHeap = false;
    const CodedTile tile = tileAt(firstUnsound, inHeap);
    const TileFault found = fault(firstUnsound);
    if (found == TileFault::unreadable)
        return QStringLiteral("Tile %1 of the compressed FITS image in HDU %2 is stored with NOCOMPRESS, "
                              "which cannot be read.")
            .arg(firstUnsound + 1)
            .arg(hdu);
    if (found == TileFault::missing)
        return QStringLiteral("Tile %1 of the compressed FITS image in HDU %2 is not coded, and nothing "
                              "that can be read in its place is stored with it.")
            .arg(firstUnsound + 1)
            .arg(hdu);
    if (found == TileFault::shape) {
        const std::uint64_t height = tile.samples / std::max<std::uint64_t>(tile.width, 1);
        return QStringLiteral(
                   "Tile %1 of the compressed FITS image in HDU %2 is coded in rows of %3 samples, "
                   "not in the rows of its %4 × %5 samples.")
            .arg(firstUnsound + 1)
            .arg(hdu)
            .arg(hcompressRowLength(tile.data))
            .arg(tile.width)
            .arg(height);
    }
    return QStringLiteral("Tile %1 of the compressed FITS image in HDU %2 is damaged.")
        .arg(firstUnsound + 1)
        .arg(hdu);
}

// Inflates a gzip-coded tile into a small buffer that is overwritten, counting what it makes, and
// reports whether the stream ends cleanly having made exactly `samples` samples of one of the
// widths in `widths` (bytes). The library inflates a tile into a buffer it grows for as long as the
// stream makes bytes and compares the size with the tile's only at the end: a tile of a few hundred
// kilobytes of zeros made it allocate and fill hundreds of megabytes for an image of a few
// kilobytes. Where the stream is damaged, cut, framed otherwise than as gzip (the library reads
// gzip framing only) or makes a size of no sample width, the library gives up on the tile without
// letting go of the tile's coded bytes it read (and, for a damaged stream, compares a size it
// never set): such a tile is refused before the library sees it.
bool gzipTileInflatesToSamples(const std::uint8_t* data, std::uint64_t length, std::uint64_t samples,
                               std::initializer_list<std::uint64_t> widths) {
    const std::uint64_t limit = samples * std::max(widths);
    z_stream stream = {};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) // gzip framing, as the library reads it
        return false;
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};
    std::uint8_t scratch[1 << 14];
    std::uint64_t consumed = 0, produced = 0;
    for (;;) {
        if (stream.avail_in == 0 && consumed < length) {
            const std::uint64_t piece = std::min<std::uint64_t>(length - consumed, UINT_MAX);
            stream.next_in = const_cast<Bytef*>(data + consumed);
            stream.avail_in = uInt(piece);
            consumed += piece;
        }
        stream.next_out = scratch;
        stream.avail_out = sizeof scratch;
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced += sizeof scratch - stream.avail_out;
        if (produced > limit)
            return false;
        if (result == Z_STREAM_END)
            return std::ranges::any_of(widths,
                                       [&](std::uint64_t width) { return produced == samples * width; });
        if (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_in == 0 && consumed < length))
            continue;
        return false; // damaged, or cut before its end
    }
}

// Walks a PLIO-coded tile of `count` words decoding to `samples` samples as the library's decoder
// reads it, and reports whether every word it reads lies within the tile. The library reads the
// tile's elements as 16-bit words (`elementType` I, or B widened), and its decoder takes the
// length of the list and where its codes start from the list's own header, then reads on without
// looking at the tile's length (or before its start): what it read from beyond the tile's
// buffer, left there by whatever the process did before, became samples of the image.
bool plioTileStaysInside(const std::uint8_t* data, std::uint64_t count, char elementType,
                         std::uint64_t samples) {
    const auto word = [&](std::int64_t i) {
        return elementType == 'B' ? int(data[i])
                                  : int(std::int16_t(std::uint16_t(data[2 * i] << 8 | data[2 * i + 1])));
    };
    const auto words = std::int64_t(count);
    if (words < 3)
        return false;
    // Counted from 1, as the decoder counts: the codes run from `first` to `length`.
    std::int64_t length = 0, first = 4;
    if (word(2) > 0) {
        length = word(2);
    } else {
        if (words < 5)
            return false;
        length = std::int64_t(word(4)) * 32768 + word(3);
        first = std::int64_t(word(1)) + 1;
    }
    const auto last = std::int64_t(samples);
    std::int64_t x = 1; // the next sample the list describes
    bool skip = false;
    for (std::int64_t at = first; at <= length && last > 0; ++at) {
        if (skip) {
            skip = false;
            continue;
        }
        if (at < 1 || at > words)
            return false;
        const int code = word(at - 1);
        const int opcode = code / 4096; // as C divides: toward zero
        switch (opcode) {
        case 0:
        case 4:
        case 5:
            x += code & 4095; // a run of samples
            break;
        case 1: // a high value, in this word and the next
            if (at + 1 > words)
                return false;
            skip = true;
            break;
        case 6:
        case 7:
            ++x; // one sample
            break;
        default:
            break;
        }
        if (x > last)
            break;
    }
    return true;
}

// The element types the library reads a column of coded tiles in: bytes, except PLIO tiles, which
// it reads as 16-bit words. A column of another type is converted element by element on the way,
// so that the coded bytes the library decodes are not the ones these checks walk.
bool readsCodedTilesAs(std::string_view codec, char elementType) {
    if (codec == "PLIO_1")
        return elementType == 'I' || elementType == 'B';
    return elementType == 'B';
}

// The library reads a tile whose array of coded bytes is empty from UNCOMPRESSED_DATA (samples
// stored as they are) or, lacking that column, from GZIP_COMPRESSED_DATA (losslessly coded
// floats). Every such tile has a valid array there: as many samples as the tile holds (the
// library reads as many as the array says into a buffer made for the tile, writing past it, and
// leaves samples unset when there are fewer) or a gzip stream, which checkCodedTiles walks.
std::optional<QString> checkEmptyTiles(const Header& header, int hdu, const std::uint8_t* table,
                                       std::uint64_t rowBytes, std::uint64_t rows, const std::uint8_t* heap,
                                       std::uint64_t heapBytes) {
    const std::vector<int> plain = columnsNamed(header, "UNCOMPRESSED_DATA");
    const std::vector<int> gzip = columnsNamed(header, "GZIP_COMPRESSED_DATA");
    const std::optional<Column> plainColumn = plain.empty() ? std::nullopt : columnAt(header, plain.front());
    const std::optional<Column> gzipColumn = gzip.empty() ? std::nullopt : columnAt(header, gzip.front());
    return checkTiles(
        header, hdu, table, rowBytes, rows, heap, heapBytes,
        [&](const CodedTile& tile) {
            if (tile.length != 0)
                return TileFault::none;
            if (plainColumn) {
                const std::uint8_t* descriptor = tile.row + plainColumn->offset;
                return bigEndian(descriptor, plainColumn->descriptorBytes) == tile.samples
                           ? TileFault::none
                           : TileFault::damaged;
            }
            if (gzipColumn) {
                const std::uint8_t* descriptor = tile.row + gzipColumn->offset;
                return bigEndian(descriptor, gzipColumn->descriptorBytes) > 0 ? TileFault::none
                                                                              : TileFault::missing;
            }
            return TileFault::missing;
        },
        "COMPRESSED_DATA", true);
}

// Every tile that is not coded has a valid array in the column read in its place
// (checkEmptyTiles); every Rice-coded tile decodes within its own bytes; every HCOMPRESS tile
// declares as many samples as the tile holds (the library's decoder writes as many as the tile's
// own header says, into a buffer made for the tile), in rows as long as the tile's, and decodes
// within its own bytes; every PLIO-coded tile decodes within its own words; every gzip-coded tile
// (of a GZIP_1 or GZIP_2 image, or of the column of losslessly coded float tiles of any image)
// inflates to its samples in one of the widths the library reads. A NOCOMPRESS image has no
// coded tile (the library has no decoder for them).
std::optional<QString> checkCodedTiles(const Header& header, int hdu, const std::uint8_t* table,
                                       std::uint64_t rowBytes, std::uint64_t rows, const std::uint8_t* heap,
                                       std::uint64_t heapBytes) {
    // Integer tiles come as bytes, 16-, 32- or 64-bit words whatever the image's BITPIX; the column
    // of losslessly coded float tiles holds floats of the image's own width (the library takes 32-bit
    // floats in a 64-bit image, and keeps a buffer of each such tile), and belongs to float images
    // only.
    const auto gzipTile = [](const CodedTile& tile) {
        return gzipTileInflatesToSamples(tile.data, tile.length, tile.samples, {1, 2, 4, 8})
                   ? TileFault::none
                   : TileFault::damaged;
    };
    const std::uint64_t floatBytes = header.integer("ZBITPIX", -64, 64) == -64 ? 8 : 4;
    const bool floatImage = header.integer("ZBITPIX", -64, 64).value_or(0) < 0;
    const auto gzipFloatTile = [&](const CodedTile& tile) {
        return floatImage && gzipTileInflatesToSamples(tile.data, tile.length, tile.samples, {floatBytes})
                   ? TileFault::none
                   : TileFault::damaged;
    };
    if (compressedDataColumn(header, "GZIP_COMPRESSED_DATA")) {
        if (auto problem = checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes, gzipFloatTile,
                                      "GZIP_COMPRESSED_DATA"))
            return problem;
    }
    if (auto problem = checkEmptyTiles(header, hdu, table, rowBytes, rows, heap, heapBytes))
        return problem;
    const auto type = header.string("ZCMPTYPE");
    if (type && *type == "NOCOMPRESS") {
        // The library has no decoder for such tiles: it gives up on each, keeping its bytes.
        return checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes,
                          [](const CodedTile&) { return TileFault::unreadable; });
    }
    if (type && *type == "PLIO_1") {
        return checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes, [](const CodedTile& tile) {
            return plioTileStaysInside(tile.data, tile.length, tile.elementType, tile.samples)
                       ? TileFault::none
                       : TileFault::damaged;
        });
    }
    if (type && (*type == "GZIP_1" || *type == "GZIP_2"))
        return checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes, gzipTile);
    if (type && (*type == "RICE_1" || *type == "RICE_ONE")) {
        // Checked by checkCompressedImage before.
        const RiceParameters parameters = *riceParameters(header);
        return checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes, [&](const CodedTile& tile) {
            return riceTileStaysInside(tile.data, tile.length, tile.samples, parameters.bytesPerSample,
                                       std::uint64_t(parameters.block))
                       ? TileFault::none
                       : TileFault::damaged;
        });
    }
    if (type && *type == "HCOMPRESS_1") {
        // The decoder hands the samples on in the order of the stream's rows, which writers code
        // from the tile's own rows. A stream in rows of another length was coded from something
        // else: a tile coded transposed reads with every sample in the wrong place.
        return checkTiles(header, hdu, table, rowBytes, rows, heap, heapBytes, [](const CodedTile& tile) {
            if (!hcompressTileStaysInside(tile.data, tile.length, tile.samples))
                return TileFault::damaged;
            return hcompressRowLength(tile.data) == tile.width ? TileFault::none : TileFault::shape;
        });
    }
    return std::nullopt;
}

// The cards that describe a tile-compressed image: the image's own BITPIX and axes, tiles of at
// least one pixel (the library divides by them), no more tiles than the table has rows, and the
// parameters of the Rice codec within what it can use. `hdu` counts from 1.
std::optional<QString> checkCompressedImage(const Header& header, int hdu, std::uint64_t rows) {
    // The library reads these when it moves to the HDU and, when one fails, goes on with the rest
    // of its description unset (no data column, no codec parameters), reading tiles from wherever
    // that leads. Every image it is handed has them all.
    const auto type = header.string("ZCMPTYPE");
    static constexpr std::string_view codecs[] = {"RICE_1", "RICE_ONE", "HCOMPRESS_1", "GZIP_1",
                                                  "GZIP_2", "BZIP2_1",  "PLIO_1",      "NOCOMPRESS"};
    if (!type || std::find(std::begin(codecs), std::end(codecs), *type) == std::end(codecs))
        return QStringLiteral("A compressed FITS image has no valid ZCMPTYPE card.");
    // The FITS library is built without a bzip2 decoder for tiles: it refuses every such tile as
    // it comes to it. Refused here, before any of it is read, and so that the reason is clear.
    if (*type == "BZIP2_1")
        return QStringLiteral(
                   "The compressed FITS image in HDU %1 is coded with BZIP2_1, which cannot be read.")
            .arg(hdu);
    const auto column = compressedDataColumn(header);
    if (!column)
        return QStringLiteral("A compressed FITS image has no single COMPRESSED_DATA column.");
    const auto form = header.string("TFORM" + std::to_string(*column));
    const auto parsed = form ? parseForm(*form) : std::nullopt;
    if (!parsed || parsed->descriptorBytes == 0)
        return QStringLiteral("The COMPRESSED_DATA column of a compressed FITS image is not a "
                              "variable-length array.");
    if (!readsCodedTilesAs(*type, parsed->elementType))
        return QStringLiteral("The COMPRESSED_DATA column of the compressed FITS image in HDU %1 holds "
                              "elements of type %2, not the type its tiles are coded in.")
            .arg(hdu)
            .arg(QLatin1Char(parsed->elementType));
    // The columns the library reads in place of a tile that is not coded: it takes the first of
    // each name, which must be an array of samples (or of gzip-coded bytes) for the tile checks to
    // read it as the library does.
    for (const std::string_view name :
         {std::string_view("UNCOMPRESSED_DATA"), std::string_view("GZIP_COMPRESSED_DATA")}) {
        const std::vector<int> found = columnsNamed(header, name);
        if (found.empty())
            continue;
        const auto other = columnAt(header, found.front());
        const bool gzip = name == "GZIP_COMPRESSED_DATA";
        const bool numeric =
            other && std::string_view("BIJKED").find(other->elementType) != std::string_view::npos;
        if (found.size() > 1 || !other || other->descriptorBytes == 0 ||
            (gzip ? other->elementType != 'B' : !numeric))
            return QStringLiteral("The %1 column of the compressed FITS image in HDU %2 is not a single "
                                  "variable-length array of %3.")
                .arg(QLatin1String(name.data(), qsizetype(name.size())))
                .arg(hdu)
                .arg(gzip ? QStringLiteral("bytes") : QStringLiteral("numbers"));
    }
    if ((*type == "RICE_1" || *type == "RICE_ONE") && !riceParameters(header))
        return QStringLiteral(
            "A compressed FITS image has an invalid Rice block size or sample size (ZVAL1, ZVAL2).");
    // The library reads the scale as a real before it finds the data column; when it cannot, it
    // goes on without one (and without the tile layout), reading descriptors from wherever that
    // leads.
    if (*type == "HCOMPRESS_1" && !header.real("ZVAL1"))
        return QStringLiteral("A compressed FITS image has no valid HCOMPRESS scale (ZVAL1).");
    const auto bitpix = header.integer("ZBITPIX", -64, 64);
    if (!bitpix ||
        (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 && *bitpix != -64))
        return QStringLiteral("A compressed FITS image has no valid ZBITPIX card.");
    // The library takes at most six axes.
    const auto naxis = header.integer("ZNAXIS", 1, 6);
    if (!naxis)
        return QStringLiteral("A compressed FITS image has no valid ZNAXIS card.");
    std::uint64_t tiles = 1;
    for (int n = 1; n <= *naxis; ++n) {
        const std::string axis = "ZNAXIS" + std::to_string(n);
        const std::string tile = "ZTILE" + std::to_string(n);
        const auto length = header.integer(axis, 0, std::numeric_limits<std::int32_t>::max());
        if (!length)
            return QStringLiteral("A compressed FITS image has no valid %1 card.")
                .arg(QString::fromStdString(axis));
        const auto size = header.integer(tile, 1, std::numeric_limits<std::int32_t>::max());
        // A tile wider than the image makes the library compute a negative remainder of the edge
        // tile and allocate from it; writers never make one.
        if ((header.text(tile) && !size) || (size && *size > std::max<std::int64_t>(*length, 1)))
            return QStringLiteral("A compressed FITS image has no valid %1 card.")
                .arg(QString::fromStdString(tile));
        const std::int64_t step = size ? *size : n == 1 ? std::max<std::int64_t>(*length, 1) : 1;
        const std::uint64_t count = std::uint64_t((*length + step - 1) / step);
        if (!multiply(tiles, count, tiles))
            return QStringLiteral("A compressed FITS image has more tiles than its table rows.");
    }
    if (tiles > rows)
        return QStringLiteral("A compressed FITS image has more tiles than its table rows.");
    if (tiles != rows)
        return QStringLiteral("A compressed FITS image has fewer tiles than its table rows.");
    for (int n = 1; n <= 999; ++n) {
        const auto name = header.string("ZNAME" + std::to_string(n));
        if (!name)
            break;
        const std::string value = "ZVAL" + std::to_string(n);
        if (*name == "BLOCKSIZE" && !header.integer(value, 1, 1 << 16))
            return QStringLiteral("A compressed FITS image has an invalid block size.");
        if (*name == "BYTEPIX") {
            const auto bytes = header.integer(value, 1, 8);
            if (!bytes || (*bytes != 1 && *bytes != 2 && *bytes != 4 && *bytes != 8))
                return QStringLiteral("A compressed FITS image has an invalid sample size.");
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> checkStructure(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    for (int hdu = 0; offset < size; ++hdu) {
        // The library reads a header that begins with SIMPLE as a primary header wherever it is;
        // what follows the last HDU is not its concern unless it starts a header.
        const bool simple = size - offset >= 9 && std::memcmp(data + offset, "SIMPLE  =", 9) == 0;
        const bool primary = hdu == 0 || simple;
        if (hdu > 0 && !simple && (size - offset < 9 || std::memcmp(data + offset, "XTENSION=", 9) != 0))
            break;
        Header header;
        if (auto problem = header.read(data, size, offset, primary))
            return problem;

        const auto bitpix = header.integer("BITPIX", -64, 64);
        if (!bitpix || (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 &&
                        *bitpix != -64))
            return QStringLiteral("A FITS header has no valid BITPIX card.");
        const auto naxis = header.integer("NAXIS", 0, 999);
        if (!naxis)
            return QStringLiteral("A FITS header has no valid NAXIS card.");
        std::uint64_t elements = *naxis > 0 ? 1 : 0;
        const bool groups = primary && header.logical("GROUPS");
        for (int n = 1; n <= *naxis; ++n) {
            const std::string name = "NAXIS" + std::to_string(n);
            const auto length = header.integer(name, 0, std::numeric_limits<std::int64_t>::max());
            if (!length)
                return QStringLiteral("A FITS header has no valid %1 card.")
                    .arg(QString::fromStdString(name));
            if (groups && n == 1 && *length == 0)
                continue; // random groups: NAXIS1 = 0 is not a dimension of the data
            if (!multiply(elements, std::uint64_t(*length), elements))
                return QStringLiteral("A FITS header declares more data than any file can hold.");
        }
        std::int64_t pcount = 0;
        std::int64_t gcount = 1;
        if (!primary || groups || header.text("PCOUNT") || header.text("GCOUNT")) {
            const auto p = header.integer("PCOUNT", 0, std::numeric_limits<std::int64_t>::max());
            const auto g = header.integer("GCOUNT", 0, std::numeric_limits<std::int64_t>::max());
            if ((!primary || header.text("PCOUNT")) && !p)
                return QStringLiteral("A FITS header has no valid PCOUNT card.");
            if ((!primary || header.text("GCOUNT")) && !g)
                return QStringLiteral("A FITS header has no valid GCOUNT card.");
            pcount = p.value_or(0);
            gcount = g.value_or(1);
        }
        const auto extension = primary ? std::optional<std::string_view>() : header.string("XTENSION");
        // The library takes the binary table's two older names for it too.
        const bool isBinaryTable =
            extension && (*extension == "BINTABLE" || *extension == "A3DTABLE" || *extension == "3DTABLE");
        const bool isTable = isBinaryTable || (extension && *extension == "TABLE");
        if (isTable && !header.integer("TFIELDS", 0, 999))
            return QStringLiteral("A FITS table has no valid TFIELDS card.");

        std::uint64_t dataBytes = 0;
        std::uint64_t withHeap = 0;
        if (!__builtin_add_overflow(elements, std::uint64_t(pcount), &withHeap) &&
            multiply(withHeap, std::uint64_t(gcount), dataBytes) &&
            multiply(dataBytes, std::uint64_t(std::abs(*bitpix) / 8), dataBytes)) {
        } else {
            return QStringLiteral("A FITS header declares more data than any file can hold.");
        }
        const std::size_t dataStart = header.end();
        std::uint64_t dataEnd = 0;
        if (__builtin_add_overflow(std::uint64_t(dataStart), dataBytes, &dataEnd))
            return QStringLiteral("A FITS header declares more data than any file can hold.");

        // Tile-compressed images: every descriptor within the heap, checked on the bytes.
        if (isBinaryTable && header.logical("ZIMAGE") && *naxis == 2) {
            if (dataEnd > size)
                return QStringLiteral("The data of a compressed FITS image is cut short.");
            const auto rowBytes = header.integer("NAXIS1", 0, std::numeric_limits<std::int64_t>::max());
            const auto rows = header.integer("NAXIS2", 0, std::numeric_limits<std::int64_t>::max());
            if (auto problem = checkDescriptors(header, data + dataStart, std::uint64_t(*rowBytes),
                                                std::uint64_t(*rows), std::uint64_t(pcount)))
                return problem;
            if (auto problem = checkCompressedImage(header, hdu + 1, std::uint64_t(*rows)))
                return problem;
            const std::uint64_t tableBytes = std::uint64_t(*rowBytes) * std::uint64_t(*rows);
            const auto heapStart = header.integer("THEAP", 0, std::numeric_limits<std::int64_t>::max());
            const std::uint64_t heapAt = heapStart ? std::uint64_t(*heapStart) : tableBytes;
            const std::uint8_t* table = data + dataStart;
            if (auto problem =
                    checkCodedTiles(header, hdu + 1, table, std::uint64_t(*rowBytes), std::uint64_t(*rows),
                                    table + heapAt, tableBytes + std::uint64_t(pcount) - heapAt))
                return problem;
        }
        // The library reads no further than the data that is there.
        if (dataEnd > size)
            break;
        offset = std::size_t((dataEnd + blockSize - 1) / blockSize * blockSize);
        if (offset < dataEnd) // rounding overflowed
            break;
    }
    return std::nullopt;
}

} // namespace nl::fits
