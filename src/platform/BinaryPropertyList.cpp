// The binary property-list form ("bplist00", version 1.0): a header, the objects, a table of their
// offsets and a 32-byte trailer that gives the sizes of offsets and object references, the
// number of objects, the top object and where the offset table starts. All integers are
// big-endian.

#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QStringList>

namespace nl::PropertyList {
namespace {

constexpr int maxDepth = 512;
constexpr qsizetype headerSize = 8;
constexpr qsizetype trailerSize = 32;
// Seconds from 1970-01-01 to the reference date 2001-01-01 (UTC).
constexpr double referenceDateOffset = 978307200.0;

// The high four bits give the kind and the low four a size or count. Int and Real hold a power of
// two, so 0x12 is an integer of 4 bytes; strings, data and containers hold a count, so 0x53 is an
// ASCII string of 3 characters.
enum Marker : std::uint8_t {
    Null = 0x00,
    False = 0x08,
    True = 0x09,
    Fill = 0x0F,
    Int = 0x10,
    Real = 0x20,
    Date = 0x33,
    Data = 0x40,
    ASCIIString = 0x50,
    UnicodeString = 0x60,
    UID = 0x80,
    Array = 0xA0,
    Set = 0xC0,
    Dict = 0xD0,
};

std::unexpected<Error> corrupt(const QString& what) {
    return fail(Error::cocoa(Error::fileReadCorruptFile,
                             QStringLiteral("The binary property list is damaged: %1.").arg(what)));
}

// Big-endian: the bytes 01 2C give 300. There is no bounds check, so the caller must have made
// sure that size bytes are there, and size may be at most 8.
quint64 readUnsigned(const unsigned char* p, int size) {
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Decodes from the top object down, following references, so an object nothing refers to is never
// decoded. It keeps a bare pointer into the caller's array, which must outlive the reader; the
// decoded strings and data are copies.
class BinaryReader {
public:
    explicit BinaryReader(const QByteArray& data)
        : bytes_(reinterpret_cast<const unsigned char*>(data.constData())), size_(data.size()) {}

    Expected<QVariant> read() {
        // The length is tested first because memcmp needs 8 bytes and the trailer is found by
        // counting 32 back from the end.
        if (size_ < headerSize + trailerSize || std::memcmp(bytes_, "bplist00", 8) != 0)
            return corrupt(QStringLiteral("it is too short or lacks the signature"));
        // The first six trailer bytes are not looked at. Then come two one-byte sizes and three
        // 8-byte numbers.
        const unsigned char* trailer = bytes_ + size_ - trailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const quint64 count = readUnsigned(trailer + 8, 8);
        const quint64 top = readUnsigned(trailer + 16, 8);
        const quint64 tableOffset = readUnsigned(trailer + 24, 8);
        // Must come before the division by offsetSize_ below, and keeps readUnsigned within its 8
        // bytes.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return corrupt(QStringLiteral("offsets of %1 bytes or references of %2 bytes").arg(offsetSize_).arg(refSize_));
        const quint64 objectsEnd = quint64(size_ - trailerSize);
        // The order matters: tableOffset is known not to exceed objectsEnd before the subtraction.
        // Dividing the room, instead of multiplying count, cannot overflow. With the table at 100,
        // the trailer at 110 and 2-byte offsets, at most 5 objects pass.
        if (count == 0 || top >= count || tableOffset < quint64(headerSize) || tableOffset > objectsEnd ||
            count > (objectsEnd - tableOffset) / quint64(offsetSize_))
            return corrupt(QStringLiteral("its trailer names %1 objects, top object %2, offset table at %3")
                               .arg(count)
                               .arg(top)
                               .arg(tableOffset));
        // Every object is at least one byte, between the header and the offset table.
        if (count > tableOffset - quint64(headerSize))
            return corrupt(QStringLiteral("%1 objects do not fit before the offset table").arg(count));
        // From here on the limit is the start of the offset table, not of the trailer, so the
        // later bounds checks keep objects from running into the table.
        objectsEnd_ = qsizetype(tableOffset);
        offsets_.resize(count);
        for (quint64 i = 0; i < count; ++i) {
            const quint64 offset = readUnsigned(bytes_ + tableOffset + i * quint64(offsetSize_), offsetSize_);
            // This lets decode read the marker byte without a check of its own. Two entries may
            // name the same offset.
            if (offset < quint64(headerSize) || offset >= tableOffset)
                return corrupt(QStringLiteral("object %1 lies at offset %2, outside the objects").arg(i).arg(offset));
            offsets_[i] = qsizetype(offset);
        }
        state_.assign(count, Unread);
        values_.resize(count);
        return object(top, 0);
    }

private:
    // Reading marks an object whose contents are still being decoded further up the call stack;
    // meeting it again means a cycle.
    enum State : std::uint8_t { Unread, Reading, Done };

    // The length in the marker's low nibble, or the integer object that follows when it is 15.
    Expected<quint64> length(qsizetype& pos, std::uint8_t marker, quint64 index) {
        // Counts up to 14 sit in the marker itself. The bytes 5F 10 14 mean an ASCII string whose
        // count is in a one-byte integer, 20. pos is moved past that integer, so the caller goes
        // on at the first byte of the contents.
        const std::uint8_t low = marker & 0x0F;
        if (low != 0x0F)
            return low;
        if (pos >= objectsEnd_)
            return corrupt(QStringLiteral("object %1 ends before its length").arg(index));
        const std::uint8_t intMarker = bytes_[pos++];
        const int bytes = 1 << (intMarker & 0x0F);
        // The count may be any 64-bit number at this point; the caller has to compare it with the
        // room left.
        if ((intMarker & 0xF0) != Int || bytes > 8 || pos + bytes > objectsEnd_)
            return corrupt(QStringLiteral("object %1 has a malformed length").arg(index));
        const quint64 n = readUnsigned(bytes_ + pos, bytes);
        pos += bytes;
        return n;
    }

    // Never fails and checks no bounds: decode has tested the whole run of references beforehand,
    // which is why its callers dereference the result directly. Whether the index exists is tested
    // in object().
    Expected<quint64> reference(qsizetype pos) const { return readUnsigned(bytes_ + pos, refSize_); }

    // Turns an object number into its value, decoding each object at most once. Calls decode,
    // which calls back here for the elements of containers.
    Expected<QVariant> object(quint64 index, int depth) {
        if (index >= offsets_.size())
            return corrupt(QStringLiteral("a reference to object %1 of %2").arg(index).arg(offsets_.size()));
        // The writer stores repeated strings and numbers once, so many references to one object
        // are normal; later ones take the kept value.
        if (state_[index] == Done)
            return values_[index];
        // An array that lists itself is still Reading when its own reference is followed. Without
        // this test it would recurse up to the depth limit.
        if (state_[index] == Reading)
            return corrupt(QStringLiteral("object %1 contains itself").arg(index));
        // Bounds the recursion on the call stack. The top object has depth 0, so depth 512 is
        // still taken and 513 refused.
        if (depth > maxDepth)
            return corrupt(QStringLiteral("it nests deeper than %1 levels").arg(maxDepth));
        state_[index] = Reading;
        Expected<QVariant> value = decode(index, depth);
        // The state stays Reading after a failure, which does not matter: the error passes up
        // through the containers and ends the whole read.
        if (!value)
            return value;
        state_[index] = Done;
        values_[index] = *value;
        return value;
    }

    // Picks the case by the high half of the marker. Each case that has contents checks that they
    // end before the offset table, then reads them.
    Expected<QVariant> decode(quint64 index, int depth) {
        qsizetype pos = offsets_[index];
        const std::uint8_t marker = bytes_[pos++];
        // Can be 0, when the marker is the last byte before the offset table. It is not updated
        // when length() moves pos, so the cases that call length() compute the room again.
        const qsizetype remaining = objectsEnd_ - pos;
        switch (marker & 0xF0) {
        case 0x00:
            if (marker == False)
                return QVariant(false);
            if (marker == True)
                return QVariant(true);
            return corrupt(QStringLiteral("object %1 is a null or fill value, which has no place here").arg(index));
        case Int: {
            const int bytes = 1 << (marker & 0x0F);
            // The low half is an exponent: 0x10 is 1 byte, 0x13 is 8 and 0x14 is 16, the largest
            // taken.
            if (bytes > 16 || bytes > remaining)
                return corrupt(QStringLiteral("integer object %1 of %2 bytes").arg(index).arg(bytes));
            if (bytes == 16) {
                // 128-bit: only values that also fit 64 bits (an unsigned one above the signed range,
                // or a negative one) are taken.
                const quint64 high = readUnsigned(bytes_ + pos, 8);
                const quint64 low = readUnsigned(bytes_ + pos + 8, 8);
                // A low half of 5 becomes a qint64, while 2^63 no longer fits one and stays a
                // quint64, the type the writer stores in 16 bytes.
                if (high == 0)
                    return low <= quint64(std::numeric_limits<qint64>::max()) ? QVariant(qint64(low)) : QVariant(low);
                // A negative number has its sign bit repeated through the high half, so -1 is
                // sixteen FF bytes. With the top bit of low clear the value would be below the
                // 64-bit range.
                if (high == ~quint64(0) && qint64(low) < 0)
                    return QVariant(qint64(low));
                return corrupt(QStringLiteral("integer object %1 does not fit 64 bits").arg(index));
            }
            const quint64 v = readUnsigned(bytes_ + pos, bytes);
            // One to four bytes are unsigned, eight are signed: both fit a qint64.
            return QVariant(qint64(v));
        }
        case Real: {
            const int bytes = 1 << (marker & 0x0F);
            if ((bytes != 4 && bytes != 8) || bytes > remaining)
                return corrupt(QStringLiteral("real object %1 of %2 bytes").arg(index).arg(bytes));
            const quint64 bits = readUnsigned(bytes_ + pos, bytes);
            if (bytes == 4) {
                float f;
                // The bits are already in host order after readUnsigned, so copying them gives the
                // float on machines of either byte order: 0x3F800000 is 1.0.
                const quint32 b32 = quint32(bits);
                std::memcpy(&f, &b32, 4);
                return QVariant(double(f));
            }
            double d;
            std::memcpy(&d, &bits, 8);
            return QVariant(d);
        }
        case 0x30: {
            // The case catches markers 0x30 to 0x3F, but only 0x33, an 8-byte real, is a date.
            if (marker != Date || remaining < 8)
                return corrupt(QStringLiteral("date object %1").arg(index));
            const quint64 bits = readUnsigned(bytes_ + pos, 8);
            double seconds;
            std::memcpy(&seconds, &bits, 8);
            // Years 1 to 9999 only, like the XML form: what is read can be written back.
            if (!std::isfinite(seconds) || seconds < -63113904000.0 || seconds > 252423993599.0)
                return corrupt(QStringLiteral("date object %1 lies outside the years 1 to 9999").arg(index));
            // Seconds 0 gives 978307200000 ms, the start of 2001 in UTC. Fractions are rounded to
            // whole milliseconds. The range test above has to come first, since llround has no
            // defined result for NaN or for values too large for its type.
            const qint64 ms = qint64(std::llround((seconds + referenceDateOffset) * 1000.0));
            const QDateTime date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
            if (!date.isValid() || date.date().year() < 1 || date.date().year() > 9999)
                return corrupt(QStringLiteral("date object %1 lies outside the years 1 to 9999").arg(index));
            return QVariant(date);
        }
        case Data: {
            auto n = length(pos, marker, index);
            if (!n)
                return fail(n.error());
            // Compared as unsigned numbers, so a huge count is refused here and not turned
            // negative by the qsizetype conversion below.
            if (*n > quint64(objectsEnd_ - pos))
                return corrupt(QStringLiteral("data object %1 of %2 bytes runs past the objects").arg(index).arg(*n));
            return QVariant(QByteArray(reinterpret_cast<const char*>(bytes_ + pos), qsizetype(*n)));
        }
        case ASCIIString: {
            auto n = length(pos, marker, index);
            if (!n)
                return fail(n.error());
            if (*n > quint64(objectsEnd_ - pos))
                return corrupt(QStringLiteral("string object %1 of %2 bytes runs past the objects").arg(index).arg(*n));
            // Bytes from 0x80 up are not refused; they are read as Latin-1 characters.
            return QVariant(QString::fromLatin1(reinterpret_cast<const char*>(bytes_ + pos), qsizetype(*n)));
        }
        case UnicodeString: {
            auto n = length(pos, marker, index);
            if (!n)
                return fail(n.error());
            // The count is in UTF-16 units, so a character outside the basic plane counts as two.
            // Halving the room avoids doubling a count that could wrap around.
            if (*n > quint64(objectsEnd_ - pos) / 2)
                return corrupt(QStringLiteral("string object %1 of %2 characters runs past the objects").arg(index).arg(*n));
            // The buffer starts without defined contents; the loop sets each unit.
            QString text(qsizetype(*n), Qt::Uninitialized);
            for (quint64 i = 0; i < *n; ++i)
                text[qsizetype(i)] = QChar(char16_t(readUnsigned(bytes_ + pos + qsizetype(2 * i), 2)));
            return QVariant(text);
        }
        case Array:
        case Dict: {
            const bool dict = (marker & 0xF0) == Dict;
            auto n = length(pos, marker, index);
            if (!n)
                return fail(n.error());
            // A dictionary has two references per entry. For a huge count the doubling can wrap,
            // 2^63 becoming 0, so the check below also tests the count itself.
            const quint64 refs = dict ? 2 * *n : *n;
            if (*n > quint64(objectsEnd_) || refs > quint64(objectsEnd_ - pos) / quint64(refSize_))
                return corrupt(QStringLiteral("%1 object %2 of %3 entries runs past the objects")
                                   .arg(dict ? QStringLiteral("dictionary") : QStringLiteral("array"))
                                   .arg(index)
                                   .arg(*n));
            if (!dict) {
                QVariantList list;
                list.reserve(qsizetype(*n));
                for (quint64 i = 0; i < *n; ++i) {
                    auto ref = reference(pos + qsizetype(i) * refSize_);
                    auto element = object(*ref, depth + 1);
                    // One bad element fails the whole container; no partial list is returned.
                    if (!element)
                        return element;
                    list.append(*element);
                }
                return QVariant(list);
            }
            QVariantMap map;
            // The references to all keys come first, then those to the values in the same order.
            // With two entries of 1-byte references the bytes are key 0, key 1, value 0, value 1,
            // so value i is at position n + i.
            for (quint64 i = 0; i < *n; ++i) {
                auto key = object(*reference(pos + qsizetype(i) * refSize_), depth + 1);
                if (!key)
                    return key;
                if (key->typeId() != QMetaType::QString)
                    return corrupt(QStringLiteral("dictionary object %1 has a key that is not a string").arg(index));
                auto element = object(*reference(pos + qsizetype(*n + i) * refSize_), depth + 1);
                if (!element)
                    return element;
                // When a key occurs twice, the later value replaces the earlier one. QVariantMap
                // sorts by key, so the order in the file is not kept.
                map.insert(key->toString(), *element);
            }
            return QVariant(map);
        }
        // UID and Set are named only to show that they are refused on purpose; unlisted kinds such
        // as 0x70 get the same error.
        case UID:
        case Set:
        default:
            return corrupt(QStringLiteral("object %1 is of kind 0x%2, which property lists here do not hold")
                               .arg(index)
                               .arg(marker, 2, 16, QLatin1Char('0')));
        }
    }

    const unsigned char* bytes_;
    qsizetype size_;
    // One past the last byte an object may use; set by read() before anything is decoded.
    qsizetype objectsEnd_ = 0;
    int offsetSize_ = 0;
    int refSize_ = 0;
    std::vector<qsizetype> offsets_;
    std::vector<State> state_;
    std::vector<QVariant> values_;
};

// Writing: objects are numbered as they are met (the top object is 0); strings and numbers that
// repeat are stored once.
class BinaryWriter {
public:
    // Works in two passes: flatten numbers the objects and collects their references, then encode
    // writes them in that order while their offsets are noted. The object and look-up tables are
    // not cleared, so a writer serves for one call.
    QByteArray write(const QVariant& value) {
        flatten(value);
        // Needs the final object count, and encode needs the result, so it stands between the
        // passes. The count itself is measured, not the highest index: 255 objects get 1-byte
        // references, 256 get 2-byte ones.
        refSize_ = bytesFor(objects_.size());
        QByteArray out("bplist00");
        out.reserve(qsizetype(objects_.size()) * 12 + 64);
        std::vector<quint64> offsets;
        offsets.reserve(objects_.size());
        for (const Object& object : objects_) {
            offsets.push_back(quint64(out.size()));
            encode(out, object);
        }
        const quint64 tableOffset = quint64(out.size());
        // Every object starts before the table, so a width that holds the table's own offset holds
        // all of theirs.
        const int offsetSize = bytesFor(tableOffset);
        for (quint64 offset : offsets)
            appendUnsigned(out, offset, offsetSize);
        // The trailer is 6 unused bytes, 2 sizes and 3 numbers of 8 bytes, 32 in all. The reader
        // finds it by that fixed length.
        out.append(6, '\0');
        out.append(char(offsetSize));
        out.append(char(refSize_));
        appendUnsigned(out, objects_.size(), 8);
        // The top object is number 0 because flatten meets it first.
        appendUnsigned(out, 0, 8);
        appendUnsigned(out, tableOffset, 8);
        return out;
    }

private:
    struct Object {
        QVariant value;
        std::vector<quint64> refs; // arrays: elements; dictionaries: keys then values
    };

    // Only widths that are powers of two, since integer markers can express no others.
    static int bytesFor(quint64 n) {
        return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFull ? 4 : 8;
    }

    static void appendUnsigned(QByteArray& out, quint64 v, int size) {
        for (int i = size - 1; i >= 0; --i)
            out.append(char((v >> (8 * i)) & 0xFF));
    }

    static void appendMarker(QByteArray& out, std::uint8_t kind, quint64 count) {
        // 14 still fits in the marker. 15 in the low half announces a separate integer, so a
        // 15-character ASCII string starts 5F 10 0F.
        if (count < 15) {
            out.append(char(kind | std::uint8_t(count)));
            return;
        }
        out.append(char(kind | 0x0F));
        appendInteger(out, qint64(count));
    }

    static void appendInteger(QByteArray& out, qint64 v) {
        // Shorter integers are read as unsigned, so a negative one must take all 8 bytes; -1 in
        // one byte would come back as 255.
        if (v < 0) {
            out.append(char(Int | 3));
            appendUnsigned(out, quint64(v), 8);
            return;
        }
        const int bytes = bytesFor(quint64(v));
        // The marker holds the exponent of the width: 200 is written 10 C8, and 300 is 11 01 2C.
        out.append(char(Int | (bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3)));
        appendUnsigned(out, quint64(v), bytes);
    }

    // Equal strings, integers, reals and booleans are stored once.
    std::optional<quint64> findScalar(const QVariant& value) const {
        switch (value.typeId()) {
        case QMetaType::QString:
            if (auto it = strings_.constFind(value.toString()); it != strings_.constEnd())
                return *it;
            return std::nullopt;
        case QMetaType::LongLong:
            if (auto it = integers_.constFind(value.toLongLong()); it != integers_.constEnd())
                return *it;
            return std::nullopt;
        case QMetaType::Double: {
            // Compared by bit pattern, so 0.0 and -0.0 stay separate objects and a NaN matches an
            // identical NaN. Integers have their own table, so 1 and 1.0 are not merged.
            const double d = value.toDouble();
            quint64 bits;
            std::memcpy(&bits, &d, 8);
            if (auto it = reals_.constFind(bits); it != reals_.constEnd())
                return *it;
            return std::nullopt;
        }
        case QMetaType::Bool:
            // Empty until that boolean is first stored, which the caller takes as not found.
            return booleans_[value.toBool()];
        default:
            return std::nullopt;
        }
    }

    // Has to cover the same types, with the same keys, as findScalar; a type handled in only one
    // of them would not be shared.
    void rememberScalar(const QVariant& value, quint64 index) {
        switch (value.typeId()) {
        case QMetaType::QString:
            strings_.insert(value.toString(), index);
            break;
        case QMetaType::LongLong:
            integers_.insert(value.toLongLong(), index);
            break;
        case QMetaType::Double: {
            const double d = value.toDouble();
            quint64 bits;
            std::memcpy(&bits, &d, 8);
            reals_.insert(bits, index);
            break;
        }
        case QMetaType::Bool:
            booleans_[value.toBool()] = index;
            break;
        default:
            break;
        }
    }

    // Returns the number of the object for this value, adding it and what it contains when needed.
    // Dates, data, containers and unsigned integers above the signed range get a new object each
    // time, even when equal.
    quint64 flatten(const QVariant& value) {
        if (const auto found = findScalar(value))
            return *found;
        // The number is taken before the children are visited, so a container precedes what it
        // adds and the top object is 0.
        const quint64 index = objects_.size();
        objects_.push_back({value, {}});
        rememberScalar(value, index);
        if (value.typeId() == QMetaType::QVariantList) {
            const QVariantList& list = *static_cast<const QVariantList*>(value.constData());
            std::vector<quint64> refs;
            refs.reserve(std::size_t(list.size()));
            for (const QVariant& element : list)
                refs.push_back(flatten(element));
            // Looked up by index again because the recursive calls append to objects_, which may
            // move its elements; a reference held across them would dangle.
            objects_[index].refs = std::move(refs);
        } else if (value.typeId() == QMetaType::QVariantMap) {
            const QVariantMap& map = *static_cast<const QVariantMap*>(value.constData());
            std::vector<quint64> keys, values;
            keys.reserve(std::size_t(map.size()) * 2);
            values.reserve(std::size_t(map.size()));
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                keys.push_back(flatten(QVariant(it.key())));
                values.push_back(flatten(it.value()));
            }
            // Keys and values were numbered in turn but are joined as all keys, then all values,
            // the order decode expects.
            keys.insert(keys.end(), values.begin(), values.end());
            objects_[index].refs = std::move(keys);
        }
        return index;
    }

    void encode(QByteArray& out, const Object& object) const {
        const QVariant& value = object.value;
        switch (value.typeId()) {
        case QMetaType::Bool:
            out.append(char(value.toBool() ? True : False));
            break;
        case QMetaType::LongLong:
            appendInteger(out, value.toLongLong());
            break;
        case QMetaType::ULongLong:
            // Above the signed range: a 128-bit integer whose high half is zero.
            out.append(char(Int | 4));
            appendUnsigned(out, 0, 8);
            appendUnsigned(out, value.toULongLong(), 8);
            break;
        case QMetaType::Double: {
            const double d = value.toDouble();
            quint64 bits;
            std::memcpy(&bits, &d, 8);
            out.append(char(Real | 3));
            appendUnsigned(out, bits, 8);
            break;
        }
        case QMetaType::QDateTime: {
            // The reverse of the reader's step: milliseconds since 1970 become seconds since 2001,
            // negative for earlier dates.
            const double seconds = double(value.toDateTime().toMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
            quint64 bits;
            std::memcpy(&bits, &seconds, 8);
            out.append(char(Date));
            appendUnsigned(out, bits, 8);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray data = value.toByteArray();
            appendMarker(out, Data, quint64(data.size()));
            out.append(data);
            break;
        }
        case QMetaType::QString: {
            const QString text = value.toString();
            // One character from 0x80 up switches the whole string to 2 bytes per unit: "é" is
            // written 61 00 E9. In both forms the count is the number of UTF-16 units.
            bool ascii = true;
            for (QChar c : text)
                ascii = ascii && c.unicode() < 0x80;
            if (ascii) {
                appendMarker(out, ASCIIString, quint64(text.size()));
                out.append(text.toLatin1());
            } else {
                appendMarker(out, UnicodeString, quint64(text.size()));
                for (QChar c : text)
                    appendUnsigned(out, c.unicode(), 2);
            }
            break;
        }
        case QMetaType::QVariantList:
            appendMarker(out, Array, quint64(object.refs.size()));
            for (quint64 ref : object.refs)
                appendUnsigned(out, ref, refSize_);
            break;
        case QMetaType::QVariantMap:
            // The marker counts entries, while refs holds two references for each.
            appendMarker(out, Dict, quint64(object.refs.size() / 2));
            for (quint64 ref : object.refs)
                appendUnsigned(out, ref, refSize_);
            break;
        default:
            break; // normalized trees hold nothing else
        }
    }

    std::vector<Object> objects_;
    QHash<QString, quint64> strings_;
    QHash<qint64, quint64> integers_;
    QHash<quint64, quint64> reals_;
    std::optional<quint64> booleans_[2];
    int refSize_ = 1;
};

// Whether a tree already has the canonical types (what normalized would return unchanged), so
// that writing needs no normalised copy.
bool isCanonical(const QVariant& value, int depth = 0) {
    if (depth > maxDepth)
        return false;
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    case QMetaType::ULongLong:
        // Smaller unsigned values are sent through normalized, because here ULongLong is written
        // as a 16-byte integer and is not shared with equal signed ones.
        return value.toULongLong() > quint64(std::numeric_limits<qint64>::max());
    case QMetaType::QVariantList: {
        const QVariantList& list = *static_cast<const QVariantList*>(value.constData());
        for (const QVariant& element : list)
            if (!isCanonical(element, depth + 1))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap& map = *static_cast<const QVariantMap*>(value.constData());
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (!isCanonical(it.value(), depth + 1))
                return false;
        return true;
    }
    default:
        return false; // dates and other kinds go through normalized
    }
}

} // namespace

// Tries the conversion and drops the result, so success means that writeBinary would have a tree
// to write.
Expected<void> checkBinaryWritable(const QVariant& value) {
    // Dates follow the XML form's rule (years 1 to 9999 in UTC), which normalized applies.
    if (!normalized(value))
        return fail(Error::cocoa(Error::featureUnsupported,
                                 QStringLiteral("The value cannot be stored in a property list: it holds a %1 or a "
                                                "date outside the years 1 to 9999.")
                                     .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "null value"))));
    return {};
}

// A failure is both logged and returned, so callers need not log it again.
Expected<QVariant> readBinary(const QByteArray& data) {
    BinaryReader reader(data);
    Expected<QVariant> value = reader.read();
    if (!value)
        devlog::error(QStringLiteral("Binary property list parse failed: %1").arg(value.error().localizedDescription()));
    return value;
}

// Returns an empty array when the value cannot be stored. A written list always has a header and
// trailer, so empty means refused; checkBinaryWritable gives the reason as an error.
QByteArray writeBinary(const QVariant& value) {
    if (isCanonical(value))
        return BinaryWriter().write(value);
    const auto tree = normalized(value);
    if (!tree) {
        devlog::error(QStringLiteral("Property list write refused: %1")
                          .arg(checkBinaryWritable(value).error().localizedDescription()));
        return {};
    }
    return BinaryWriter().write(*tree);
}

} // namespace nl::PropertyList
