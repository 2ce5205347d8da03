#pragma once

// Makes FITS fixtures for the tests with the FITS library itself, so that what the program reads
// is what an independent writer produced.

#include <fitsio.h>
#include <limits>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace nl::test {

class FITSTestFile {
public:
    // Creates the file (replacing an existing one) at exactly this path.
    explicit FITSTestFile(const QString& path) {
        QFile::remove(path);
        const QByteArray native = QFile::encodeName(path);
        ffdkinit(&m_file, native.constData(), &m_status);
        EXPECT_EQ(m_status, 0) << "cannot create " << native.constData();
    }
    ~FITSTestFile() { close(); }
    FITSTestFile(const FITSTestFile&) = delete;
    FITSTestFile& operator=(const FITSTestFile&) = delete;

    // A primary HDU without data, so that the image goes into an extension.
    FITSTestFile& emptyPrimary() {
        ffcrim(m_file, 8, 0, nullptr, &m_status);
        return *this;
    }
    // Tile-compresses the images created after this call (RICE_1, GZIP_1, …).
    FITSTestFile& compression(int type) {
        fits_set_compression_type(m_file, type, &m_status);
        return *this;
    }
    // The tile size of the compressed images created after this call.
    FITSTestFile& tiles(std::vector<long> sizes) {
        fits_set_tile_dim(m_file, int(sizes.size()), sizes.data(), &m_status);
        return *this;
    }
    // An image HDU (primary when it is the first) with the given axes.
    FITSTestFile& image(int bitpix, std::vector<long> axes) {
        ffcrim(m_file, bitpix, int(axes.size()), axes.data(), &m_status);
        return *this;
    }
    // A binary table extension, which the reader must pass over.
    FITSTestFile& table() {
        char name[] = "X";
        char format[] = "1E";
        char* names[] = {name};
        char* formats[] = {format};
        ffcrtb(m_file, BINARY_TBL, 2, 1, names, formats, nullptr, nullptr, &m_status);
        return *this;
    }
    template <typename T>
    FITSTestFile& pixels(int datatype, const std::vector<T>& values) {
        long first[3] = {1, 1, 1};
        ffppx(m_file, datatype, first, LONGLONG(values.size()), const_cast<T*>(values.data()), &m_status);
        return *this;
    }
    // Writes pixels with a null value: samples equal to it become the header's BLANK/NaN.
    template <typename T>
    FITSTestFile& pixelsWithNull(int datatype, const std::vector<T>& values, T null) {
        long first[3] = {1, 1, 1};
        ffppxn(m_file, datatype, first, LONGLONG(values.size()), const_cast<T*>(values.data()), &null,
               &m_status);
        return *this;
    }
    FITSTestFile& string(const char* name, const char* value, const char* comment = nullptr) {
        ffukys(m_file, name, value, comment, &m_status);
        return *this;
    }
    FITSTestFile& longString(const char* name, const char* value, const char* comment = nullptr) {
        ffpkls(m_file, name, value, comment, &m_status);
        return *this;
    }
    FITSTestFile& number(const char* name, double value, const char* comment = nullptr) {
        ffukyd(m_file, name, value, -15, comment, &m_status);
        return *this;
    }
    FITSTestFile& integer(const char* name, long long value, const char* comment = nullptr) {
        ffukyj(m_file, name, value, comment, &m_status);
        return *this;
    }
    FITSTestFile& logical(const char* name, bool value, const char* comment = nullptr) {
        ffukyl(m_file, name, value ? 1 : 0, comment, &m_status);
        return *this;
    }
    FITSTestFile& comment(const char* text) {
        ffpcom(m_file, text, &m_status);
        return *this;
    }
    // A raw 80-column card.
    FITSTestFile& card(const QByteArray& card) {
        ffprec(m_file, card.constData(), &m_status);
        return *this;
    }
    // Tells the library how to scale (BSCALE/BZERO) the values handed to `pixels`.
    FITSTestFile& scaling(double scale, double zero) {
        ffpscl(m_file, scale, zero, &m_status);
        return *this;
    }

    int status() const { return m_status; }
    void close() {
        if (m_file) {
            ffclos(m_file, &m_status);
            m_file = nullptr;
            EXPECT_EQ(m_status, 0) << "the FITS fixture was not written whole";
        }
    }

private:
    fitsfile* m_file = nullptr;
    int m_status = 0;
};

// The first HDU of a file as the FITS library reads it: its BITPIX, axes and samples as floats
// with BSCALE and BZERO applied and undefined samples as NaN.
struct FITSTestImage {
    int status = 0;
    int bitpix = 0;
    std::vector<long> axes;
    std::vector<float> samples;
};

inline FITSTestImage readFITSTestImage(const QString& path) {
    FITSTestImage image;
    fitsfile* file = nullptr;
    const QByteArray native = QFile::encodeName(path);
    if (ffdkopn(&file, native.constData(), READONLY, &image.status) != 0)
        return image;
    int naxis = 0;
    long axes[3] = {1, 1, 1};
    ffgipr(file, 3, &image.bitpix, &naxis, axes, &image.status);
    image.axes.assign(axes, axes + naxis);
    long long count = 1;
    for (long axis : image.axes)
        count *= axis;
    image.samples.resize(std::size_t(count));
    long first[3] = {1, 1, 1};
    float null = std::numeric_limits<float>::quiet_NaN();
    int anyNull = 0;
    ffgpxv(file, TFLOAT, first, LONGLONG(count), &null, image.samples.data(), &anyNull, &image.status);
    int closeStatus = 0;
    ffclos(file, &closeStatus);
    return image;
}

} // namespace nl::test
