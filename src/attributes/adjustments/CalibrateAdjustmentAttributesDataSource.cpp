/*
 * Offers the master bias, dark, flat and dark flat frames that fit the versions being calibrated,
 * and drops choices that no longer fit. Asking for the rows starts the work: attributes() fetches
 * the library's masters if the cached lists are not fresh, matches them against the selection,
 * builds the list rows and then checks the stored choices against those lists. Matching compares
 * profiles, which are plain copies of a version's values, so that large selections shrink to their
 * distinct sets of values. The cache lasts at most one turn of the event loop, and a changed value
 * or a load ends it earlier.
 */
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"

#include "document/LibraryDocument.h"
#include "foundation/formatters/Formatter.h"
#include "foundation/values/VariantProperty.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Predicate.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <unordered_set>

#include <QCollator>
#include <QCollatorSortKey>
#include <QTimer>

namespace nl {

namespace {

namespace key = renderoptions::key;

// These name the values inside the source and their rows; the render options are stored under the
// separate names from OptionKeys.h, paired with these in the constructor.
const QString biasKey = QStringLiteral("biasUUID");
const QString darkKey = QStringLiteral("darkUUID");
const QString flatKey = QStringLiteral("flatUUID");
const QString darkFlatKey = QStringLiteral("darkFlatUUID");
const QString relaxKey = QStringLiteral("relaxRules");

// Used only to leave a detail out of a title. Matching gives it no special meaning: two versions
// that both hold -999 agree, and -999 against a real value counts as a difference.
constexpr double unsetNumber = -999;

// The values a match reads, taken from each version once per refresh.
struct Profile {
    // Not owned: whoever holds the profile must keep the version alive, as Profiled does by
    // pairing it with a shared pointer. It serves as identity only and is no part of valuesKey.
    const MOVersion* version = nullptr;
    int width = 0;
    int height = 0;
    double isoSpeed = 0;
    double pedestal = 0;
    double gain = 0;
    double temperature = 0;
    double exposureDuration = 0;
    double rotatorAngle = 0;
    QString filterName;
};

Profile profileOf(const MOVersion& version) {
    return {&version,
            version.canvasWidth(),
            version.canvasHeight(),
            version.isoSpeed(),
            version.pedestal(),
            version.gain(),
            version.temperature(),
            version.exposureDuration(),
            version.rotatorAngle(),
            version.filterName()};
}

// The values of a profile, numbers by their bits (so NaN equals itself), for sorting and equality.
auto valuesKey(const Profile& p) {
    // Ordering by the doubles themselves would break std::sort's requirements as soon as one is
    // NaN. The price is that 0.0 and -0.0 count as different, which merely leaves one more profile
    // to compare.
    auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    // The filter name is held by reference, so the tuple must not outlive the profile it was made
    // from.
    return std::tuple(p.width, p.height, bits(p.isoSpeed), bits(p.pedestal), bits(p.gain),
                      bits(p.temperature), bits(p.exposureDuration), bits(p.rotatorAngle),
                      std::cref(p.filterName));
}

// Apart by more than the tolerance; a NaN difference is not.
bool apart(double a, double b, double tolerance) {
    // A difference equal to the tolerance still passes: with 0.5 for temperature, -10 and -10.5
    // agree, while -10 and -10.75 do not.
    return std::abs(a - b) > tolerance;
}

// Checks run from the strictest to the optional ones: identity and pixel size hold under all
// rules, the camera values unless relaxed, exposure and filter only when the kind of master asks
// for them.
bool profilesMatch(const Profile& version, const Profile& master,
                   CalibrateAdjustmentAttributesDataSource::MatchRules rules) {
    if (version.version == master.version)
        return false;
    if (version.width != master.width || version.height != master.height)
        return false;
    // Relaxing skips everything below, including the exposure and filter checks that the caller
    // may have switched on.
    if (rules.relax)
        return true;
    if (apart(version.isoSpeed, master.isoSpeed, 0.01) || apart(version.pedestal, master.pedestal, 0.01) ||
        apart(version.gain, master.gain, 0.01) || apart(version.temperature, master.temperature, 0.5))
        return false;
    if (rules.exposureDuration && apart(version.exposureDuration, master.exposureDuration, 0.01))
        return false;
    if (rules.filterName) {
        // Both without a name (an empty one is none), or the same name.
        const bool unnamed = version.filterName.isEmpty();
        // The first test settles the case where just one side has a name; the second compares the
        // names only when both have one.
        if (unnamed != master.filterName.isEmpty() || (!unnamed && version.filterName != master.filterName))
            return false;
        // The rotator angle counts only together with the filter, which here means for flats. The
        // angles are compared as plain numbers, so 359.95 and 0 are apart.
        if (apart(version.rotatorAngle, master.rotatorAngle, 0.1))
            return false;
    }
    return true;
}

// Versions with the values a match reads, each read once.
using Profiled = std::vector<std::pair<std::shared_ptr<MOVersion>, Profile>>;

// Null entries are dropped here, so the helpers that take a Profiled can dereference its versions
// without a check.
Profiled profiled(const CalibrateAdjustmentAttributesDataSource::Versions& versions) {
    Profiled result;
    result.reserve(versions.size());
    for (const auto& version : versions)
        if (version)
            result.emplace_back(version, profileOf(*version));
    return result;
}

// Sorted by name, ascending, ignoring case, in the locale's order.
Profiled sortedByName(Profiled versions) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Each name is turned into its collation key once, not at every comparison, and travels with
    // its index so that the versions need to be moved only once, after sorting.
    std::vector<std::pair<QCollatorSortKey, std::size_t>> keys;
    keys.reserve(versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i)
        keys.emplace_back(collator.sortKey(versions[i].first->name()), i);
    // Stable, so versions whose names compare equal, such as "Dark" and "dark", keep the order
    // they came in.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    Profiled result;
    result.reserve(versions.size());
    for (const auto& [key, i] : keys)
        result.push_back(std::move(versions[i]));
    return result;
}

CalibrateAdjustmentAttributesDataSource::Versions versionsOf(const Profiled& profiled) {
    CalibrateAdjustmentAttributesDataSource::Versions versions;
    versions.reserve(profiled.size());
    for (const auto& [version, profile] : profiled)
        versions.push_back(version);
    return versions;
}

// What candidates are matched against. Versions with the same values match the same masters, so
// each set of values is compared once; a master that is one of the versions is left out by
// identity.
struct Selection {
    std::vector<Profile> distinct;
    std::unordered_set<const MOVersion*> members;
};

Selection selectionOf(const Profiled& versions) {
    Selection selection;
    selection.distinct.reserve(versions.size());
    for (const auto& [version, profile] : versions) {
        // Both containers are needed: removing duplicates below throws away the version pointers
        // of all but one of the equal profiles, while members still knows every selected version.
        // A hundred lights with the same values leave one profile and a hundred members.
        selection.distinct.push_back(profile);
        selection.members.insert(version.get());
    }
    auto& distinct = selection.distinct;
    std::sort(distinct.begin(), distinct.end(),
              [](const Profile& a, const Profile& b) { return valuesKey(a) < valuesKey(b); });
    // std::unique only joins neighbours, which is why the sort by the same key has to come first.
    distinct.erase(
        std::unique(distinct.begin(), distinct.end(),
                    [](const Profile& a, const Profile& b) { return valuesKey(a) == valuesKey(b); }),
        distinct.end());
    return selection;
}

Profiled keepMatching(const Profiled& candidates, const Selection& against,
                      CalibrateAdjustmentAttributesDataSource::MatchRules rules) {
    Profiled kept;
    for (const auto& candidate : candidates) {
        if (against.members.contains(candidate.first.get()))
            continue;
        // A master must fit every distinct profile, so a selection of mixed sizes keeps none. With
        // no profiles at all, all_of is true and every candidate is kept; a caller that wants
        // nothing in that case has to test for it. Order is preserved, so sorted candidates give a
        // sorted result.
        if (std::all_of(against.distinct.begin(), against.distinct.end(), [&](const Profile& version) {
                return profilesMatch(version, candidate.second, rules);
            }))
            kept.push_back(candidate);
    }
    return kept;
}

QVariantList valuesOf(const CalibrateAdjustmentAttributesDataSource::Versions& versions) {
    if (versions.empty())
        return {};
    // The extra first entry pairs with the "None" title of titlesFromVersions, so value i belongs
    // to title i. Both functions return an empty list for no versions, and a change to one needs
    // the same change in the other.
    QVariantList values{QString(QLatin1String(""))};
    for (const auto& version : versions)
        values.append(version->uuid());
    return values;
}

} // namespace

CalibrateAdjustmentAttributesDataSource::CalibrateAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(
          QStringLiteral("Calibrate"),
          QString::fromLatin1(renderoptions::stepInfo(renderoptions::Step::Calibrate).prefix), parent) {
    // A valid variant, not an invalid one: reset therefore reaches these settings, and
    // writeSettings writes the key for "no master" instead of removing it.
    const QVariant none = QString(QLatin1String(""));
    addSetting({biasKey, key::calibrateBiasUUID.name, none, none});
    addSetting({darkKey, key::calibrateDarkUUID.name, none, none});
    addSetting({flatKey, key::calibrateFlatUUID.name, none, none});
    addSetting({darkFlatKey, key::calibrateDarkflatUUID.name, none, none});
    const bool relax = key::calibrateRelaxRules.defaultOrAbsent();
    addSetting({relaxKey, key::calibrateRelaxRules.name, relax, relax});
    // Connected before any row: a reload's rows then ask for fresh lists.
    connect(this, &AttributesDataSource::valueChanged, this, [this] { forgetCandidates(); });
}

QStringList CalibrateAdjustmentAttributesDataSource::observedKeys() const {
    // Dropping a stale choice changes the values quietly and only asks for display afterwards, so
    // an owner that did not listen to this key would not hear of it.
    return BaseAdjustmentAttributesDataSource::observedKeys() << needsDisplayKey;
}

void CalibrateAdjustmentAttributesDataSource::setDictionary(const QVariantMap& options) {
    BaseAdjustmentAttributesDataSource::setDictionary(options);
    // Loading is quiet, so the connection made in the constructor does not fire and the lists have
    // to be given up here; adoptState needs the same.
    forgetCandidates();
}

void CalibrateAdjustmentAttributesDataSource::adoptState(State state) {
    BaseAdjustmentAttributesDataSource::adoptState(std::move(state));
    forgetCandidates();
}

void CalibrateAdjustmentAttributesDataSource::forgetCandidates() const {
    // Only the mark is cleared. The old lists stay in m_candidates until the next refresh replaces
    // them as a whole.
    m_fresh = false;
}

bool CalibrateAdjustmentAttributesDataSource::matches(const MOVersion& version, const MOVersion& master,
                                                      MatchRules rules) {
    return profilesMatch(profileOf(version), profileOf(master), rules);
}

CalibrateAdjustmentAttributesDataSource::Versions
CalibrateAdjustmentAttributesDataSource::reduce(const Versions& candidates, const Versions& versions,
                                                MatchRules rules) {
    // Runs the same steps as a refresh, without the sorting: the result keeps the order of the
    // candidates, less null entries and the versions themselves.
    return versionsOf(keepMatching(profiled(candidates), selectionOf(profiled(versions)), rules));
}

CalibrateAdjustmentAttributesDataSource::Versions
CalibrateAdjustmentAttributesDataSource::sorted(Versions versions) {
    return versionsOf(sortedByName(profiled(versions)));
}

QStringList CalibrateAdjustmentAttributesDataSource::titlesFromVersions(const Versions& versions) {
    // No masters means no titles, not a lone "None", in step with valuesOf.
    if (versions.empty())
        return {};
    const std::unique_ptr<Formatter> duration =
        VariantProperty::formatterForName(QStringLiteral("exposureDuration"));
    const std::unique_ptr<Formatter> temperature =
        VariantProperty::formatterForName(QStringLiteral("temperature"));
    QStringList titles{tr("None")};
    for (const auto& version : versions) {
        QStringList details;
        const double exposure = version->exposureDuration();
        // An exposure of 0 is left out as if unset, whereas a temperature of 0 is a real reading
        // and is shown.
        if (exposure != unsetNumber && exposure != 0)
            details << (duration ? duration->stringForObjectValue(exposure) : QString::number(exposure));
        const double celsius = version->temperature();
        if (celsius != unsetNumber)
            details << (temperature ? temperature->stringForObjectValue(celsius) : QString::number(celsius));
        const QString filter = version->filterName();
        if (!filter.isEmpty())
            details << filter;
        // Without formatters, a version "Dark" with exposure 300, temperature -10 and no filter
        // becomes "Dark (300; -10)"; with no details at all the bare name is used.
        titles << (details.isEmpty()
                       ? version->name()
                       : QStringLiteral("%1 (%2)").arg(version->name(), details.join(QStringLiteral("; "))));
    }
    return titles;
}

// The flag is only ever lowered here, so the caller must set it to true beforehand. Lowering it
// tells clearStaleChoices that a short list proves nothing.
CalibrateAdjustmentAttributesDataSource::Masters
CalibrateAdjustmentAttributesDataSource::calibrationVersions(bool& complete) const {
    const auto document = this->document();
    if (!document)
        return {};
    const graph::ContextPtr context = document->managedObjectContext();
    if (!context) {
        complete = false;
        return {};
    }
    const auto failed = [&](const QString& reason) {
        devlog::error(QStringLiteral("Calibration masters could not be listed: %1").arg(reason));
        complete = false;
    };
    // One query covers library and favourite versions of the three master types; dark flats have
    // no type of their own and are picked from the darks.
    auto predicate = graph::Predicate::parse(
        QStringLiteral("(versionState == %@ OR versionState == %@) AND (%K IN %@)"),
        {int(VersionState::library), int(VersionState::favorites), QStringLiteral("imageType"),
         QStringList{masterBiasType, masterDarkType, masterFlatType}});
    if (!predicate) {
        failed(predicate.error().localizedDescription());
        return {};
    }
    Masters result;
    // The call blocks until the block has run, which is what allows the lambda to write to result
    // and complete by reference.
    context->performAndWait([&] {
        graph::FetchRequest request = graph::FetchRequest::forEntity(MOVersion::entityName());
        request.predicate = *predicate;
        auto found = context->fetch(request);
        if (!found) {
            failed(found.error().localizedDescription());
            return;
        }
        for (auto& object : *found) {
            auto version = std::dynamic_pointer_cast<MOVersion>(object);
            if (!version)
                continue;
            // Read before the version is moved into one of the lists, since the pointer is empty
            // afterwards.
            const QString type = version->imageType();
            if (type == masterBiasType)
                result.bias.push_back(std::move(version));
            else if (type == masterDarkType)
                result.dark.push_back(std::move(version));
            else if (type == masterFlatType)
                result.flat.push_back(std::move(version));
        }
    });
    return result;
}

void CalibrateAdjustmentAttributesDataSource::fetchCalibrationVersions() const {
    Candidates next;
    if (const auto document = this->document()) {
        // Assumed complete until calibrationVersions reports a failure. Without a document this
        // line is not reached, the lists stay empty and the stored choices are left alone.
        next.complete = true;
        const bool relax = boolValue(relaxKey, false);
        Versions selected;
        // An owner that supplies m_calibrated decides which versions are matched; otherwise it is
        // the document's selection.
        if (m_calibrated) {
            selected = m_calibrated();
        } else {
            const VersionSet selection = document->selectedVersions();
            selected.assign(selection.begin(), selection.end());
        }
        // Without a master bias a dark cannot be scaled, so it must match the exposure.
        const bool darkExposure = value(biasKey).toString().isEmpty();

        // One fetch for the three kinds; each list is sorted once, and matching keeps the order.
        const Masters masters = calibrationVersions(next.complete);
        const Selection lights = selectionOf(profiled(selected));
        // Sorted once and used twice, for the dark list and for the dark flat list.
        const Profiled darks = sortedByName(profiled(masters.dark));
        next.bias =
            versionsOf(keepMatching(sortedByName(profiled(masters.bias)), lights, {false, false, relax}));
        next.dark = versionsOf(keepMatching(darks, lights, {darkExposure, false, relax}));
        // Flats are matched by filter name and rotator angle but not by exposure; the profiles are
        // kept because the dark flats are matched against them next.
        const Profiled flats =
            keepMatching(sortedByName(profiled(masters.flat)), lights, {false, true, relax});
        next.flat = versionsOf(flats);
        // Dark flats have to fit the flats, not the lights, and all the flats on offer, not just
        // the chosen one. The test for empty matters: an empty selection would match every dark.
        if (!flats.empty())
            next.darkFlat = versionsOf(keepMatching(darks, selectionOf(flats), {darkExposure, false, relax}));
    }
    for (const auto& [key, label, versions] :
         {std::tuple{biasKey, tr("Master bias"), &next.bias},
          std::tuple{darkKey, tr("Master dark"), &next.dark},
          std::tuple{flatKey, tr("Master flat"), &next.flat},
          std::tuple{darkFlatKey, tr("Master dark flat"), &next.darkFlat}}) {
        RowDescriptor row = listRow(key, label, titlesFromVersions(*versions));
        // A row with no masters gets neither titles nor values, so its list has nothing to choose
        // from.
        if (!versions->empty())
            row.values = valuesOf(*versions);
        next.listRows.append(std::move(row));
    }
    // The lists are replaced in one move once they are finished, and marked fresh before the
    // signal below, so a listener that asks for the rows gets these lists and does not start
    // another fetch.
    m_candidates = std::move(next);
    m_fresh = true;
    // One pending timer is enough: if a change forces a second fetch in the same turn, the timer
    // already waiting expires those lists too. Passing self as context drops the call if the
    // source is destroyed first.
    if (!m_expiryScheduled) {
        // Lists made in one turn of the event loop serve that turn only.
        m_expiryScheduled = true;
        auto* self = const_cast<CalibrateAdjustmentAttributesDataSource*>(this);
        QTimer::singleShot(0, self, [self] {
            self->m_expiryScheduled = false;
            self->m_fresh = false;
        });
    }
    emit candidatesRefreshed();
}

void CalibrateAdjustmentAttributesDataSource::refreshIfNeeded() const {
    if (!m_fresh)
        fetchCalibrationVersions();
}

// Resets each choice that its list does not offer. It judges by m_candidates, so the lists must be
// refreshed before it is called.
void CalibrateAdjustmentAttributesDataSource::clearStaleChoices() const {
    // Lists that may lack what exists (no document, a failed fetch) say nothing about a choice.
    if (!m_candidates.complete)
        return;
    bool changed = false;
    QVariantMap next = values();
    for (const auto& [key, versions] :
         {std::pair{biasKey, &m_candidates.bias}, std::pair{darkKey, &m_candidates.dark},
          std::pair{flatKey, &m_candidates.flat}, std::pair{darkFlatKey, &m_candidates.darkFlat}}) {
        const QVariant chosen = next.value(key);
        const QString uuid = chosen.toString();
        bool stale = false;
        // With no masters on offer, only an actual choice is stale. A missing value is left as it
        // is, because the row then has no values it could fail to match.
        if (versions->empty())
            stale = !uuid.isEmpty();
        else if (!chosen.isValid())
            stale = true; // not among the values, whose first is ""
        else if (!uuid.isEmpty())
            stale = std::none_of(versions->begin(), versions->end(),
                                 [&](const auto& v) { return v->uuid() == uuid; });
        if (stale) {
            next.insert(key, QString(QLatin1String("")));
            changed = true;
        }
    }
    if (!changed)
        return;
    auto* self = const_cast<CalibrateAdjustmentAttributesDataSource*>(this);
    // Adopted without notice, since this runs while rows are being built and a change signal would
    // mark the lists as outdated in the middle of that. The owner learns of it through the display
    // request that follows.
    self->adoptValues(std::move(next));
    scheduleNeedsDisplay();
}

// Puts the request off to a later turn, so that the section is not asked to redraw from inside its
// own call to attributes(). Requests made before the timer fires become one.
void CalibrateAdjustmentAttributesDataSource::scheduleNeedsDisplay() const {
    if (m_displayScheduled)
        return;
    m_displayScheduled = true;
    auto* self = const_cast<CalibrateAdjustmentAttributesDataSource*>(this);
    QTimer::singleShot(0, self, [self] {
        // Cleared before the request, so that a choice found stale during the redraw it causes can
        // schedule another.
        self->m_displayScheduled = false;
        self->setNeedsDisplay(true);
    });
}

// Although const, this may fetch from the library and reset stored choices. The order matters: the
// choices are checked against the lists just refreshed.
QList<RowDescriptor> CalibrateAdjustmentAttributesDataSource::attributes() const {
    refreshIfNeeded();
    clearStaleChoices();
    // A copy, so appending the check box does not add it to the cached rows, where it would pile
    // up with each call in the same turn.
    QList<RowDescriptor> rows = m_candidates.listRows;
    RowDescriptor relax;
    relax.key = relaxKey;
    relax.kind = RowKind::CheckBox;
    relax.label = tr("Relax rules");
    rows.append(std::move(relax));
    return rows;
}

} // namespace nl
