#pragma once

// Packs bytes as the archives serve them, for the unpacking and import tests: gzip through zlib
// (optionally with a stored file name, which the unpacker must never use) and bzip2 through
// libbz2.

#include <bzlib.h>
#include <zlib.h>

#include <QByteArray>

namespace nl::test {

inline QByteArray gzipBytes(const QByteArray& data, const char* storedName = nullptr) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    gz_header header{};
    QByteArray name(storedName ? storedName : "");
    if (storedName) {
        header.name = reinterpret_cast<Bytef*>(name.data());
        deflateSetHeader(&z, &header);
    }
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size())) + 64 + name.size()), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : QByteArray();
}

inline QByteArray bzip2Bytes(const QByteArray& data) {
    unsigned int size = unsigned(data.size() + data.size() / 100 + 600);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.constData()),
                                 unsigned(data.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(qsizetype(size));
    return out;
}

} // namespace nl::test
