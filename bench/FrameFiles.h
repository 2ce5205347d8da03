#pragma once

// Reading and writing the FITS frames of the calibration and whole-chain benchmarks through our
// own engines: a frame set written by nl_skyframes names its files <kind>_NNNN.fits (bias, dark,
// flat, light), counted from 1. Also the bytes of a synthetic 16-bit FITS frame, written by hand.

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
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QString>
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
