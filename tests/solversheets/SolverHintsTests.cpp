/*
 * Checks which hints serve which target versions and what the hint button then allows, and how the
 * local solver settings turn into request options. The first test runs a table of hints and
 * targets through hintButtonRules, then asks hintServes directly. The second runs a table of
 * settings through requestOptions, then sends settings through an in-memory store to show that
 * limits apply to the request and not to what is stored.
 */
#include "platform/UserDefaults.h"
#include "solversheets/SolverHints.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

std::shared_ptr<const VersionHintSnapshot> snapshot(const QString& uuid,
                                                    const QString& masterVersionUUID = {}) {
    return std::make_shared<VersionHintSnapshot>(uuid, std::nullopt, WCSHintParser::kUnset,
                                                 WCSHintParser::kUnset, std::nullopt, masterVersionUUID);
}

// `ra` also makes the title, so hint(1) is titled h1. Without a version the hint stands for a
// typed one, bound to no version.
WCSHint hint(double ra, std::shared_ptr<const VersionHintSnapshot> version = nullptr) {
    return WCSHint{ra, 10, QStringLiteral("h%1").arg(ra), std::move(version)};
}

TEST(SolverHints, CoverageDecidesSelectionModeAndMatchAll) {
    const auto a = snapshot(QStringLiteral("A"));
    const auto b = snapshot(QStringLiteral("B"));
    // Its UUID is the second one of targetC, so it can match that target only through the master,
    // not through C itself.
    const auto masterOfC = snapshot(QStringLiteral("M"));
    const SolveTarget targetA{QStringLiteral("A"), QStringLiteral("MA")};
    const SolveTarget targetB{QStringLiteral("B"), QStringLiteral("MB")};
    const SolveTarget targetC{QStringLiteral("C"), QStringLiteral("M")};
    struct Case {
        const char* name;
        std::vector<WCSHint> hints;
        std::vector<SolveTarget> targets;
        bool covered;
        bool matchAll;
        const char* placeholder;
    };
    // Covered means that each target is served by some hint, which also holds when there are no
    // targets. Match-all needs full coverage by at least one hint, or exactly one hint: h1 for A
    // alone leaves B unserved yet keeps it enabled, while two hints for A disable it.
    const Case cases[] = {
        {"no versions, no hints", {}, {}, true, false, ""},
        {"versions without hints", {}, {targetA, targetB}, false, false, ""},
        {"one bound hint each", {hint(1, a), hint(2, b)}, {targetA, targetB}, true, true, "Multiple Values"},
        {"a typed hint serves both",
         {hint(1, a), hint(3)},
         {targetA, targetB},
         true,
         true,
         "Multiple Values"},
        {"one hint for one of two versions", {hint(1, a)}, {targetA, targetB}, false, true, ""},
        {"two hints for one of two versions",
         {hint(1, a), hint(2, a)},
         {targetA, targetB},
         false,
         false,
         "Multiple Values"},
        {"a master version's hint serves its versions", {hint(1, masterOfC)}, {targetC}, true, true, ""},
        {"a master version's hint serves no other master's",
         {hint(1, masterOfC), hint(2, masterOfC)},
         {targetA, targetC},
         false,
         false,
         "Multiple Values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HintButtonRules rules = hintButtonRules(c.hints, c.targets);
        EXPECT_EQ(rules.covered, c.covered);
        EXPECT_EQ(rules.allowsMultipleSelection, c.covered);
        EXPECT_EQ(rules.matchAllEnabled, c.matchAll);
        EXPECT_EQ(rules.placeholder, QString::fromUtf8(c.placeholder));
    }
    EXPECT_TRUE(hintServes(hint(1, masterOfC), targetC));
    EXPECT_FALSE(hintServes(hint(1, masterOfC), targetA));
    EXPECT_TRUE(hintServes(hint(1), targetA));
}

TEST(SolverHints, OptionsAreClampedWhileTheDefaultsKeepWhatWasTyped) {
    struct Case {
        const char* name;
        LocalSolverSettings settings;
        double fromImage;
        std::optional<double> pixelScale;
        std::optional<double> maxPoints;
        std::optional<double> pixelScaleFromImage;
    };
    // An automatic field gives an empty option whatever number it holds, so 0.01 and 5 vanish in
    // the first two rows. Typed values are held to 0.1 to 60 for the scale and 10 to 1000 for the
    // points: 100 becomes 60, 5 becomes 10, and NaN ends at the lower bound. An image scale of 0
    // leaves its option empty.
    const Case cases[] = {
        {"both automatic: at most the image's scale", {0.01, true, 5, true}, 0, {}, {}, {}},
        {"both automatic, the image knows its scale", {0.01, true, 5, true}, 1.8, {}, {}, 1.8},
        {"low values", {0.01, false, 5, false}, 0, 0.1, 10, {}},
        {"high values", {100, false, 5000, false}, 2.5, 60, 1000, 2.5},
        {"in range", {2.2, false, 250, false}, 0, 2.2, 250, {}},
        {"a field that is no number", {std::nan(""), false, std::nan(""), false}, 0, 0.1, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlateSolverRequestOptions options = c.settings.requestOptions(c.fromImage);
        EXPECT_EQ(options.pixelScale, c.pixelScale);
        EXPECT_EQ(options.maxPoints, c.maxPoints);
        EXPECT_EQ(options.pixelScaleFromImage, c.pixelScaleFromImage);
        // No local setting feeds these options, so they must stay unset.
        EXPECT_FALSE(options.sensitivity || options.annulusRadius || options.tolerance ||
                     options.frameFactor || options.nneighbors || options.iwindow);
    }

    const auto defaults = UserDefaults::makeInMemory();
    // Must precede the read: nothing has been written to the new store yet, so the read can only
    // find these registered values.
    LocalSolverSettings::registerDefaults(*defaults);
    const LocalSolverSettings registered = LocalSolverSettings::read(*defaults);
    EXPECT_EQ(registered.pixelScale, 1);
    EXPECT_TRUE(registered.autoPixelScale);
    EXPECT_EQ(registered.limit, 100);
    EXPECT_TRUE(registered.autoLimit);
    LocalSolverSettings{0.01, false, 5000, false}.write(*defaults);
    const LocalSolverSettings kept = LocalSolverSettings::read(*defaults);
    EXPECT_EQ(kept.pixelScale, 0.01);
    EXPECT_EQ(kept.limit, 5000);
    EXPECT_FALSE(kept.autoPixelScale);
    EXPECT_FALSE(kept.autoLimit);
}

} // namespace
} // namespace nl
