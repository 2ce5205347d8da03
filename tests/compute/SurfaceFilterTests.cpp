/*
 * Checks the filter that subtracts a fitted polynomial surface from an image, or divides by it,
 * and then adds or multiplies by a mean. A small polynomial class stands in for the fit, and the
 * expected pixels come from evaluating it in double precision on the CPU. The tests cover the
 * choice of kernel, the arithmetic per colour lane, no-data results and what happens when a model
 * changes after the filter was made. The kernel is fixed at creation, while the parameters are
 * read again on each pass.
 */
#include "ComputeTestSupport.h"
#include "PlaneTestSupport.h"
#include "compute/NLCSurfaceTextureFilter.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using test::planeProvider;

// A plain polynomial surface: the parameters in the polynomial fits' order.
class Polynomial : public SurfaceModel {
public:
    explicit Polynomial(std::vector<double> p) : parameters(std::move(p)) {}
    // Derived from the parameter count: 3 gives 0, 6 gives 1, 10 gives 2, and other counts give 3.
    std::int64_t type() const override {
        return parameters.size() == 3 ? 0 : parameters.size() == 6 ? 1 : parameters.size() == 10 ? 2 : 3;
    }
    std::uint64_t numberOfParameters() const override { return parameters.size(); }
    std::vector<double> solution() const override { return parameters; }

    // Sums the parameters against terms ordered by rising degree, so 3 parameters use 1, x, y and
    // 6 add the squares. There are ten terms, so at most ten parameters may be evaluated.
    double value(double x, double y) const {
        const double terms[10] = {1, x, y, x * x, x * y, y * y, x * x * x, x * x * y, x * y * y, y * y * y};
        double v = 0;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            v += parameters[i] * terms[i];
        return v;
    }

    // Public so that a test can change the model in place while a filter holds it.
    std::vector<double> parameters;
};

class SurfaceFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

TEST_F(SurfaceFilterTest, ChoosesTheKernelFromTheParameterCountAndType) {
    struct Case {
        std::size_t parameters;
        std::int64_t type;
        const char* kernel;
    };
    // The parameter count picks the surface and the type picks the operation: 0 subtracts, 1 and 2
    // both divide. Counts other than 3, 6 and 10 have no kernel.
    const Case cases[] = {
        {3, 0, "subtract_linear_model"},
        {3, 1, "divide_linear_model"},
        {6, 0, "subtract_quadratic_model"},
        {6, 2, "divide_quadratic_model"},
        {10, 0, "subtract_cubic_model"},
        {10, 1, "divide_cubic_model"},
        {4, 0, nullptr},
        {0, 1, nullptr},
    };
    for (const Case& c : cases) {
        // The coefficients are all 1, as only their number matters to the choice.
        auto fit = std::make_shared<Polynomial>(std::vector<double>(c.parameters, 1.0));
        auto filter = NLCSurfaceTextureFilter::initWithContext(context, c.type, fit, 0);
        if (!c.kernel) {
            EXPECT_FALSE(filter) << c.parameters;
            continue;
        }
        ASSERT_TRUE(filter) << c.kernel;
        EXPECT_EQ(filter->kernelFunction()->name(), QString::fromLatin1(c.kernel));
    }
}

TEST_F(SurfaceFilterTest, AConstantModelEqualToTheImageLeavesZero) {
    // With a mean of 0, each pixel is 250 - 250 + 0 = 0.
    auto filter = NLCSurfaceTextureFilter::initWithContext(
        context, 0, std::make_shared<Polynomial>(std::vector<double>{250, 0, 0}), 0);
    filter->setProvider(planeProvider(context, 5, 3, std::vector<float>(15, 250)));
    EXPECT_EQ(test::filterOutput(*filter), std::vector<float>(15, 0));
}

// Models are evaluated at pixel centres (x + ½, y + ½): the frame in which a 64-pixel cell from
// 64·j has its centre at 64·j + 32.
TEST_F(SurfaceFilterTest, CubicModelsAtPixelCentresPerColourChannel) {
    const std::uint64_t w = 70, h = 40;
    // All three models stay well above zero over the 70 × 40 pixels, so the division case has no
    // no-data results to allow for.
    auto red = std::make_shared<Polynomial>(
        std::vector<double>{900, 0.8, -0.5, 1e-3, -2e-3, 4e-3, 1e-6, -3e-6, 2e-6, -1e-6});
    auto green =
        std::make_shared<Polynomial>(std::vector<double>{1100, -0.2, 0.3, 0, 1e-3, 0, 0, 0, 0, 2e-6});
    auto blue = std::make_shared<Polynomial>(std::vector<double>{1000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::mt19937_64 random(4);
    auto values = test::uniformPlane(random, w * h * 4, 500, 3000);
    for (std::size_t i = 3; i < values.size(); i += 4)
        values[i] = 1;
    // The fourth lane has a mean of 400 that must not be applied: alpha goes in as 1 and is
    // expected back as exactly 1.
    const float4 mean{100, 200, 300, 400};
    for (std::int64_t type : {0, 1}) {
        auto filter = NLCSurfaceTextureFilter::initWithContext(context, type, red, green, blue, mean);
        ASSERT_TRUE(filter);
        filter->setProvider(planeProvider(context, w, h, values, 4));
        const auto out = test::filterOutput(*filter);
        ASSERT_EQ(out.size(), values.size());
        const Polynomial* models[3] = {red.get(), green.get(), blue.get()};
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const std::size_t i = (y * w + x) * 4 + std::size_t(c);
                    // The kernel takes the parameters as 32-bit floats.
                    std::vector<double> p32;
                    for (double p : models[c]->parameters)
                        p32.push_back(double(float(p)));
                    const double m = Polynomial(p32).value(double(x) + 0.5, double(y) + 0.5);
                    // For a sample of 1200, a model of 1000 and a mean of 300, subtraction gives
                    // 500 and division gives 360.
                    const double expected = type == 0 ? values[i] - m + mean[c] : values[i] / m * mean[c];
                    // The absolute part of the tolerance is needed because a difference can come
                    // close to zero, where a relative bound alone would vanish.
                    ASSERT_NEAR(out[i], expected, 1e-5 * std::abs(expected) + 1e-4)
                        << x << ", " << y << " lane " << c;
                }
                ASSERT_EQ(out[(y * w + x) * 4 + 3], 1.0f);
            }
        }
    }
}

TEST_F(SurfaceFilterTest, DivisionByAModelNotAboveZeroAndInvalidInputs) {
    // m = x + ½ − 2: negative, zero and positive along the row.
    auto fit = std::make_shared<Polynomial>(std::vector<double>{-2, 1, 0});
    auto filter = NLCSurfaceTextureFilter::initWithContext(context, 1, fit, 10);
    const float nd = noDataSample();
    filter->setProvider(planeProvider(context, 6, 1, {5, 5, 5, 5, nd, 5}));
    const auto out = test::filterOutput(*filter);
    // Compared as bits, so the exact no-data pattern is required and not just some invalid number.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), kNoDataPattern) << "m = −1.5";
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), kNoDataPattern) << "m = −0.5";
    // Column 2 has m = 2.5 - 2 = 0.5, so 5 / 0.5 × 10 = 100.
    EXPECT_FLOAT_EQ(out[2], 5 / 0.5f * 10);
    EXPECT_FLOAT_EQ(out[3], 5 / 1.5f * 10);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[4]), kNoDataPattern) << "invalid input passes";
    EXPECT_FLOAT_EQ(out[5], 5 / 3.5f * 10);
}

TEST_F(SurfaceFilterTest, ReadsTheModelsOnEveryPass) {
    auto fit = std::make_shared<Polynomial>(std::vector<double>{1, 0, 0});
    auto filter = NLCSurfaceTextureFilter::initWithContext(context, 0, fit, 0);
    filter->setProvider(planeProvider(context, 2, 1, {10, 20}));
    EXPECT_EQ(test::filterOutput(*filter), (std::vector<float>{9, 19}));
    // The plain vector tells the filter nothing of the change, so setDirty has to follow. The new
    // model is 2(x + ½), which is 1 and 3 at the two pixels: 10 - 1 = 9 and 20 - 3 = 17.
    fit->parameters = {0, 2, 0}; // refitted
    filter->setDirty(true);
    EXPECT_EQ(test::filterOutput(*filter), (std::vector<float>{9, 17}));

    // setType stores the type but the kernel stays a subtraction.
    filter->setType(1);
    EXPECT_TRUE(filter->dirty());
    // A division would end in a multiplication by the mean of 0, so 9 and 17 can only come from
    // the subtraction.
    EXPECT_EQ(test::filterOutput(*filter), (std::vector<float>{9, 17}));

    // A model of another parameter count fails the pass.
    filter->setGSurfaceFit(std::make_shared<Polynomial>(std::vector<double>(6, 0.0)));
    // Called only to run the pass; the new fit is accepted by the setter, and the mismatch shows
    // up here as an error.
    filter->texture();
    ASSERT_TRUE(filter->error());
    EXPECT_TRUE(test::computeErrorLines().last().contains("6 parameters where 3 are needed"));
}

} // namespace
} // namespace nl
