// Writes a set of synthetic raw frames (bias, darks, flats, optional dark flats, lights) and their
// truth files into a folder, for calibration and stacking benchmarks and for looking at.
//
//   nl_skyframes --out /tmp/sky [--width 6248] [--height 4176] [--lights 20] [--cfa RGGB] …
//
// A night under a bright nebula, as 8 dithered lights of 1600 × 1200 with 800 stars:
//
//   nl_skyframes --out /tmp/nebula --width 1600 --height 1200 --biases 0 --darks 0 --flats 0 \
//       --lights 8 --exposure 60 --dither 20 --stars 800 --flux-min 150 --flux-max 3000 \
//       --sky 25 --nebula 200

#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <QCommandLineParser>
#include <QCoreApplication>

using namespace nl::test::sky;

// Turns the command line into one set of synthetic frames on disk. It first declares the options,
// then checks the folder, colour-filter array, size, star and sky values, and returns 2 with a
// message on stderr at the first check that fails. A generator is then built from size, seed and
// pattern, and its scene is replaced only when a star, sky or nebula option was given. The frame
// counts, exposures and shifts go into the options for the writer, whose failure returns 1. The
// time printed at the end runs from after the checks until the frames are written.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nl_skyframes"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes synthetic raw sky frames and their truth as CSV."));
    parser.addHelpOption();
    // Registers the option and returns a copy, which later serves as the key for value() and
    // isSet(). The default text makes value() work for an option that was not given, while isSet()
    // stays false for it; the scene code below relies on that difference.
    const auto option = [&](const char* name, const char* help, const char* value) {
        QCommandLineOption o(QString::fromLatin1(name), QString::fromLatin1(help), QStringLiteral("value"),
                             QString::fromLatin1(value));
        parser.addOption(o);
        return o;
    };
    const auto out = option("out", "Folder to write into (made when missing).", "");
    const auto width = option("width", "Frame width in pixels.", "6248");
    const auto height = option("height", "Frame height in pixels.", "4176");
    const auto seed = option("seed", "Seed of the camera, sky and noise.", "1");
    const auto biases = option("biases", "Number of bias frames.", "5");
    const auto darks = option("darks", "Number of dark frames.", "5");
    const auto flats = option("flats", "Number of flat frames.", "5");
    const auto darkflats = option("darkflats", "Number of dark-flat frames.", "0");
    const auto lights = option("lights", "Number of light frames.", "20");
    const auto exposure = option("exposure", "Exposure of lights and darks, seconds.", "120");
    const auto flatExposure = option("flat-exposure", "Exposure of flats and dark flats, seconds.", "2");
    const auto dither = option("dither", "Largest shift of a light against the first, pixels.", "8");
    const auto rotation = option("rotation", "Largest rotation of a light against the first, degrees.", "0");
    const auto trail = option("trail", "Light (from 0) that gets a satellite trail; -1 for none.", "-1");
    const auto cfa = option("cfa", "Colour-filter array: none, RGGB, BGGR, GRBG or GBRG.", "none");
    const auto stars = option("stars", "Number of stars; 0 takes one per 10000 pixels.", "0");
    const auto fluxMin = option("flux-min", "Flux of the faintest star, ADU per second.", "20");
    const auto fluxMax = option("flux-max", "Flux of the brightest star, ADU per second.", "20000");
    const auto skyLevel = option("sky", "Sky level at the frame centre, ADU per second per pixel.", "3");
    const auto nebula = option(
        "nebula", "Peak of a nebula over most of the frame, ADU per second per pixel; 0 for none.", "0");
    // Built without a value name, so it is a plain switch and only isSet() is asked of it.
    const QCommandLineOption moffat(QStringLiteral("moffat"),
                                    QStringLiteral("Moffat stars instead of Gaussian."));
    parser.addOption(moffat);
    // Has to follow the last addOption, since process() ends the program itself on an option it
    // doesn't know, as it does after printing --help.
    parser.process(app);

    if (parser.value(out).isEmpty()) {
        std::fprintf(stderr, "nl_skyframes: --out is required\n");
        return 2;
    }
    // Upper case lets "rggb" and the default "none" match the names compared below.
    const QString cfaText = parser.value(cfa).toUpper();
    CFAPattern pattern = CFAPattern::None;
    for (CFAPattern p : {CFAPattern::RGGB, CFAPattern::BGGR, CFAPattern::GRBG, CFAPattern::GBRG}) {
        if (cfaName(p) == cfaText)
            pattern = p;
    }
    // None is also what the loop leaves when nothing matched, so the text itself has to tell a
    // wanted "none" from an unknown name.
    if (pattern == CFAPattern::None && cfaText != QLatin1String("NONE")) {
        std::fprintf(stderr, "nl_skyframes: unknown colour-filter array %s\n", qPrintable(parser.value(cfa)));
        return 2;
    }
    const std::int64_t w = parser.value(width).toLongLong(), h = parser.value(height).toLongLong();
    // Text that is no number reads as 0 and is refused here too. The upper bound keeps w * h at
    // 2^32 or less, well inside 64 bits.
    if (w < 16 || h < 16 || w > 65536 || h > 65536) {
        std::fprintf(stderr, "nl_skyframes: the size must be between 16 and 65536 pixels\n");
        return 2;
    }

    bool numbersRead = true;
    const auto number = [&](const QCommandLineOption& o) {
        bool ok = false;
        const double value = parser.value(o).toDouble(&ok);
        numbersRead = numbersRead && ok && std::isfinite(value) && value >= 0;
        return value;
    };
    bool countRead = false;
    const int starCount = parser.value(stars).toInt(&countRead);
    const double faintest = number(fluxMin), brightest = number(fluxMax), skyRate = number(skyLevel),
                 nebulaPeak = number(nebula);
    if (!numbersRead || !countRead || starCount < 0 || faintest <= 0 || brightest < faintest) {
        std::fprintf(stderr, "nl_skyframes: --stars, --flux-min, --flux-max, --sky and --nebula take numbers "
                             "of 0 or more, with 0 < flux-min <= flux-max\n");
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t skySeed = parser.value(seed).toULongLong();
    SkyGenerator generator =
        typicalGenerator(w, h, skySeed, pattern, parser.isSet(moffat) ? Profile::Moffat : Profile::Gaussian);
    // Defaults don't count as set, so without these options the generator's own scene stays. One
    // of them is enough to redraw the stars: --sky 25 alone also draws new ones, with fluxes from
    // 20 to 20000.
    if (parser.isSet(stars) || parser.isSet(fluxMin) || parser.isSet(fluxMax) || parser.isSet(skyLevel) ||
        parser.isSet(nebula)) {
        Scene scene = generator.scene();
        // 6248 × 4176 pixels give 26,091,648 / 10000, cut to 2609 stars.
        const int count = starCount > 0 ? starCount : int(double(w) * double(h) / 10000);
        scene.stars = Scene::randomStars(skySeed, count, w, h, faintest, brightest, 3.0, 12, 0);
        // Both gradients keep their proportion to the sky level, so twice the level gives twice
        // the gradient. The level must be overwritten last, or the ratio would be 1.
        scene.skyGradientX *= skyRate / scene.skyLevel;
        scene.skyGradientY *= skyRate / scene.skyLevel;
        scene.skyLevel = skyRate;
        if (nebulaPeak > 0) {
            // A glow about the frame centre (still two fifths of its peak in the corners of a 4:3
            // frame) crossed by light and dark lanes some 150 pixels wide.
            const double cx = (double(w) - 1) / 2, cy = (double(h) - 1) / 2;
            // The longer side sets the width of the glow: 760 pixels for a frame of 1600 × 1200.
            const double sigma = 0.475 * double(std::max(w, h));
            // Captures by value because the function is kept in the scene and called after this
            // block's locals are gone.
            scene.nebula = [=](double x, double y) {
                const double dx = x - cx, dy = y - cy;
                const double glow = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                // Runs from 0.2 to 1, so the nebula never exceeds its peak and the lanes never go
                // fully dark. At y = 0 it is 1 for x = 75 and 0.2 for x = 225.
                const double lanes = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * x / 300) *
                                               std::cos(2 * std::numbers::pi * y / 260);
                return nebulaPeak * glow * lanes;
            };
        }
        // Keeps the sensor and the seed and changes only the scene. The local scene is moved from
        // here, which is why the star count at the end is read from the generator.
        generator = SkyGenerator(generator.sensor(), std::move(scene), skySeed);
    }
    FrameSetOptions options;
    options.biasFrames = parser.value(biases).toInt();
    options.darkFrames = parser.value(darks).toInt();
    options.flatFrames = parser.value(flats).toInt();
    options.darkFlatFrames = parser.value(darkflats).toInt();
    options.lightFrames = parser.value(lights).toInt();
    // One value serves both, so the darks always match the lights in exposure; the next line does
    // the same for flats and dark flats.
    options.lightExposure = options.darkExposure = parser.value(exposure).toDouble();
    options.flatExposure = options.darkFlatExposure = parser.value(flatExposure).toDouble();
    options.dither = parser.value(dither).toDouble();
    options.maxRotation = parser.value(rotation).toDouble();
    options.trailFrame = parser.value(trail).toInt();
    const auto frames = writeFrameSet(parser.value(out), generator, options);
    if (!frames) {
        std::fprintf(stderr, "nl_skyframes: %s\n", qPrintable(frames.error().localizedDescription()));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu frames of %lld x %lld with %zu stars written to %s in %.2f s\n", frames->size(),
                static_cast<long long>(w), static_cast<long long>(h), generator.scene().stars.size(),
                qPrintable(parser.value(out)), seconds);
    return 0;
}
