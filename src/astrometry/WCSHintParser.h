#pragma once

// WCSHintParser: the estimated sky positions ("hints") from which the local plate solver starts,
// made from what the user types (coordinates, a constellation, a catalog designation, a proper
// name, a solar-system body) and from what the versions being solved already know (their stored
// coordinates, or their names, which often name the target).
//
// Versions are read through `WCSHintVersion`, a small view the library model implements; the
// parser keeps them only to mark which hints belong to which version. A hint without a version
// applies to every version.
//
// The parser queries the catalogs of a catalog list (the process-wide one unless given) and the
// solar-system catalog of each version's exposure date. Parsing cannot fail. A parser is used by
// one thread at a time; HintsFromString may run on any thread.

#include "catalogs/CatalogContainer.h"

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

namespace nl {

// What the parser reads of a library version. Unset coordinates read −999; a missing name or
// date is none.
class WCSHintVersion {
public:
    virtual ~WCSHintVersion() = default;
    virtual std::optional<QString> name() const = 0;
    virtual double rightAscension() const = 0;
    virtual double declination() const = 0;
    virtual std::optional<QDateTime> exposureDate() const = 0;
    // The master version of this version's master, or null (also for a master version itself
    // when it has nothing further to offer).
    virtual std::shared_ptr<const WCSHintVersion> masterVersion() const = 0;
};

// A position hint: degrees (right ascension in [0, 360)), the name it was made from, and the
// version it belongs to (null: every version).
struct WCSHint {
    double rightAscension = 0;
    double declination = 0;
    std::optional<QString> name;
    std::shared_ptr<const WCSHintVersion> version;

    friend bool operator==(const WCSHint&, const WCSHint&) = default;
};

// The hints of a text alone (none carries a version). With a date, solar-system bodies matching
// the text are placed at that date when no catalog knows the name.
std::vector<WCSHint> HintsFromString(const QString& text, const std::optional<QDateTime>& date,
                                     const CatalogContainer::ContainerList* catalogs = nullptr);

class WCSHintParser {
public:
    static constexpr double kUnset = -999;

    WCSHintParser(std::optional<QString> hint, std::vector<std::shared_ptr<const WCSHintVersion>> versions,
                  const CatalogContainer::ContainerList* catalogs = nullptr)
        : m_hint(std::move(hint)), m_versions(std::move(versions)), m_catalogs(catalogs) {}

    const std::optional<QString>& hint() const { return m_hint; }
    const std::vector<std::shared_ptr<const WCSHintVersion>>& versions() const { return m_versions; }

    // The hints of the text (per version at its date, and once without a date) and of every
    // version, equal positions merged into one hint for every version, sorted by sortHints.
    std::vector<WCSHint> parse() const;

    // Ascending right ascension, then declination, then name ignoring case (no name first).
    static std::vector<WCSHint> sortHints(std::vector<WCSHint> hints);
    // The hints of both lists, each equal hint once, sorted by sortHints (the look-up answers
    // joined to the parsed hints).
    static std::vector<WCSHint> unionOfHints(std::vector<WCSHint> first, const std::vector<WCSHint>& second);

private:
    std::optional<QString> m_hint;
    std::vector<std::shared_ptr<const WCSHintVersion>> m_versions;
    const CatalogContainer::ContainerList* m_catalogs = nullptr;
};

} // namespace nl
