#include "archive/Unpacker.h"

#include <array>
#include <bzlib.h>
#include <vector>
#include <zlib.h>

#include <QFile>

namespace nl::archive {

namespace {

constexpr qint64 unpackChunkSize = qint64(256) << 10;

// The text names no file: the caller's file names are its own, and the user knows a download by
// its title.
Error unpackFailure(const QString& reason) {
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The packed file could not be unpacked: %1").arg(reason));
}

// The packed file, read in chunks.
class PackedInput {
public:
    explicit PackedInput(const QString& path) : m_file(path), m_buffer(std::size_t(unpackChunkSize)) {}
    bool open() { return m_file.open(QIODevice::ReadOnly); }
    QString errorString() const { return m_file.errorString(); }
    // The next chunk: its size, 0 at the end, -1 on a read error.
    qint64 next() { return m_file.read(reinterpret_cast<char*>(m_buffer.data()), unpackChunkSize); }
    unsigned char* data() { return m_buffer.data(); }

private:
    QFile m_file;
    std::vector<unsigned char> m_buffer;
};

// The unpacked file: buffered writes, counted against the cap.
class UnpackedOutput {
public:
    UnpackedOutput(const QString& path, std::uint64_t cap) : m_file(path), m_cap(cap) {
        m_buffer.reserve(std::size_t(unpackChunkSize));
    }
    bool open() { return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate); }
    QString errorString() const { return m_file.errorString(); }

    [[nodiscard]] Expected<void> write(const unsigned char* bytes, std::size_t count) {
        if (count > m_cap - m_written)
            return fail(capError());
        m_written += count;
        if (m_buffer.size() + count > m_buffer.capacity()) {
            if (auto flushed = flush(); !flushed)
                return flushed;
            if (count >= m_buffer.capacity())
                return writeFile(bytes, count);
        }
        m_buffer.insert(m_buffer.end(), bytes, bytes + count);
        return {};
    }
    [[nodiscard]] Expected<void> put(unsigned char byte) {
        if (m_written == m_cap)
            return fail(capError());
        ++m_written;
        if (m_buffer.size() == m_buffer.capacity())
            if (auto flushed = flush(); !flushed)
                return flushed;
        m_buffer.push_back(byte);
        return {};
    }
    [[nodiscard]] Expected<void> flush() {
        auto written = writeFile(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        return written;
    }
    void discard() {
        m_file.close();
        m_file.remove();
    }

private:
    Error capError() const {
        return Error::cocoa(
            Error::fileReadTooLarge,
            QStringLiteral("The unpacked file would be larger than %1 bytes; unpacking stopped.").arg(m_cap));
    }
    Expected<void> writeFile(const unsigned char* bytes, std::size_t count) {
        if (count > 0 && m_file.write(reinterpret_cast<const char*>(bytes), qint64(count)) != qint64(count))
            return fail(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("“%1” could not be written: %2")
                                                          .arg(m_file.fileName(), m_file.errorString())));
        return {};
    }

    QFile m_file;
    std::uint64_t m_cap;
    std::uint64_t m_written = 0;
    std::vector<unsigned char> m_buffer;
};

// gzip members one after the other; bytes after the last member that do not start another one
// are ignored, as gzip does.
Expected<void> gunzip(PackedInput& in, UnpackedOutput& out) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return fail(unpackFailure(QStringLiteral("zlib could not start.")));
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> produced(static_cast<std::size_t>(unpackChunkSize));
    bool inMember = false;
    bool outputFull = false;
    for (;;) {
        if (z.avail_in == 0 && !outputFull) {
            const qint64 read = in.next();
            if (read < 0)
                return fail(unpackFailure(in.errorString()));
            if (read == 0)
                break;
            z.next_in = in.data();
            z.avail_in = uInt(read);
        }
        if (!inMember) {
            if (z.avail_in > 0 && z.next_in[0] != 0x1f)
                break;
            inMember = true;
        }
        z.next_out = produced.data();
        z.avail_out = uInt(produced.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        outputFull = z.avail_out == 0;
        if (auto written = out.write(produced.data(), produced.size() - z.avail_out); !written)
            return written;
        if (status == Z_STREAM_END) {
            inflateReset(&z);
            inMember = false;
            outputFull = false;
        } else if (status == Z_BUF_ERROR) {
            outputFull = false;
        } else if (status != Z_OK) {
            return fail(unpackFailure(z.msg ? QString::fromLatin1(z.msg) : QStringLiteral("bad gzip data.")));
        }
    }
    if (inMember)
        return fail(unpackFailure(QStringLiteral("the gzip stream ends early.")));
    return {};
}

// bzip2 streams one after the other, likewise.
Expected<void> bunzip(PackedInput& in, UnpackedOutput& out) {
    bz_stream z{};
    bool started = false;
    struct End {
        bz_stream& z;
        bool& started;
        ~End() {
            if (started)
                BZ2_bzDecompressEnd(&z);
        }
    } end{z, started};
    std::vector<char> produced(static_cast<std::size_t>(unpackChunkSize));
    bool outputFull = false;
    for (;;) {
        if (z.avail_in == 0 && !outputFull) {
            const qint64 read = in.next();
            if (read < 0)
                return fail(unpackFailure(in.errorString()));
            if (read == 0)
                break;
            z.next_in = reinterpret_cast<char*>(in.data());
            z.avail_in = unsigned(read);
        }
        if (!started) {
            if (z.avail_in > 0 && z.next_in[0] != 'B')
                break;
            if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
                return fail(unpackFailure(QStringLiteral("bzip2 could not start.")));
            started = true;
        }
        z.next_out = produced.data();
        z.avail_out = unsigned(produced.size());
        const int status = BZ2_bzDecompress(&z);
        outputFull = z.avail_out == 0;
        if (auto written = out.write(reinterpret_cast<const unsigned char*>(produced.data()),
                                     produced.size() - z.avail_out);
            !written)
            return written;
        if (status == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&z);
            started = false;
            outputFull = false;
        } else if (status != BZ_OK) {
            return fail(unpackFailure(status == BZ_MEM_ERROR ? QStringLiteral("out of memory.")
                                                             : QStringLiteral("bad bzip2 data.")));
        }
    }
    if (started)
        return fail(unpackFailure(QStringLiteral("the bzip2 stream ends early.")));
    return {};
}

// The codes of a compress stream, least significant bit first.
class LZWCodes {
public:
    explicit LZWCodes(PackedInput& in) : m_in(in) {}
    // The next code of `width` bits; false at the end of the input (or on a read error).
    bool read(int width, std::uint32_t& code) {
        while (m_bits < width) {
            if (m_position == m_length && !refill())
                return false;
            m_accumulator |= std::uint64_t(m_in.data()[m_position++]) << m_bits;
            m_bits += 8;
        }
        code = std::uint32_t(m_accumulator & ((std::uint64_t(1) << width) - 1));
        m_accumulator >>= width;
        m_bits -= width;
        return true;
    }
    // The encoder writes codes in groups of eight; a change of width starts a new group.
    void skipRestOfGroup(int width, std::uint64_t codesAtWidth) {
        std::uint32_t ignored = 0;
        for (std::uint64_t i = codesAtWidth % 8; i != 0 && i < 8; ++i)
            if (!read(width, ignored))
                return;
    }
    void start(qint64 offset) { m_position = std::size_t(offset); }
    bool readError() const { return m_readError; }
    bool refill() {
        const qint64 read = m_in.next();
        if (read <= 0) {
            m_readError = read < 0;
            return false;
        }
        m_position = 0;
        m_length = std::size_t(read);
        return true;
    }

private:
    PackedInput& m_in;
    std::size_t m_position = 0;
    std::size_t m_length = 0;
    std::uint64_t m_accumulator = 0;
    int m_bits = 0;
    bool m_readError = false;
};

// Unix compress (.Z): LZW with codes of 9 up to 9–16 bits, in block mode with the clear code 256.
Expected<void> uncompressLZW(PackedInput& in, UnpackedOutput& out) {
    LZWCodes codes(in);
    if (!codes.refill())
        return fail(unpackFailure(QStringLiteral("the file cannot be read.")));
    const unsigned char flags = in.data()[2];
    const int maxBits = flags & 0x1f;
    const bool blockMode = (flags & 0x80) != 0;
    if (maxBits < 9 || maxBits > 16)
        return fail(unpackFailure(QStringLiteral("the stream uses %1-bit codes.").arg(maxBits)));
    codes.start(3);

    constexpr std::uint32_t clearCode = 256;
    const std::uint32_t tableSize = std::uint32_t(1) << maxBits;
    std::vector<std::uint16_t> prefix(tableSize, 0);
    std::vector<unsigned char> suffix(tableSize, 0);
    for (std::uint32_t i = 0; i < 256; ++i)
        suffix[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> reversed(tableSize + 1);

    int width = 9;
    std::uint32_t maxCode = (std::uint32_t(1) << width) - 1;
    std::uint32_t freeEntry = blockMode ? 257 : 256;
    std::uint64_t codesAtWidth = 0;
    std::int64_t oldCode = -1;
    unsigned char firstByte = 0;
    for (;;) {
        if (freeEntry > maxCode && width < maxBits) {
            codes.skipRestOfGroup(width, codesAtWidth);
            ++width;
            maxCode = width == maxBits ? tableSize : (std::uint32_t(1) << width) - 1;
            codesAtWidth = 0;
        }
        std::uint32_t code = 0;
        if (!codes.read(width, code))
            break;
        ++codesAtWidth;
        if (oldCode < 0) {
            if (code >= 256)
                return fail(
                    unpackFailure(QStringLiteral("the compress stream starts with code %1.").arg(code)));
            oldCode = code;
            firstByte = static_cast<unsigned char>(code);
            if (auto written = out.put(firstByte); !written)
                return written;
            continue;
        }
        if (code == clearCode && blockMode) {
            codes.skipRestOfGroup(width, codesAtWidth);
            // The entry made by the next code lands on 256, which no code refers to.
            freeEntry = 256;
            width = 9;
            maxCode = (std::uint32_t(1) << width) - 1;
            codesAtWidth = 0;
            continue;
        }
        const std::uint32_t incoming = code;
        std::size_t depth = 0;
        if (code >= freeEntry) {
            if (code > freeEntry)
                return fail(unpackFailure(QStringLiteral("the compress stream has a bad code.")));
            reversed[depth++] = firstByte;
            code = std::uint32_t(oldCode);
        }
        while (code >= 256) {
            reversed[depth++] = suffix[code];
            code = prefix[code];
        }
        firstByte = suffix[code];
        reversed[depth++] = firstByte;
        while (depth > 0)
            if (auto written = out.put(reversed[--depth]); !written)
                return written;
        if (freeEntry < tableSize) {
            prefix[freeEntry] = std::uint16_t(oldCode);
            suffix[freeEntry] = firstByte;
            ++freeEntry;
        }
        oldCode = incoming;
    }
    if (codes.readError())
        return fail(unpackFailure(in.errorString()));
    return {};
}

} // namespace

Unpacker::Format Unpacker::sniff(const QByteArray& head) {
    if (head.size() >= 2 && uchar(head[0]) == 0x1f && uchar(head[1]) == 0x8b)
        return Format::gzip;
    if (head.size() >= 3 && head.startsWith("BZh"))
        return Format::bzip2;
    if (head.size() >= 3 && uchar(head[0]) == 0x1f && uchar(head[1]) == 0x9d)
        return Format::compress;
    return Format::plain;
}

Expected<Unpacker::Format> Unpacker::sniffFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(Error::cocoa(Error::fileReadNoSuchFile,
                                 QStringLiteral("“%1” could not be read: %2").arg(path, file.errorString())));
    return sniff(file.read(3));
}

Expected<QString> Unpacker::unpack(const QString& input, const QString& output) const {
    const auto format = sniffFile(input);
    if (!format)
        return fail(format.error());
    if (*format == Format::plain)
        return input;

    PackedInput in(input);
    if (!in.open())
        return fail(Error::cocoa(Error::fileReadNoSuchFile,
                                 QStringLiteral("“%1” could not be read: %2").arg(input, in.errorString())));
    UnpackedOutput out(output, m_outputCap);
    if (!out.open())
        return fail(
            Error::cocoa(Error::fileWriteUnknown,
                         QStringLiteral("“%1” could not be made: %2").arg(output, out.errorString())));
    Expected<void> unpacked;
    switch (*format) {
    case Format::gzip:
        unpacked = gunzip(in, out);
        break;
    case Format::bzip2:
        unpacked = bunzip(in, out);
        break;
    case Format::compress:
        unpacked = uncompressLZW(in, out);
        break;
    case Format::plain:
        break;
    }
    if (unpacked)
        unpacked = out.flush();
    if (!unpacked) {
        out.discard();
        return fail(unpacked.error());
    }
    return output;
}

} // namespace nl::archive
