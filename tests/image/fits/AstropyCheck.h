#pragma once

// Opens a FITS file in astropy (an independent FITS implementation) and returns the samples of
// its first image HDU as doubles in file order, NaN for undefined samples. Nothing when python3
// or astropy is not installed, so that callers can skip.

#include "support/PythonPeer.h"

#include <limits>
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

inline std::optional<AstropyImage> readWithAstropy(const QString& path, QString* failure = nullptr) {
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
    print(data.dtype)
    print(' '.join(str(n) for n in data.shape))
    for v in np.asarray(data, dtype=np.float64).ravel():
        print(repr(float(v)))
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
    const QStringList lines = QString::fromLatin1(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    AstropyImage image;
    if (lines.size() < 2)
        return image;
    image.dtype = lines[0].trimmed();
    for (const QString& n : lines[1].split(QLatin1Char(' '), Qt::SkipEmptyParts))
        image.shape.push_back(n.toLong());
    for (qsizetype i = 2; i < lines.size(); ++i)
        image.samples.push_back(lines[i].trimmed() == QLatin1String("nan")
                                    ? std::numeric_limits<double>::quiet_NaN()
                                    : lines[i].toDouble());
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
with fits.open(sys.argv[1], do_not_scale_image_data=True) as hdus:
    hdus.verify('exception')
    header = hdus[0].header
    print(repr(float(header.get('BZERO', 0.0))))
    print(repr(float(header.get('BSCALE', 1.0))))
    print(' '.join(str(int(v)) for v in hdus[0].data.ravel()))
)";
    const auto output = runAstropy(script, {path}, failure);
    if (!output)
        return std::nullopt;
    AstropyStoredImage image;
    const QList<QByteArray> lines = output->split('\n');
    if (lines.size() < 3)
        return image;
    image.bzero = lines[0].toDouble();
    image.bscale = lines[1].toDouble();
    for (const QByteArray& value : lines[2].split(' '))
        if (!value.isEmpty())
            image.stored.push_back(value.toLongLong());
    return image;
}

} // namespace nl::test
