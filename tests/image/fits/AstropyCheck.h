#pragma once

// Opens a FITS file in astropy (an independent FITS implementation) and returns the samples of
// its first image HDU as doubles in file order, NaN for undefined samples. Nothing when python3
// or astropy is not installed, so that callers can skip.

#include "support/PythonPeer.h"

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl::test {

struct AstropyImage {
    QString dtype;
    std::vector<long> shape; // astropy order: planes, rows, columns
    std::vector<double> samples;
};

// Values written by numpy's tobytes() in little-endian order; a trailing partial value is dropped.
template <typename T>
std::vector<T> littleEndianValues(const QByteArray& bytes) {
    static_assert(std::endian::native == std::endian::little, "the peers' bytes are little-endian");
    std::vector<T> values(std::size_t(bytes.size()) / sizeof(T));
    if (!values.empty())
        std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(T));
    return values;
}

inline std::optional<AstropyImage> readWithAstropy(const QString& path, QString* failure = nullptr) {
    // Two text lines (type, shape), then the samples as little-endian doubles: printing millions of
    // samples one per line costs far more than reading the file.
    static const char* script = R"(
import sys
try:
    from astropy.io import fits
    import numpy as np
except ImportError:
    sys.exit(77)
with fits.open(sys.argv[1]) as hdus:
    hdus.verify('exception')
    data = hdus[0].data
    sys.stdout.write('%s\n%s\n' % (data.dtype, ' '.join(str(n) for n in data.shape)))
    sys.stdout.flush()
    sys.stdout.buffer.write(np.ascontiguousarray(data, dtype='<f8').tobytes())
)";
    const auto python = pythonWithModules({QStringLiteral("astropy"), QStringLiteral("numpy")});
    if (!python)
        return std::nullopt;
    const PythonRun run = runPython(*python, QString::fromLatin1(script), {path});
    if (!run.started || run.exitCode == 77)
        return std::nullopt;
    if (run.exitCode != 0) {
        if (failure)
            *failure = QString::fromLocal8Bit(run.errorOutput);
        return AstropyImage{}; // opened but refused: an empty result fails the caller's checks
    }
    AstropyImage image;
    const qsizetype typeEnd = run.output.indexOf('\n');
    const qsizetype shapeEnd = typeEnd < 0 ? -1 : run.output.indexOf('\n', typeEnd + 1);
    if (shapeEnd < 0)
        return image;
    image.dtype = QString::fromLatin1(run.output.left(typeEnd)).trimmed();
    for (const QByteArray& n : run.output.mid(typeEnd + 1, shapeEnd - typeEnd - 1).split(' '))
        if (!n.isEmpty())
            image.shape.push_back(n.toLong());
    image.samples = littleEndianValues<double>(run.output.mid(shapeEnd + 1));
    return image;
}

// Runs a script under python3 with astropy and numpy; nothing when they are not installed, the
// script's standard output otherwise (empty when it failed, with its error output in `failure`).
inline std::optional<QByteArray> runAstropy(const char* script, const QStringList& args,
                                            QString* failure = nullptr) {
    const auto python = pythonWithModules({QStringLiteral("astropy"), QStringLiteral("numpy")});
    if (!python)
        return std::nullopt;
    const PythonRun run = runPython(*python, QString::fromLatin1(script), args);
    if (!run.started)
        return std::nullopt;
    if (run.exitCode != 0) {
        if (failure)
            *failure = QString::fromLocal8Bit(run.errorOutput);
        return QByteArray();
    }
    return run.output;
}

// The stored values of the first image HDU as astropy reads them unscaled, with the header's
// BZERO and BSCALE, so that callers can compute each sample's physical value in double precision.
struct AstropyStoredImage {
    double bzero = 0;
    double bscale = 1;
    std::vector<long long> stored;
};

inline std::optional<AstropyStoredImage> readStoredWithAstropy(const QString& path,
                                                               QString* failure = nullptr) {
    static const char* script = R"(
import sys
from astropy.io import fits
import numpy as np
with fits.open(sys.argv[1], do_not_scale_image_data=True) as hdus:
    hdus.verify('exception')
    header = hdus[0].header
    sys.stdout.write('%r\n%r\n' % (float(header.get('BZERO', 0.0)), float(header.get('BSCALE', 1.0))))
    sys.stdout.flush()
    sys.stdout.buffer.write(np.ascontiguousarray(hdus[0].data, dtype='<i8').tobytes())
)";
    const auto output = runAstropy(script, {path}, failure);
    if (!output)
        return std::nullopt;
    AstropyStoredImage image;
    const qsizetype zeroEnd = output->indexOf('\n');
    const qsizetype scaleEnd = zeroEnd < 0 ? -1 : output->indexOf('\n', zeroEnd + 1);
    if (scaleEnd < 0)
        return image;
    image.bzero = output->left(zeroEnd).toDouble();
    image.bscale = output->mid(zeroEnd + 1, scaleEnd - zeroEnd - 1).toDouble();
    image.stored = littleEndianValues<long long>(output->mid(scaleEnd + 1));
    return image;
}

} // namespace nl::test
