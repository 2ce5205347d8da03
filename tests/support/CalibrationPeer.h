#pragma once

// Calibration against ccdproc on small noisy frames of the synthetic camera: one frame of each
// kind, and the peer's four calibrations of the light (tests/compute/peers/calibration_peer.py):
// with the bias; the bias and the dark; the bias, the dark and the flat; all four masters.

#include "support/PythonPeer.h"
#include "support/TestPaths.h"
#include "support/sky/SkyGenerator.h"

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nl::test {

struct CalibrationFrames {
    std::uint64_t width = 0, height = 0;
    double lightExposure = 90, darkExposure = 180, flatExposure = 3, darkflatExposure = 6;
    // The counts of the light, the bias, the dark, the flat and the dark flat, in that order.
    std::vector<float> frames[5];

    const std::vector<float>& light() const { return frames[0]; }
    const std::vector<float>& bias() const { return frames[1]; }
    const std::vector<float>& dark() const { return frames[2]; }
    const std::vector<float>& flat() const { return frames[3]; }
    const std::vector<float>& darkflat() const { return frames[4]; }
};

// One noisy frame of each kind of a width x height camera with column bias, dark current, hot
// pixels, a response pattern and vignetting, under a few stars; `sceneSeed` seeds the camera and
// `frameSeed` the frames' noise.
inline CalibrationFrames noisyCalibrationFrames(int width, int height, std::uint64_t sceneSeed,
                                                std::uint64_t frameSeed) {
    using namespace sky;
    Sensor sensor;
    sensor.width = width;
    sensor.height = height;
    sensor.biasColumnSigma = 3;
    sensor.darkCurrent = 0.3;
    sensor.hotPixels = 5;
    sensor.prnu = 0.01;
    sensor.vignetting = 0.2;
    Scene scene;
    scene.stars = Scene::randomStars(3, 8, sensor.width, sensor.height, 500, 5000, 3);
    const SkyGenerator generator(sensor, scene, sceneSeed);
    CalibrationFrames made;
    made.width = std::uint64_t(width);
    made.height = std::uint64_t(height);
    auto counts = [&](FrameKind kind, double exposure) {
        const Frame f = generator.generate(frameSpec(kind, exposure, frameSeed));
        return std::vector<float>(f.counts.begin(), f.counts.end());
    };
    made.frames[0] = counts(FrameKind::Light, made.lightExposure);
    made.frames[1] = counts(FrameKind::Bias, 0);
    made.frames[2] = counts(FrameKind::Dark, made.darkExposure);
    made.frames[3] = counts(FrameKind::Flat, made.flatExposure);
    made.frames[4] = counts(FrameKind::DarkFlat, made.darkflatExposure);
    return made;
}

// The peer run: its output is the four calibrations of the light as planes of doubles, one after
// the other; the flat of the third is scaled to `levelBiasFlat`, that of the fourth to `levelAll`.
inline PythonRun ccdprocCalibrations(const QString& python, const CalibrationFrames& frames,
                                     float levelBiasFlat, float levelAll) {
    const std::uint64_t n = frames.width * frames.height;
    QByteArray input;
    for (const auto& plane : frames.frames)
        input.append(reinterpret_cast<const char*>(plane.data()), qsizetype(n * sizeof(float)));
    return runPython(python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/compute/peers/calibration_peer.py"),
                     {QString::number(frames.width), QString::number(frames.height),
                      QString::number(frames.lightExposure), QString::number(frames.darkExposure),
                      QString::number(frames.flatExposure), QString::number(frames.darkflatExposure),
                      QString::number(double(levelBiasFlat), 'g', 17),
                      QString::number(double(levelAll), 'g', 17)},
                     input);
}

} // namespace nl::test
