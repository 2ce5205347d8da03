#pragma once

// What the local plate-solver sheet decides from its position hints: which versions a hint serves,
// whether every version has a hint (and so which buttons are live), the options a solve is sent
// with, and the snapshot through which the hint parser reads a version.
//
// A hint serves a version when it names no version, names that version, or names the master
// version of the version's master: the hints made from master versions serve the versions derived
// from them too, so solving in master-version mode is not left without a starting position.
//
// Values only; any thread.

#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/WCSHintParser.h"

#include <memory>
#include <vector>

#include <QString>

namespace nl {

class MOVersion;
class UserDefaults;

// A version as the hint parser reads it, read once on the version's context so that parsing may
// run on any thread. The uuids tell which version a hint belongs to.
class VersionHintSnapshot final : public WCSHintVersion {
public:
    // Reads the version (and its master's master version) in a waiting block on its context.
    static std::shared_ptr<const VersionHintSnapshot> make(const std::shared_ptr<MOVersion>& version);

    std::optional<QString> name() const override { return m_name; }
    double rightAscension() const override { return m_rightAscension; }
    double declination() const override { return m_declination; }
    std::optional<QDateTime> exposureDate() const override { return m_exposureDate; }
    std::shared_ptr<const WCSHintVersion> masterVersion() const override { return m_masterVersion; }

    const QString& uuid() const { return m_uuid; }
    // The uuid of the master version of the version's master; empty without one.
    const QString& masterVersionUUID() const { return m_masterVersionUUID; }

    VersionHintSnapshot(QString uuid, std::optional<QString> name, double rightAscension, double declination,
                        std::optional<QDateTime> exposureDate, QString masterVersionUUID = {},
                        std::shared_ptr<const VersionHintSnapshot> masterVersion = nullptr);

private:
    QString m_uuid;
    std::optional<QString> m_name;
    double m_rightAscension = WCSHintParser::kUnset;
    double m_declination = WCSHintParser::kUnset;
    std::optional<QDateTime> m_exposureDate;
    QString m_masterVersionUUID;
    std::shared_ptr<const VersionHintSnapshot> m_masterVersion;
};

// A version to solve, as the rules see it.
struct SolveTarget {
    QString uuid;
    QString masterVersionUUID; // empty without one
};

// The uuid of the version a hint names; empty for a hint of every version.
QString hintVersionUUID(const WCSHint& hint);
bool hintServes(const WCSHint& hint, const SolveTarget& target);

// The state of the sheet's controls for a list of hints.
struct HintButtonRules {
    // Every version has at least one hint that serves it (YES without versions, NO without hints).
    bool covered = false;
    bool allowsMultipleSelection = false;
    // At least one hint, and covered or exactly one hint.
    bool matchAllEnabled = false;
    // "Multiple Values" with two or more hints.
    QString placeholder;
};
// Linear in the hints plus the versions.
HintButtonRules hintButtonRules(const std::vector<WCSHint>& hints, const std::vector<SolveTarget>& targets);

// The two options of the sheet as the user defaults keep them: the pixel scale (arcseconds per
// pixel) and the number of stars as typed, and whether the solver chooses each itself.
struct LocalSolverSettings {
    static inline const QString pixelScaleKey = QStringLiteral("plateSolverPixelScale");
    static inline const QString autoPixelScaleKey = QStringLiteral("plateSolverAutoPixelScale");
    static inline const QString limitKey = QStringLiteral("plateSolverLimit");
    static inline const QString autoLimitKey = QStringLiteral("plateSolverAutoLimit");

    double pixelScale = 1;
    bool autoPixelScale = true;
    double limit = 100;
    bool autoLimit = true;

    static void registerDefaults(UserDefaults& defaults);
    static LocalSolverSettings read(const UserDefaults& defaults);
    // The values as typed (the clamps apply only to what a solve is sent).
    void write(UserDefaults& defaults) const;

    // The options of every solve of one Match: "pixelScaleFromImage" when above 0; the typed
    // scale clamped to 0.1 … 60 unless automatic; the typed limit clamped to 10 … 1000 unless
    // automatic.
    PlateSolverRequestOptions requestOptions(double pixelScaleFromImage) const;
};

// (width + height) / 2 × 3600 of the first version whose stored pixel scale (degrees per pixel) is
// above 0 in both directions; 0 when none has one. Reads each version on its context.
double pixelScaleFromVersions(const std::vector<std::shared_ptr<MOVersion>>& versions);

} // namespace nl
