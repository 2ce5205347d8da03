#pragma once

// Helpers of the KXIF and XISF tests: deterministic test images with the extremes in them,
// sample-exact comparison, hand-made files (signature + header text + data) and written ones
// taken apart, compressed data made with the program's own block engine, the samples of the
// files tests/data/xisf/make_fixtures.py makes, and a file-size limit that makes writes fail the
// way a full disk does.

#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/Compressor.h"
#include "image/kxif/HeaderXml.h"
#include "support/ExpectedAssertions.h"

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl::test {

// A sample of channel `c` at (x, y) of a test image: a smooth sky with a few exact integers and
// the extremes (zero, a saturated 65535, a negative value, NaN and the no-data pattern).
inline float testSample(std::uint64_t x, std::uint64_t y, std::uint64_t c, std::uint32_t seed = 1) {
    const std::uint64_t k = (x * 7919 + y * 104729 + c * 1299709 + seed * 15485863) % 1000;
    if (k == 0)
        return 0.0f;
    if (k == 1)
        return 65535.0f;
    if (k == 2)
        return -1.5f;
    if (k == 3)
        return std::numeric_limits<float>::quiet_NaN();
    if (k == 4)
        return noDataSample();
    return float(1000.0 + 200.0 * std::sin(double(x) * 0.05 + double(c)) * std::cos(double(y) * 0.03) +
                 double(k) * 0.125);
}

inline std::shared_ptr<PixelBuffer> testBuffer(std::uint64_t width, std::uint64_t height, std::uint64_t c,
                                               std::uint32_t seed = 1) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        *p = testSample(std::uint64_t(x), std::uint64_t(y), c, seed);
    });
    return buffer;
}

// One layer of `type` (1 gray, 2 RGB) covering a width × height canvas.
inline std::shared_ptr<MOImage> testImage(std::int64_t type, std::uint64_t width, std::uint64_t height,
                                          std::uint32_t seed = 1) {
    auto image = MOImage::init();
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    auto layer = std::make_shared<MOLayer>();
    image->appendLayer(layer);
    layer->setLayerType(type);
    layer->setName(QStringLiteral("Sky"));
    layer->setVisible(true);
    layer->setActive(true);
    layer->setFrame(Rect::make(0, 0, double(width), double(height)));
    for (std::uint64_t c = 0; c < std::uint64_t(MOLayer::numberOfChannelsForLayerType(type)); ++c)
        layer->appendChannel(MOChannel::initWithPixelBuffer(testBuffer(width, height, c, seed)));
    return image;
}

// The samples of a buffer as bit patterns, row by row (NaN compares by its bits).
inline std::vector<std::uint32_t> sampleBits(const PixelBuffer& buffer) {
    std::vector<std::uint32_t> bits;
    bits.reserve(buffer.count());
    buffer.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) {
        bits.push_back(std::bit_cast<std::uint32_t>(*p));
    });
    return bits;
}

inline void expectSameSamples(const PixelBuffer* expected, const PixelBuffer* actual) {
    ASSERT_EQ(expected == nullptr, actual == nullptr);
    if (!expected)
        return;
    ASSERT_EQ(actual->width(), expected->width());
    ASSERT_EQ(actual->height(), expected->height());
    EXPECT_TRUE(sampleBits(*expected) == sampleBits(*actual)) << "the samples differ";
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file of the block formats: the 16-byte signature of `magic` for the header, the header text,
// then the data.
inline QByteArray blockFile(const char* magic, const QByteArray& header, const QByteArray& data = {}) {
    QByteArray bytes(16, '\0');
    std::memcpy(bytes.data(), magic, 8);
    qToLittleEndian<std::uint32_t>(std::uint32_t(header.size()), bytes.data() + 8);
    return bytes + header + data;
}

// A written file of the block formats taken apart: its bytes, its header text (after the 16-byte
// signature, of the length the signature gives) and the header's root element, null when it does
// not parse; the data start right after the header.
struct WrittenBlockFile {
    QByteArray bytes;
    QByteArray header;
    std::shared_ptr<headerxml::XmlElement> root;

    explicit WrittenBlockFile(const QString& path) : bytes(readAll(path)) {
        if (bytes.size() < 16)
            return;
        header = bytes.mid(16, qsizetype(qFromLittleEndian<std::uint32_t>(bytes.constData() + 8)));
        if (auto document = headerxml::XmlDocument::parse(header))
            root = document->root();
    }
    std::uint64_t dataStart() const { return 16 + std::uint64_t(header.size()); }

    // The `index`-th child of the root named `name`, or null.
    std::shared_ptr<headerxml::XmlElement> child(const char* name, int index = 0) const {
        int seen = 0;
        for (const auto& element : root->childElements()) {
            if (element->name() == QLatin1String(name) && seen++ == index)
                return element;
        }
        return nullptr;
    }
    // Every element named `name` below the root, in document order.
    std::vector<std::shared_ptr<headerxml::XmlElement>> all(const char* name) const {
        std::vector<std::shared_ptr<headerxml::XmlElement>> out;
        if (root)
            collect(root, QString::fromLatin1(name), out);
        return out;
    }
    // Appends every element named `name` below `element` to `out`, in document order.
    static void collect(const std::shared_ptr<headerxml::XmlElement>& element, const QString& name,
                        std::vector<std::shared_ptr<headerxml::XmlElement>>& out) {
        for (const auto& child : element->childElements()) {
            if (child->name() == name)
                out.push_back(child);
            collect(child, name, out);
        }
    }
};

// The sample tests/data/xisf/make_fixtures.py writes at (x, y) of channel `c` (its
// fixture_sample()).
inline float fixtureSample(std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    if (x == 0 && y == 0)
        return 65535.0f;
    return float((x * 1000 + y * 37 + c * 300) % 65536);
}

// Calls `attempt` with 300 copies of `bytes`, each with three bytes overwritten at places and
// with values that a simple generator started at `seed` picks, so that every run is the same.
template <class Attempt>
void attemptFlippedCopies(const QByteArray& bytes, std::uint32_t seed, Attempt&& attempt) {
    std::uint32_t state = seed;
    for (int round = 0; round < 300; ++round) {
        QByteArray damaged = bytes;
        for (int flips = 0; flips < 3; ++flips) {
            state = state * 1664525u + 1013904223u;
            damaged[qsizetype(state % std::uint32_t(damaged.size()))] = char(state >> 24);
        }
        attempt(damaged);
    }
}

// `data` compressed by the program's block engine with a codec of `type` and `itemSize`; the
// blocks' compressed bytes joined, and their lengths as a "c,u:c,u" list.
struct CompressedData {
    QByteArray bytes;
    QString blockList;
};
inline CompressedData compressData(const QByteArray& data, std::int64_t type, std::uint8_t itemSize,
                                   std::uint64_t blockSize = CompressionEngine::defaultBlockSize) {
    CompressionEngine engine(Compressor::newCompressorWithType(type, itemSize));
    engine.setBlockSize(blockSize);
    const auto blocks = engine.compress(data);
    EXPECT_OK(blocks);
    CompressedData result;
    if (!blocks)
        return result;
    QStringList pairs;
    for (const auto& block : *blocks) {
        result.bytes += block->compressedData();
        pairs << QStringLiteral("%1,%2").arg(block->compressedData().size()).arg(block->uncompressedLength());
    }
    result.blockList = pairs.join(u':');
    return result;
}

// `data` shuffled as one piece by `itemSize`, then compressed in blocks of `blockSize` by a codec of
// `type` that does no shuffle of its own: a "+sh" XISF data block cut into sub-blocks.
inline CompressedData compressWholeShuffled(const QByteArray& data, std::int64_t type, std::uint8_t itemSize,
                                            std::uint64_t blockSize = CompressionEngine::defaultBlockSize) {
    const QByteArray shuffled = CompressionEngine::shuffle(
        reinterpret_cast<const std::uint8_t*>(data.constData()), std::uint64_t(data.size()), itemSize);
    return compressData(shuffled, type, 1, blockSize);
}

// The samples of a buffer as little-endian bytes, row after row.
inline QByteArray sampleBytes(const PixelBuffer& buffer) {
    const std::vector<std::uint32_t> bits = sampleBits(buffer);
    return QByteArray(reinterpret_cast<const char*>(bits.data()), qsizetype(bits.size() * 4));
}

// Lets writes of this process fail once a file would grow beyond `bytes`, as on a full disk;
// restores the previous limit when it goes.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

inline QUrl fileUrl(const QString& path) {
    return QUrl::fromLocalFile(path);
}

// The names of the entries of a folder, for checking that no temporary file was left behind.
inline QStringList folderEntries(const QString& path) {
    return QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace nl::test
