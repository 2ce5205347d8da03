// Our statistics, background and medians against independent implementations in Python: numpy
// for extremes, means and medians, sep (the SExtractor background) for the global background of
// a synthetic sky with stars, scipy.ndimage for the median filters. Each test skips when its
// modules are not installed.

#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCBackgroundTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "support/PythonPeer.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <cmath>
#include <random>

#include <QStringList>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;

// QByteArray's constructor copies the values, so the result stays valid after the vector goes. The
// bytes are in host order, and the scripts read them as little-endian '<f4'.
QByteArray bytesOf(const std::vector<float>& values) {
    return QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(float)));
}

// Cuts the text a script prints into rows of space-separated fields. The newline that print leaves
// at the end gives an empty last piece, which is dropped, so the row count equals the number of
// printed lines.
std::vector<QList<QByteArray>> lines(const QByteArray& output) {
    std::vector<QList<QByteArray>> rows;
    for (const QByteArray& line : output.split('\n'))
        if (!line.trimmed().isEmpty())
            rows.push_back(line.trimmed().split(' '));
    return rows;
}

TEST(StatisticsPeerTest, ExtremesMeansAndHistogramMediansAgreeWithNumpy) {
    // GTEST_SKIP returns from the test, so nothing below runs without an interpreter to
    // dereference.
    const auto python = test::pythonWithModules({QStringLiteral("numpy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy is not installed";
    const QString script = QStringLiteral(R"(
import sys, numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
a = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').reshape(h, w, 4)
for c in range(4):
    x = a[:, :, c]
    x = x[np.abs(x) <= 2.0 ** 97].astype(np.float64)
    print(repr(float(x.min())), repr(float(x.max())), repr(float(x.mean())), repr(float(np.median(x))), x.size)
)");
    // A fixed seed repeats the same texels on each run, so a failure can be reproduced.
    std::mt19937 random(21);
    // Heights a multiple of 32: every group counts the same, so the fold's mean is the mean.
    const std::uint64_t w = 311, h = 96;
    std::vector<float> texels(w * h * 4);
    std::lognormal_distribution<float> sky(5, 0.6f);
    std::uniform_int_distribution<int> counts(1, 4095);
    // The lanes differ on purpose for the checks below: 0 has fractional values around e^5 ≈ 148,
    // 1 has whole numbers, 2 has small negative values and 3 is constant.
    for (std::size_t i = 0; i < w * h; ++i) {
        texels[i * 4 + 0] = sky(random);
        texels[i * 4 + 1] = float(counts(random));
        texels[i * 4 + 2] = -sky(random) * 1e-3f;
        texels[i * 4 + 3] = 1;
    }
    // The histogram's bin 0 is left out of the median's total: a lone minimum there, as in a sky
    // frame, and not a crowded one.
    texels[1] = 0;
    const auto run =
        test::runPython(*python, script, {QString::number(w), QString::number(h)}, bytesOf(texels));
    ASSERT_TRUE(run.started);
    // A script that fails shows its Python traceback here instead of a puzzling parse error
    // further down.
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    const auto rows = lines(run.output);
    // The loops below index rows[0] to rows[3], so a short output has to end the test here.
    ASSERT_EQ(rows.size(), 4u);

    auto context = NLCContext::sharedContext();
    auto provider = test::colourProvider(texels, w, h);
    auto stats = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    stats->setProvider(provider);
    const float4 min = stats->min(), max = stats->max(), mean = stats->mean(), count = stats->count();
    const device::int4 isint = stats->isint();
    for (int c = 0; c < 4; ++c) {
        // An extreme is one of the 32-bit input samples, so going through the printed double loses
        // nothing and the match can be exact. The mean is a rounded sum and gets a relative
        // tolerance instead.
        EXPECT_EQ(min[c], float(rows[std::size_t(c)][0].toDouble())) << c;
        EXPECT_EQ(max[c], float(rows[std::size_t(c)][1].toDouble())) << c;
        const double expected = rows[std::size_t(c)][2].toDouble();
        EXPECT_NEAR(mean[c], expected, 2e-6 * std::fabs(expected) + 1e-12) << c;
        // The count is 311 × 96 = 29856, far below 2^24, so a float holds it exactly.
        EXPECT_EQ(count[c], float(rows[std::size_t(c)][4].toDouble())) << c;
    }
    // isint reports -1 for a lane whose samples are all whole numbers and 0 otherwise. The same -1
    // is what tells the histogram below that its channel holds integers.
    EXPECT_EQ(isint[1], -1);
    EXPECT_EQ(isint[0], 0);

    // One histogram per channel with the range of that channel alone.
    for (int c = 0; c < 3; ++c) {
        // The three colour lanes get the same range, which fits only channel c, so only lane c of
        // the result is read.
        const float4 lo = float4{min[c], min[c], min[c], 0}, hi = float4{max[c], max[c], max[c], 0};
        auto histogram =
            NLCStatisticsHistogramMedianTextureConsumer::initWithContext(context, lo, hi, isint[c] == -1);
        histogram->setProvider(provider);
        // A histogram can place the median no finer than one bin, so the bin width is the
        // tolerance. With an even count numpy also averages the two middle samples.
        const float bin = (histogram->max() - histogram->min()) / float(histogram->bins());
        EXPECT_NEAR(histogram->hmedian()[c], rows[std::size_t(c)][3].toDouble(), bin) << c;
    }
}

TEST(StatisticsPeerTest, GlobalBackgroundOfASyntheticSkyAgreesWithSep) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    const std::int64_t w = 768, h = 512;
    const auto generator = test::sky::typicalGenerator(w, h, 17);
    const auto frame = generator.generate(test::sky::frameSpec(test::sky::FrameKind::Light, 120));
    std::vector<float> plane(frame.counts.begin(), frame.counts.end());
    // np.frombuffer over bytes gives a read-only array; copy() makes a writable one for sep.
    const QString script = QStringLiteral(R"(
import sys, numpy as np, sep
w, h = int(sys.argv[1]), int(sys.argv[2])
a = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').reshape(h, w).copy()
b = sep.Background(a, bw=64, bh=64)
print(repr(float(b.globalback)), repr(float(b.globalrms)))
)");
    const auto run =
        test::runPython(*python, script, {QString::number(w), QString::number(h)}, bytesOf(plane));
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    const auto rows = lines(run.output);
    ASSERT_EQ(rows.size(), 1u);
    const double sepLevel = rows[0][0].toDouble();

    // Both rejection factors have to land within the same 0.5 % of sep's level: for a level of
    // 1000 that is 5 either way. The signed relative difference is recorded as a test property, so
    // a drift shows before it fails.
    for (float factor : {0.0f, 3.0f}) {
        auto background = NLCBackgroundTextureConsumer::initWithContext(NLCContext::sharedContext(), factor);
        background->setProvider(test::grayProvider(plane, std::uint64_t(w), std::uint64_t(h)));
        const double ours = background->background()[0];
        ::testing::Test::RecordProperty(
            QStringLiteral("relativeDifferenceFactor%1").arg(factor).toStdString(),
            QString::number((ours - sepLevel) / sepLevel, 'g', 3).toStdString());
        EXPECT_NEAR(ours, sepLevel, 0.005 * sepLevel) << "local rejection factor " << factor;
        // One count per 64-pixel cell: 768 / 64 = 12 across and 512 / 64 = 8 down, the mesh sep
        // was given.
        EXPECT_EQ(background->count(), 12u * 8u);
    }
}

TEST(StatisticsPeerTest, MediansAgreeWithScipyAwayFromInvalidSamples) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("scipy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";
    const std::uint64_t w = 203, h = 77;
    std::mt19937 random(5);
    std::normal_distribution<float> noise(1000, 30);
    std::uniform_int_distribution<int> percent(0, 999);
    std::vector<float> plane(w * h);
    // percent runs to 999, so below 5 means 0.5 % of the samples become no-data. The others are
    // rounded to eighths, which 32-bit floats hold exactly.
    for (auto& v : plane)
        v = percent(random) < 5 ? noDataSample() : std::round(noise(random) * 8) / 8;
    // mode='nearest' repeats the edge pixel outside the image. The result comes back as raw
    // floats, not text.
    const QString script = QStringLiteral(R"(
import sys, numpy as np
from scipy import ndimage
w, h, d = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
a = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').reshape(h, w)
sys.stdout.buffer.write(ndimage.median_filter(a, size=d, mode='nearest').astype('<f4').tobytes())
)");
    for (int d : {3, 5}) {
        const auto run = test::runPython(
            *python, script, {QString::number(w), QString::number(h), QString::number(d)}, bytesOf(plane));
        ASSERT_TRUE(run.started);
        ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
        // The output is about to be read as an array of floats, so its size must match first. peer
        // points into run.output and is valid only while run lives.
        ASSERT_EQ(std::size_t(run.output.size()), plane.size() * sizeof(float));
        const auto* peer = reinterpret_cast<const float*>(run.output.constData());

        auto median = NLCMedianTextureFilter::initWithContext(NLCContext::sharedContext(), d);
        median->setProvider(test::grayProvider(plane, w, h));
        const auto ours = test::textureFloats(median->texture());
        std::size_t compared = 0;
        for (std::int64_t y = 0; y < std::int64_t(h); ++y)
            for (std::int64_t x = 0; x < std::int64_t(w); ++x) {
                // scipy knows nothing of no-data samples and ranks them as ordinary numbers, so a
                // pixel is compared only if its whole window is valid. Integer division truncates
                // toward zero: d = 5 gives offsets -2 to 2. The clamp repeats the edge as
                // 'nearest' does.
                bool clean = true;
                for (int dy = -d / 2; dy <= d / 2; ++dy)
                    for (int dx = -d / 2; dx <= d / 2; ++dx) {
                        const auto yy = std::clamp<std::int64_t>(y + dy, 0, std::int64_t(h) - 1);
                        const auto xx = std::clamp<std::int64_t>(x + dx, 0, std::int64_t(w) - 1);
                        clean = clean && isValidSample(plane[std::size_t(yy) * w + std::size_t(xx)]);
                    }
                if (!clean)
                    continue;
                const std::size_t i = std::size_t(y) * w + std::size_t(x);
                // A window of 9 or 25 samples has a middle one, so the median is an input sample
                // and must match exactly.
                ASSERT_EQ(ours[i], peer[i]) << d << " at " << x << "," << y;
                ++compared;
            }
        // Guards against a pass that compared almost nothing. At 0.5 % invalid samples a 5 × 5
        // window is clean with probability 0.995^25 ≈ 0.88, well above the half required here.
        EXPECT_GT(compared, plane.size() / 2) << d;
    }
}

} // namespace
} // namespace nl
