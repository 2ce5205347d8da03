#pragma once

// Reading and writing the FITS frames of the calibration and whole-chain benchmarks through our
// own engines: a frame set written by nl_skyframes names its files <kind>_NNNN.fits (bias, dark,
// flat, light), counted from 1; our answer and a peer's compared from their files. Also the bytes
// of a synthetic 16-bit FITS frame, written by hand.

#include "PeerRows.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSWriterEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtEndian>

namespace nl::bench {

// "<folder>/<kind>_NNNN.fits".
inline QString framePath(const QString& folder, const QString& kind, int index) {
    return QDir(folder).filePath(QStringLiteral("%1_%2.fits").arg(kind).arg(index, 4, 10, QLatin1Char('0')));
}

// The first plane of the first image of a FITS file, or null.
inline std::shared_ptr<PixelBuffer> readPlane(const QString& path) {
    FITSReaderEngine reader;
    if (!reader.openURL(QUrl::fromLocalFile(path)))
        return nullptr;
    auto image = reader.readImageAtIndex(0);
    if (!image || (*image)->layers().empty())
        return nullptr;
    return (*image)->layers().front()->channels().front()->pixelBuffer();
}

// Writes one plane as a 32-bit float FITS file, replacing what is at `path`.
inline bool writePlane(const std::shared_ptr<PixelBuffer>& buffer, const QString& path) {
    auto image = MOImage::initWithLayerType(1, 1, buffer->width(), buffer->height());
    image->layers().front()->channels().front()->setPixelBuffer(buffer);
    FITSWriterEngine writer;
    writer.setOptions({{nli_option::depth, -32}});
    return writer.openURL(QUrl::fromLocalFile(path)) && writer.writeImage(image, nullptr);
}

// The median of every 7th sample in both directions that is finite and not 0 (siril fills what
// lies outside a registered frame with 0): a level to compare two answers by.
inline double sampledMedian(const PixelBuffer& plane) {
    std::vector<float> samples;
    const PixelBuffer::ReadLock lock(plane);
    for (std::uint64_t y = 0; y < plane.height(); y += 7)
        for (std::uint64_t x = 0; x < plane.width(); x += 7) {
            const float v = plane.data()[y * plane.rowStride() + x];
            if (std::isfinite(v) && std::abs(v) <= 0x1p97 && v != 0)
                samples.push_back(v);
        }
    if (samples.empty())
        return 0;
    auto middle = samples.begin() + std::ptrdiff_t(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return double(*middle);
}

// Our plane and a peer's, read from their FITS files, and how far they differ once the peer's is
// brought to ours by the ratio of their sampled medians (each side leaves the level of a stack or
// a calibrated frame as its own normalisation makes it).
struct ScaledComparison {
    std::shared_ptr<PixelBuffer> ours, theirs; // null when unreadable
    double scale = 1;                          // what the peer's samples were multiplied by
    std::optional<PlaneDifference> difference; // none when unreadable or the sizes differ
};

// `q` the quantile of the differences' magnitudes to report, as in planeDifference().
inline ScaledComparison compareScaled(const QString& oursPath, const QString& theirsPath, double q = 0.99) {
    ScaledComparison result;
    result.ours = readPlane(oursPath);
    result.theirs = readPlane(theirsPath);
    if (!result.ours || !result.theirs)
        return result;
    const double theirMedian = sampledMedian(*result.theirs);
    result.scale = theirMedian != 0 ? sampledMedian(*result.ours) / theirMedian : 1;
    result.difference = planeDifference(*result.ours, *result.theirs, result.scale, q);
    return result;
}

// `count` frames "<folder>/frame_NNNN.fits" (numbered from 0), copies of the files of `distinct`
// in turn, each read once so that it is in the page cache; their paths, or nothing when a copy
// or a read fails. `count` is NL_BENCH_FRAMES when that is a positive number.
inline std::optional<QStringList> warmCopiesInTurn(const QStringList& distinct, const QString& folder,
                                                   int count = 200) {
    if (const int requested = qEnvironmentVariableIntValue("NL_BENCH_FRAMES"); requested > 0)
        count = requested;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path =
            QDir(folder).filePath(QStringLiteral("frame_%1.fits").arg(i, 4, 10, QLatin1Char('0')));
        if (!QFile::copy(distinct[i % distinct.size()], path))
            return std::nullopt;
        paths << path;
    }
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        while (!file.read(1 << 22).isEmpty()) {
        }
    }
    return paths;
}

// The bytes of a FITS file holding one width × height image of 16-bit integers. `sample(x, y)`
// gives each value, row after row with x running fastest (so that it may draw on a running
// generator). Unsigned samples (0 … 65535) are stored with BZERO 32768 and BSCALE 1, signed ones
// (−32768 … 32767) as they are.
template <class Sample>
QByteArray sixteenBitFITS(int width, int height, bool unsignedSamples, Sample&& sample) {
    auto card = [](const QString& text) { return text.leftJustified(80, QLatin1Char(' ')).toLatin1(); };
    QByteArray bytes;
    bytes += card(QStringLiteral("SIMPLE  =                    T"));
    bytes += card(QStringLiteral("BITPIX  =                   16"));
    bytes += card(QStringLiteral("NAXIS   =                    2"));
    bytes += card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    bytes += card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    if (unsignedSamples) {
        bytes += card(QStringLiteral("BZERO   =                32768"));
        bytes += card(QStringLiteral("BSCALE  =                    1"));
    }
    bytes += card(QStringLiteral("END"));
    bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, ' ');
    const qsizetype header = bytes.size();
    bytes.resize(header + qsizetype(width) * height * 2);
    const int offset = unsignedSamples ? 32768 : 0;
    char* data = bytes.data() + header;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            qToBigEndian<qint16>(qint16(int(sample(x, y)) - offset), data + 2 * (qsizetype(y) * width + x));
    bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, '\0');
    return bytes;
}

} // namespace nl::bench
