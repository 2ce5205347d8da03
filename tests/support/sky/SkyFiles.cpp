#include "support/sky/SkyFiles.h"

#include "support/sky/SkyRandom.h"

#include <cmath>
#include <fitsio.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::test::sky {

namespace {

Error writeError(const QString& path, const QString& what) {
    return Error::cocoa(Error::fileWriteUnknown, QStringLiteral("Could not write %1: %2").arg(path, what));
}

Error fitsError(const QString& path, int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return writeError(path, QString::fromLatin1(text));
}

QString imageType(FrameKind kind) {
    switch (kind) {
    case FrameKind::Bias:
        return QStringLiteral("Bias Frame");
    case FrameKind::Dark:
    case FrameKind::DarkFlat:
        return QStringLiteral("Dark Frame");
    case FrameKind::Flat:
        return QStringLiteral("Flat Field");
    case FrameKind::Light:
        return QStringLiteral("Light Frame");
    }
    return {};
}

void writeString(fitsfile* file, const char* key, const QString& value, const char* comment, int& status) {
    QByteArray bytes = value.toLatin1();
    fits_update_key(file, TSTRING, key, bytes.data(), comment, &status);
}

void writeNumber(fitsfile* file, const char* key, double value, const char* comment, int& status) {
    fits_update_key(file, TDOUBLE, key, &value, comment, &status);
}

void writeInteger(fitsfile* file, const char* key, long value, const char* comment, int& status) {
    fits_update_key(file, TLONG, key, &value, comment, &status);
}

// Creates the file (replacing an old one), its image HDU and its keywords, then hands the open
// file to `pixels`.
template <typename Pixels>
Expected<void> writeImage(const QString& path, int bitpix, std::int64_t width, std::int64_t height,
                          const FrameSpec& spec, CFAPattern cfa, const QStringList& cards, Pixels&& pixels) {
    QFile::remove(path);
    QByteArray name = QFile::encodeName(path);
    fitsfile* file = nullptr;
    int status = 0;
    if (fits_create_diskfile(&file, name.data(), &status))
        return std::unexpected(fitsError(path, status));
    long axes[2] = {long(width), long(height)};
    fits_create_img(file, bitpix, 2, axes, &status);
    // CFITSIO's two COMMENT cards citing the standard: a camera writes none, and a reader may
    // take comments for the frame's notes.
    for (int removed = 0; status == 0 && removed < 2; ++removed)
        if (fits_delete_key(file, "COMMENT", &status) == KEY_NO_EXIST) {
            status = 0;
            break;
        }
    writeString(file, "IMAGETYP", imageType(spec.kind), "type of frame", status);
    const double exposure = spec.kind == FrameKind::Bias ? 0.0 : spec.exposure;
    writeNumber(file, "EXPTIME", exposure, "exposure time [s]", status);
    writeNumber(file, "EXPOSURE", exposure, "exposure time [s]", status);
    writeString(file, "ROWORDER", QStringLiteral("TOP-DOWN"), "order of the rows", status);
    if (cfa != CFAPattern::None) {
        writeString(file, "BAYERPAT", cfaName(cfa), "colour-filter array", status);
        writeInteger(file, "XBAYROFF", 0, "X offset of the colour-filter array", status);
        writeInteger(file, "YBAYROFF", 0, "Y offset of the colour-filter array", status);
    }
    for (const QString& card : cards) {
        // A card of a keyword written above replaces it; comments and continued texts are added.
        QByteArray key = card.left(8).trimmed().toLatin1();
        QByteArray text = card.toLatin1();
        if (key == "COMMENT" || key == "HISTORY" || key == "CONTINUE")
            fits_write_record(file, text.data(), &status);
        else
            fits_update_card(file, key.data(), text.data(), &status);
    }
    pixels(file, status);
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status == 0)
        status = closeStatus;
    if (status != 0) {
        QFile::remove(path);
        return std::unexpected(fitsError(path, status));
    }
    return {};
}

QString number(double v) {
    return QString::number(v, 'g', 17);
}

Expected<void> writeText(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::unexpected(writeError(path, file.errorString()));
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush())
        return std::unexpected(writeError(path, file.errorString()));
    return {};
}

} // namespace

Expected<void> writeFITS(const Frame& frame, const QString& path, const QStringList& cards) {
    // USHORT_IMG is BITPIX 16 with BZERO 32768: CFITSIO stores count − 32768.
    return writeImage(path, USHORT_IMG, frame.width, frame.height, frame.spec, frame.cfa, cards,
                      [&](fitsfile* file, int& status) {
                          auto* data = const_cast<std::uint16_t*>(frame.counts.data());
                          fits_write_img(file, TUSHORT, 1, LONGLONG(frame.counts.size()), data, &status);
                      });
}

Expected<void> writeFITS(const std::vector<float>& values, std::int64_t width, std::int64_t height,
                         const FrameSpec& spec, CFAPattern cfa, const QString& path,
                         const QStringList& cards) {
    if (values.size() != std::size_t(width * height))
        return std::unexpected(writeError(path, QStringLiteral("the values do not fill the frame")));
    return writeImage(path, FLOAT_IMG, width, height, spec, cfa, cards, [&](fitsfile* file, int& status) {
        auto* data = const_cast<float*>(values.data());
        fits_write_img(file, TFLOAT, 1, LONGLONG(values.size()), data, &status);
    });
}

Expected<void> writeTruth(const QString& folder, const SkyGenerator& generator,
                          const std::vector<WrittenFrame>& frames) {
    const QDir dir(folder);
    const Sensor& sensor = generator.sensor();
    const Scene& scene = generator.scene();

    QString text = QStringLiteral(
        "frame,file,kind,index,exposure,transparency,shift_x,shift_y,rotation,scale,flip_x,flip_y,"
        "xc,xa,xb,yc,ya,yb,trail_x0,trail_y0,trail_x1,trail_y1,trail_sigma,trail_rate\n");
    QString starText = QStringLiteral("frame,star,x,y,flux,fwhm,ref_x,ref_y\n");
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const FrameSpec& s = frames[k].spec;
        const FrameTransform& t = s.transform;
        const Affine a = t.affine(sensor.width, sensor.height);
        const double exposure = s.kind == FrameKind::Bias ? 0.0 : s.exposure;
        QStringList row{QString::number(k),
                        frames[k].file,
                        frameKindName(s.kind),
                        QString::number(s.index),
                        number(exposure),
                        number(s.transparency),
                        number(t.shiftX),
                        number(t.shiftY),
                        number(t.rotation),
                        number(t.scale),
                        QString::number(int(t.flipX)),
                        QString::number(int(t.flipY)),
                        number(a.xc),
                        number(a.xa),
                        number(a.xb),
                        number(a.yc),
                        number(a.ya),
                        number(a.yb)};
        if (s.trail && s.kind == FrameKind::Light) {
            const Trail& tr = *s.trail;
            for (double v : {tr.x0, tr.y0, tr.x1, tr.y1, tr.sigma, tr.rate})
                row << number(v);
        } else {
            for (int i = 0; i < 6; ++i)
                row << QString();
        }
        text += row.join(QLatin1Char(',')) + QLatin1Char('\n');
        for (const StarTruth& star : generator.stars(s)) {
            starText += QStringList{QString::number(k), QString::number(star.id), number(star.x),
                                    number(star.y),     number(star.flux),        number(star.fwhm),
                                    number(star.refX),  number(star.refY)}
                            .join(QLatin1Char(',')) +
                        QLatin1Char('\n');
        }
    }
    if (auto r = writeText(dir.filePath(QStringLiteral("frames.csv")), text); !r)
        return r;
    if (auto r = writeText(dir.filePath(QStringLiteral("stars.csv")), starText); !r)
        return r;

    QString defectText = QStringLiteral("x,y,kind,value\n");
    for (const Defect& d : generator.defects()) {
        defectText += QStringLiteral("%1,%2,%3,%4\n")
                          .arg(d.x)
                          .arg(d.y)
                          .arg(d.hot ? QStringLiteral("hot") : QStringLiteral("cold"), number(d.value));
    }
    if (auto r = writeText(dir.filePath(QStringLiteral("defects.csv")), defectText); !r)
        return r;

    const QList<std::pair<const char*, QString>> keys = {
        {"seed", QString::number(generator.seed())},
        {"width", QString::number(sensor.width)},
        {"height", QString::number(sensor.height)},
        {"gain", number(sensor.gain)},
        {"bias_level", number(sensor.biasLevel)},
        {"bias_column_sigma", number(sensor.biasColumnSigma)},
        {"read_noise", number(sensor.readNoise)},
        {"dark_current", number(sensor.darkCurrent)},
        {"hot_pixels", QString::number(sensor.hotPixels)},
        {"cold_pixels", QString::number(sensor.coldPixels)},
        {"cold_response", number(sensor.coldResponse)},
        {"prnu", number(sensor.prnu)},
        {"vignetting", number(sensor.vignetting)},
        {"cfa", cfaName(sensor.cfa)},
        {"maximum", number(sensor.maximum)},
        {"profile", scene.profile == Profile::Moffat ? QStringLiteral("moffat") : QStringLiteral("gaussian")},
        {"moffat_beta", number(scene.moffatBeta)},
        {"sky_level", number(scene.skyLevel)},
        {"sky_gradient_x", number(scene.skyGradientX)},
        {"sky_gradient_y", number(scene.skyGradientY)},
        {"flat_level", number(scene.flatLevel)},
        {"mean_response", number(generator.meanResponse())},
    };
    QString sensorText = QStringLiteral("key,value\n");
    for (const auto& [key, value] : keys)
        sensorText += QString::fromLatin1(key) + QLatin1Char(',') + value + QLatin1Char('\n');
    return writeText(dir.filePath(QStringLiteral("sensor.csv")), sensorText);
}

Expected<std::vector<WrittenFrame>> writeFrameSet(const QString& folder, const SkyGenerator& generator,
                                                  const FrameSetOptions& options) {
    if (!QDir().mkpath(folder))
        return std::unexpected(writeError(folder, QStringLiteral("the folder cannot be made")));
    const QDir dir(folder);
    const Sensor& sensor = generator.sensor();

    std::vector<WrittenFrame> frames;
    const auto add = [&](FrameKind kind, int count, double exposure) {
        for (int i = 0; i < count; ++i) {
            FrameSpec spec;
            spec.kind = kind;
            spec.exposure = exposure;
            spec.index = std::uint64_t(i);
            if (kind == FrameKind::Light && i > 0) {
                Random random(mixSeed({generator.seed(), 0x646974, std::uint64_t(i)}));
                spec.transform.shiftX = random.uniform(-options.dither, options.dither);
                spec.transform.shiftY = random.uniform(-options.dither, options.dither);
                spec.transform.rotation = random.uniform(-options.maxRotation, options.maxRotation);
            }
            if (kind == FrameKind::Light && i == options.trailFrame) {
                const double w = double(sensor.width), h = double(sensor.height);
                spec.trail = Trail{-0.05 * w, 0.2 * h, 1.05 * w, 0.7 * h, 1.2, 200.0};
            }
            const QString name =
                QStringLiteral("%1_%2.fits").arg(frameKindName(kind)).arg(i + 1, 4, 10, QLatin1Char('0'));
            frames.push_back({name, spec});
        }
    };
    add(FrameKind::Bias, options.biasFrames, 0);
    add(FrameKind::Dark, options.darkFrames, options.darkExposure);
    add(FrameKind::Flat, options.flatFrames, options.flatExposure);
    add(FrameKind::DarkFlat, options.darkFlatFrames, options.darkFlatExposure);
    add(FrameKind::Light, options.lightFrames, options.lightExposure);

    QDateTime next = options.start.toUTC();
    for (const WrittenFrame& f : frames) {
        const Frame frame = generator.generate(f.spec, options.threads);
        QStringList cards;
        if (next.isValid()) {
            cards << QStringLiteral("DATE-OBS= '%1' / start of the exposure (UTC)")
                         .arg(next.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
            next = next.addMSecs(qint64(std::ceil(f.spec.exposure * 1000)) + 1000);
        }
        if (auto r = writeFITS(frame, dir.filePath(f.file), cards); !r)
            return std::unexpected(r.error());
    }
    if (auto r = writeTruth(folder, generator, frames); !r)
        return std::unexpected(r.error());
    return frames;
}

SkyGenerator typicalGenerator(std::int64_t width, std::int64_t height, std::uint64_t seed, CFAPattern cfa,
                              Profile profile) {
    const double pixels = double(width) * double(height);
    Sensor sensor;
    sensor.width = width;
    sensor.height = height;
    sensor.gain = 1.0;
    sensor.biasLevel = 1000;
    sensor.biasColumnSigma = 3;
    sensor.readNoise = 6;
    sensor.darkCurrent = 0.02;
    sensor.hotPixels = int(pixels / 20000);
    sensor.hotRateMin = 5;
    sensor.hotRateMax = 100;
    sensor.coldPixels = int(pixels / 100000);
    sensor.coldResponse = 0.3;
    sensor.prnu = 0.01;
    sensor.vignetting = 0.25;
    sensor.cfa = cfa;

    Scene scene;
    scene.profile = profile;
    scene.skyLevel = 3;
    scene.skyGradientX = 0.5 * scene.skyLevel / double(width);
    scene.skyGradientY = 0.2 * scene.skyLevel / double(height);
    scene.skyColour = {0.8, 1.0, 0.7};
    scene.flatLevel = 10000;
    scene.flatColour = {0.6, 1.0, 0.8};
    scene.stars = Scene::randomStars(seed, int(pixels / 10000), width, height, 20, 20000, 3.0, 12, 0);
    return SkyGenerator(std::move(sensor), std::move(scene), seed);
}

} // namespace nl::test::sky
