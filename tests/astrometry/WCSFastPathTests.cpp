// The built-in conversions of the common descriptions against WCSLIB's own wcsp2s/wcss2p on the
// same parsed description: the same failures, positions within 1e-9° and 1e-6 px, right ascension
// in WCSLIB's range. Random points over and around the field, whole-sky points for the far side,
// both poles, the 0/360 seam, a negative CRVAL1, swapped axes, PC/CDELT/CROTA forms and SIP.

#include "WCSTestSupport.h"
#include "astrometry/WCS.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>
#include <wcs.h>

#include <gtest/gtest.h>

namespace nl {

// The WCSLIB description of a WCS, for tests only.
struct WCSTestAccess {
    static const wcsprm* wcs(const WCS& w) { return w.m_wcs; }
};

namespace {

using Entries = std::vector<std::pair<QString, QString>>;

constexpr double kDeg = std::numbers::pi / 180;

// The base gnomonic header with `changes` applied (a null value removes the card).
QString header(const Entries& changes) {
    Entries entries = test::tanEntries();
    for (const auto& [name, value] : changes) {
        auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        if (value.isNull()) {
            if (found != entries.end())
                entries.erase(found);
        } else if (found != entries.end()) {
            found->second = value;
        } else {
            entries.emplace_back(name, value);
        }
    }
    return test::withEnd(test::cards(entries));
}

const Entries kNoCD = {
    {"CD1_1", QString()}, {"CD1_2", QString()}, {"CD2_1", QString()}, {"CD2_2", QString()}};

Entries operator+(Entries a, const Entries& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Entries kSip2 = {
    {"CTYPE1", "'RA---TAN-SIP'"}, {"CTYPE2", "'DEC--TAN-SIP'"}, {"A_ORDER", "2"}, {"A_0_2", "2.1E-7"},
    {"A_1_1", "-1.3E-7"},         {"A_2_0", "3.2E-7"},          {"B_ORDER", "2"}, {"B_0_2", "-1.9E-7"},
    {"B_1_1", "2.5E-7"},          {"B_2_0", "1.1E-7"}};

// Order 3 with an approximate inverse, as solvers write it.
const Entries kSip3 = kSip2 + Entries{{"A_ORDER", "3"},      {"A_3_0", "4.0E-11"},  {"A_1_2", "-2.5E-11"},
                                      {"B_ORDER", "3"},      {"B_0_3", "3.0E-11"},  {"B_2_1", "1.5E-11"},
                                      {"AP_ORDER", "2"},     {"AP_0_2", "-2.1E-7"}, {"AP_1_1", "1.3E-7"},
                                      {"AP_2_0", "-3.2E-7"}, {"BP_ORDER", "2"},     {"BP_0_2", "1.9E-7"},
                                      {"BP_1_1", "-2.5E-7"}, {"BP_2_0", "-1.1E-7"}};

// One arcminute per pixel: 100° across, so orthographic pixels fall off the sphere.
const Entries kWide = {{"CD1_1", "-0.0166"}, {"CD1_2", "1.0E-5"}, {"CD2_1", "-1.2E-5"}, {"CD2_2", "0.0166"}};

struct Case {
    const char* name;
    Entries changes;
};

const std::vector<Case>& fastCases() {
    static const std::vector<Case> cases = {
        {"gnomonic, CD", {}},
        {"gnomonic, CDELT and CROTA2",
         kNoCD + Entries{{"CDELT1", "-2.7E-4"}, {"CDELT2", "2.7E-4"}, {"CROTA2", "30.0"}}},
        {"gnomonic, PC and CDELT", kNoCD + Entries{{"CDELT1", "-2.7E-4"},
                                                   {"CDELT2", "2.6E-4"},
                                                   {"PC1_1", "0.98"},
                                                   {"PC1_2", "0.17"},
                                                   {"PC2_1", "-0.17"},
                                                   {"PC2_2", "0.98"}}},
        {"gnomonic, one arcminute per pixel", kWide},
        {"gnomonic, LONPOLE", {{"LONPOLE", "170.0"}}},
        {"orthographic", {{"CTYPE1", "'RA---SIN'"}, {"CTYPE2", "'DEC--SIN'"}}},
        {"orthographic, one arcminute per pixel",
         kWide + Entries{{"CTYPE1", "'RA---SIN'"}, {"CTYPE2", "'DEC--SIN'"}}},
        {"swapped axes",
         {{"CTYPE1", "'DEC--TAN'"}, {"CTYPE2", "'RA---TAN'"}, {"CRVAL1", "30.0"}, {"CRVAL2", "150.0"}}},
        {"field around the north pole", {{"CRVAL2", "89.6"}}},
        {"tangent point at the north pole", {{"CRVAL2", "90.0"}}},
        {"field around the south pole", {{"CRVAL2", "-89.8"}, {"CRVAL1", "10.0"}}},
        {"field across the 0/360 seam", {{"CRVAL1", "0.3"}}},
        {"negative CRVAL1", {{"CRVAL1", "-20.0"}}},
        {"SIP order 2", kSip2},
        {"SIP order 3 with inverse polynomials", kSip3},
        {"SIP around the north pole", kSip2 + Entries{{"CRVAL2", "89.7"}}},
        {"SIP across the seam, one arcminute per pixel",
         kSip2 + kWide + Entries{{"CRVAL1", "359.5"}, {"CRVAL2", "-40.0"}}},
    };
    return cases;
}

bool wcslibPixelToWorld(const WCS& wcs, Point pixel, Point& world) {
    auto* description = const_cast<wcsprm*>(WCSTestAccess::wcs(wcs));
    double pix[2] = {pixel.x + 1, pixel.y + 1};
    double img[2], sky[2], phi, theta;
    int stat = 0;
    const int status = wcsp2s(description, 1, 2, pix, img, &phi, &theta, sky, &stat);
    world = {sky[description->lng], sky[description->lat]};
    return status == 0 && stat == 0 && std::isfinite(world.x) && std::isfinite(world.y);
}

bool wcslibWorldToPixel(const WCS& wcs, Point world, Point& pixel) {
    auto* description = const_cast<wcsprm*>(WCSTestAccess::wcs(wcs));
    double sky[2];
    sky[description->lng] = world.x;
    sky[description->lat] = world.y;
    double img[2], pix[2], phi, theta;
    int stat = 0;
    const int status = wcss2p(description, 1, 2, sky, &phi, &theta, img, pix, &stat);
    pixel = {pix[0] - 1, pix[1] - 1};
    return status == 0 && stat == 0 && std::isfinite(pixel.x) && std::isfinite(pixel.y);
}

// Angle in degrees between two sky positions, accurate at tiny angles.
double separation(Point a, Point b) {
    auto vector = [](Point p) {
        return std::array<double, 3>{std::cos(p.y * kDeg) * std::cos(p.x * kDeg),
                                     std::cos(p.y * kDeg) * std::sin(p.x * kDeg), std::sin(p.y * kDeg)};
    };
    const auto u = vector(a), v = vector(b);
    const double dx = u[0] - v[0], dy = u[1] - v[1], dz = u[2] - v[2];
    return 2 * std::asin(std::min(1.0, std::sqrt(dx * dx + dy * dy + dz * dz) / 2)) / kDeg;
}

// Right ascension as WCSLIB gives it: the same number, except where one side is at the seam.
bool sameLongitude(double ours, double theirs, double lat) {
    const double d = std::abs(ours - theirs);
    if (d <= 1e-9 / std::max(std::cos(lat * kDeg), 1e-6))
        return true;
    auto atSeam = [](double lng) { return std::abs(std::remainder(lng, 360.0)) < 1e-9; };
    return std::abs(d - 360) < 1e-9 && atSeam(ours) && atSeam(theirs);
}

struct Tally {
    int points = 0;
    int failures = 0;
    int mismatches = 0;
};

TEST(WCSFastPathTest, AgreesWithWCSLIBOnTheCommonDescriptions) {
    for (const Case& c : fastCases()) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(header(c.changes));
        ASSERT_TRUE(wcs);
        ASSERT_TRUE(wcs->hasFastPath());
        const bool distorted = WCSTestAccess::wcs(*wcs)->lin.dispre != nullptr;

        std::mt19937_64 random(11);
        std::vector<Point> pixels;
        std::uniform_real_distribution<double> ux(-3000, 9000), uy(-2000, 6000);
        for (int k = 0; k < 20000; ++k)
            pixels.push_back({ux(random), uy(random)});
        pixels.push_back(wcs->fiducialPixelPoint());
        pixels.push_back({-0.5, -0.5});
        pixels.push_back({5999.5, 3999.5});

        std::vector<Point> world(pixels.size());
        wcs->pixelsToWorld(pixels, world);
        Tally forward;
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            Point expected;
            const bool ok = wcslibPixelToWorld(*wcs, pixels[k], expected);
            ++forward.points;
            forward.failures += !ok;
            const bool same = ok ? std::isfinite(world[k].x) && separation(world[k], expected) <= 1e-9 &&
                                       std::abs(world[k].y - expected.y) <= 1e-9 &&
                                       sameLongitude(world[k].x, expected.x, expected.y)
                                 : std::isnan(world[k].x) && std::isnan(world[k].y);
            if (!same && forward.mismatches++ < 3)
                ADD_FAILURE() << "pixel (" << pixels[k].x << ", " << pixels[k].y << "): (" << world[k].x
                              << ", " << world[k].y << ") against WCSLIB's " << (ok ? "" : "failed ") << "("
                              << expected.x << ", " << expected.y << ")";
        }
        EXPECT_EQ(forward.mismatches, 0);

        // Back from the positions just found, and from the whole sky (far side included) where no
        // polynomial needs inverting far outside its field.
        std::vector<Point> sky;
        for (const Point& p : world)
            if (std::isfinite(p.x))
                sky.push_back(p);
        if (!distorted) {
            std::uniform_real_distribution<double> lng(-360, 720), z(-1, 1);
            for (int k = 0; k < 20000; ++k)
                sky.push_back({lng(random), std::asin(z(random)) / kDeg});
            sky.push_back({0, 90});
            sky.push_back({123, -90});
        }
        std::vector<Point> back(sky.size());
        wcs->worldToPixels(sky, back);
        Tally backward;
        for (std::size_t k = 0; k < sky.size(); ++k) {
            Point expected;
            const bool ok = wcslibWorldToPixel(*wcs, sky[k], expected);
            ++backward.points;
            backward.failures += !ok;
            // Within 1e-6 px; far outside any frame, towards the horizon, to 1e-10 of the distance
            // (the position is ill-conditioned there), and beyond a million pixels just as found.
            const double distance = std::hypot(expected.x, expected.y);
            const double tolerance = distance > 1e6 ? INFINITY : 1e-6 * std::max(1.0, distance / 1e4);
            const bool same = ok ? std::abs(back[k].x - expected.x) <= tolerance &&
                                       std::abs(back[k].y - expected.y) <= tolerance
                                 : std::isnan(back[k].x) && std::isnan(back[k].y);
            if (!same && backward.mismatches++ < 3)
                ADD_FAILURE() << "sky (" << sky[k].x << ", " << sky[k].y << "): (" << back[k].x << ", "
                              << back[k].y << ") against WCSLIB's " << (ok ? "" : "failed ") << "("
                              << expected.x << ", " << expected.y << ")";
        }
        EXPECT_EQ(backward.mismatches, 0);
        if (!distorted) { // the far side of the sky has no pixel
            EXPECT_GT(backward.failures, 1000);
        }
    }
}

TEST(WCSFastPathTest, FailuresFallWhereWCSLIBPutsThem) {
    // Orthographic at one arcminute per pixel: the projected sphere's edge lies 3438 px from the
    // reference pixel, so pixels beyond it have no sky position.
    const auto sin =
        WCS::initWithString(header(kWide + Entries{{"CTYPE1", "'RA---SIN'"}, {"CTYPE2", "'DEC--SIN'"}}));
    ASSERT_TRUE(sin && sin->hasFastPath());
    const Point centre = sin->fiducialPixelPoint();
    EXPECT_TRUE(sin->pixelToWorld({centre.x + 3400, centre.y}));
    EXPECT_FALSE(sin->pixelToWorld({centre.x + 3500, centre.y}));
    // 100° from the tangent point: behind the horizon for both projections; the gnomonic one also
    // refuses 90° exactly.
    const auto tan = WCS::initWithString(header({{"CRVAL1", "150.0"}, {"CRVAL2", "0.0"}}));
    ASSERT_TRUE(tan && tan->hasFastPath());
    EXPECT_FALSE(tan->worldToPixel({250, 0}));
    EXPECT_FALSE(tan->worldToPixel({240, 0}));
    EXPECT_TRUE(tan->worldToPixel({239, 0}));
    EXPECT_FALSE(sin->worldToPixel({sin->fiducialWorldPoint().x + 100, 0}));
    // The celestial pole as the tangent point: WCSLIB's longitude at the pole itself.
    const auto pole = WCS::initWithString(header({{"CRVAL1", "150.0"}, {"CRVAL2", "90.0"}}));
    ASSERT_TRUE(pole && pole->hasFastPath());
    Point expected;
    ASSERT_TRUE(wcslibPixelToWorld(*pole, pole->fiducialPixelPoint(), expected));
    const std::optional<Point> atPole = pole->pixelToWorld(pole->fiducialPixelPoint());
    ASSERT_TRUE(atPole);
    EXPECT_EQ(atPole->y, 90);
    EXPECT_NEAR(std::remainder(atPole->x - expected.x, 360.0), 0, 1e-9);
    // Not finite in, nothing out.
    EXPECT_FALSE(tan->pixelToWorld({std::nan(""), 1}));
    EXPECT_FALSE(tan->worldToPixel({150, std::numeric_limits<double>::infinity()}));
}

TEST(WCSFastPathTest, OtherDescriptionsConvertThroughWCSLIB) {
    const std::vector<Case> others = {
        {"zenithal equidistant", {{"CTYPE1", "'RA---ARC'"}, {"CTYPE2", "'DEC--ARC'"}}},
        {"slant orthographic", {{"CTYPE1", "'RA---SIN'"}, {"CTYPE2", "'DEC--SIN'"}, {"PV2_1", "0.1"}}},
        {"TPV polynomial",
         {{"CTYPE1", "'RA---TPV'"},
          {"CTYPE2", "'DEC--TPV'"},
          {"PV1_1", "1.0"},
          {"PV1_4", "1.0E-3"},
          {"PV2_1", "1.0"}}},
        {"fiducial point off the native pole", {{"PV1_0", "1.0"}, {"PV1_1", "0.0"}, {"PV1_2", "89.9"}}},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(header(c.changes));
        ASSERT_TRUE(wcs);
        EXPECT_FALSE(wcs->hasFastPath());
        Point expected;
        const Point pixel{1234.5, 777.25};
        ASSERT_TRUE(wcslibPixelToWorld(*wcs, pixel, expected));
        const std::optional<Point> world = wcs->pixelToWorld(pixel);
        ASSERT_TRUE(world);
        EXPECT_EQ(*world, expected);
    }
}

} // namespace
} // namespace nl
