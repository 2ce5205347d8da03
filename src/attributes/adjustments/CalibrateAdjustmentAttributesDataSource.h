#pragma once

// CalibrateAdjustmentAttributesDataSource: the calibration step of the render chain ("Calibrate.").
// It chooses the master bias, dark, flat and dark flat that calibrate the selected versions, by
// UUID ("" for none), and whether the matching rules are relaxed. It is the one adjustment source
// that reads the library: its lists offer only the master versions that fit every selected
// version.
//
// - Candidates of a kind: the versions of that image type ("MasterBias", "MasterDark",
//   "MasterFlat") in the library or the favourites (never archived or trashed), reduced to those
//   that match every selected version (matches()); dark flats are master darks reduced against
//   the surviving flats, and there are none while no flat survives. Lists are sorted by name.
// - Titles: "None" first, then each candidate's name with its exposure, temperature and filter.
// - Choices no longer offered are cleared quietly when the rows are asked for; one deferred
//   needsDisplay (coalesced, on the next turn of the event loop) then lets the owner, which also
//   observes "needsDisplay" (observedKeys), write the cleared choices into the render options.
//   A fetch that fails offers nothing and clears nothing (one log line).
// - One refresh serves a whole reload: the lists are kept until the next notification of the
//   source or the next turn of the event loop, so every row asking for its descriptor in one
//   reload costs one set of fetches.
//
// While no master bias is chosen (no choice held yet, or ""), darks and dark flats must match
// the exposure of what they calibrate (within 0.01 s): without a bias a dark cannot be scaled to
// another exposure. With a bias chosen, exposures are not compared.
//
// The versions the choices calibrate are the document's selected versions unless the owner says
// otherwise (setCalibratedVersions): the adjustments inspector hands a stack version's members,
// whose raw frames the masters calibrate.
//
// Owned by the adjustments inspector, which sets the document. Main thread only.

#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"
#include "model/MOVersion.h"

#include <functional>
#include <memory>
#include <vector>

namespace nl {

class CalibrateAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    using Versions = std::vector<std::shared_ptr<MOVersion>>;

    static inline const QString masterBiasType = QStringLiteral("MasterBias");
    static inline const QString masterDarkType = QStringLiteral("MasterDark");
    static inline const QString masterFlatType = QStringLiteral("MasterFlat");

    // What a match compares besides the canvas size.
    struct MatchRules {
        bool exposureDuration = false;
        bool filterName = false;
        bool relax = false;
    };

    explicit CalibrateAdjustmentAttributesDataSource(QObject* parent = nullptr);

    // The rows; refreshes the candidates (once per reload) and clears stale choices first.
    QList<RowDescriptor> attributes() const override;
    void setDictionary(const QVariantMap& options) override;
    void adoptState(State state) override;
    // Also "needsDisplay": the deferred redisplay after a clean-up is what the owner writes.
    QStringList observedKeys() const override;

    // The candidates of the last refresh, sorted by name.
    const Versions& masterBiasVersions() const { return m_candidates.bias; }
    const Versions& masterDarkVersions() const { return m_candidates.dark; }
    const Versions& masterFlatVersions() const { return m_candidates.flat; }
    const Versions& masterDarkFlatVersions() const { return m_candidates.darkFlat; }
    // Refreshes the four lists now, whatever is kept.
    void fetchCalibrationVersions() const;
    // The versions the masters must fit; null for the document's selected versions.
    void setCalibratedVersions(std::function<Versions()> versions) { m_calibrated = std::move(versions); }

    // Whether the master fits the version: never itself; the same canvas size; with relax, that
    // is all; else ISO speed, pedestal and gain within 0.01, temperature within 0.5, the exposure
    // within 0.01 when asked, and when asked the same filter name (both without one, or equal)
    // and rotator angles within 0.1. A difference exactly at a tolerance, or one that is not a
    // number, matches; unset values (-999) compare like any number.
    static bool matches(const MOVersion& version, const MOVersion& master, MatchRules rules);
    // The candidates that match every version (all of them for no versions).
    static Versions reduce(const Versions& candidates, const Versions& versions, MatchRules rules);
    // Sorted by name, ascending, ignoring case, in the locale's order.
    static Versions sorted(Versions versions);
    // "None" and one title per version; nothing for no versions.
    static QStringList titlesFromVersions(const Versions& versions);

signals:
    // After each refresh of the lists (for tests and measurements).
    void candidatesRefreshed() const;

private:
    struct Candidates {
        Versions bias, dark, flat, darkFlat;
        bool complete = false;         // made from a document whose every fetch succeeded
        QList<RowDescriptor> listRows; // the four list rows, with their titles and values
    };

    struct Masters {
        Versions bias, dark, flat;
    };
    // The master bias, dark and flat versions in the library or the favourites, in one fetch;
    // none, and `complete` cleared, when the fetch fails.
    Masters calibrationVersions(bool& complete) const;
    void refreshIfNeeded() const;
    void forgetCandidates() const;
    void clearStaleChoices() const;
    void scheduleNeedsDisplay() const;

    std::function<Versions()> m_calibrated;
    // The lists belong to the reload they were made for, not to the values.
    mutable Candidates m_candidates;
    mutable bool m_fresh = false;
    mutable bool m_expiryScheduled = false;
    mutable bool m_displayScheduled = false;
};

} // namespace nl
