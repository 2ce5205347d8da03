#include "solversheets/SolverHints.h"

#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace nl {

namespace {

std::optional<QString> optionalName(const QString& name) {
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
}

std::optional<QDateTime> optionalDate(const QDateTime& date) {
    return date.isValid() ? std::optional<QDateTime>(date) : std::nullopt;
}

// Read on the version's context.
std::shared_ptr<const VersionHintSnapshot> snapshotOf(const MOVersion& version) {
    std::shared_ptr<const VersionHintSnapshot> masterSnapshot;
    QString masterUUID;
    if (const auto master = version.master())
        if (const auto masterVersion = master->masterVersion()) {
            masterUUID = masterVersion->uuid();
            if (masterUUID != version.uuid())
                masterSnapshot = std::make_shared<VersionHintSnapshot>(
                    masterUUID, optionalName(masterVersion->name()), masterVersion->rightAscension(),
                    masterVersion->declination(), optionalDate(masterVersion->exposureDate()));
        }
    return std::make_shared<VersionHintSnapshot>(
        version.uuid(), optionalName(version.name()), version.rightAscension(), version.declination(),
        optionalDate(version.exposureDate()), masterUUID, std::move(masterSnapshot));
}

template <typename Block>
void inContext(const MOVersion& version, Block&& block) {
    if (const auto context = version.managedObjectContext())
        context->performAndWait(std::forward<Block>(block));
    else
        block();
}

} // namespace

VersionHintSnapshot::VersionHintSnapshot(QString uuid, std::optional<QString> name, double rightAscension,
                                         double declination, std::optional<QDateTime> exposureDate,
                                         QString masterVersionUUID,
                                         std::shared_ptr<const VersionHintSnapshot> masterVersion)
    : m_uuid(std::move(uuid)), m_name(std::move(name)), m_rightAscension(rightAscension),
      m_declination(declination), m_exposureDate(std::move(exposureDate)),
      m_masterVersionUUID(std::move(masterVersionUUID)), m_masterVersion(std::move(masterVersion)) {}

std::shared_ptr<const VersionHintSnapshot>
VersionHintSnapshot::make(const std::shared_ptr<MOVersion>& version) {
    if (!version)
        return nullptr;
    std::shared_ptr<const VersionHintSnapshot> snapshot;
    inContext(*version, [&] { snapshot = snapshotOf(*version); });
    return snapshot;
}

QString hintVersionUUID(const WCSHint& hint) {
    const auto* snapshot = dynamic_cast<const VersionHintSnapshot*>(hint.version.get());
    return snapshot ? snapshot->uuid() : QString();
}

bool hintServes(const WCSHint& hint, const SolveTarget& target) {
    if (!hint.version)
        return true;
    const QString uuid = hintVersionUUID(hint);
    return !uuid.isEmpty() && (uuid == target.uuid || uuid == target.masterVersionUUID);
}

HintButtonRules hintButtonRules(const std::vector<WCSHint>& hints, const std::vector<SolveTarget>& targets) {
    HintButtonRules rules;
    bool covered = true;
    if (targets.empty())
        covered = true;
    else if (hints.empty())
        covered = false;
    else {
        bool anyForEvery = false;
        std::unordered_set<QString> named;
        named.reserve(hints.size());
        for (const WCSHint& hint : hints) {
            if (!hint.version) {
                anyForEvery = true;
                break;
            }
            if (QString uuid = hintVersionUUID(hint); !uuid.isEmpty())
                named.insert(std::move(uuid));
        }
        if (!anyForEvery)
            covered = std::all_of(targets.begin(), targets.end(), [&](const SolveTarget& target) {
                return named.contains(target.uuid) ||
                       (!target.masterVersionUUID.isEmpty() && named.contains(target.masterVersionUUID));
            });
    }
    rules.covered = covered;
    rules.allowsMultipleSelection = covered;
    rules.matchAllEnabled = !hints.empty() && (covered || hints.size() == 1);
    rules.placeholder = hints.size() >= 2 ? QStringLiteral("Multiple Values") : QString();
    return rules;
}

void LocalSolverSettings::registerDefaults(UserDefaults& defaults) {
    defaults.registerDefaults(
        {{pixelScaleKey, 1.0}, {autoPixelScaleKey, true}, {limitKey, 100.0}, {autoLimitKey, true}});
}

LocalSolverSettings LocalSolverSettings::read(const UserDefaults& defaults) {
    LocalSolverSettings settings;
    settings.pixelScale = defaults.doubleForKey(pixelScaleKey);
    settings.autoPixelScale = defaults.boolForKey(autoPixelScaleKey);
    settings.limit = defaults.doubleForKey(limitKey);
    settings.autoLimit = defaults.boolForKey(autoLimitKey);
    return settings;
}

void LocalSolverSettings::write(UserDefaults& defaults) const {
    defaults.setDouble(pixelScale, pixelScaleKey);
    defaults.setBool(autoPixelScale, autoPixelScaleKey);
    defaults.setDouble(limit, limitKey);
    defaults.setBool(autoLimit, autoLimitKey);
}

PlateSolverRequestOptions LocalSolverSettings::requestOptions(double pixelScaleFromImage) const {
    PlateSolverRequestOptions options;
    if (pixelScaleFromImage > 0)
        options.pixelScaleFromImage = pixelScaleFromImage;
    // A value that is no number (a field left empty) takes the lower end.
    if (!autoPixelScale)
        options.pixelScale = std::isnan(pixelScale) ? 0.1 : std::clamp(pixelScale, 0.1, 60.0);
    if (!autoLimit)
        options.maxPoints = std::isnan(limit) ? 10.0 : std::clamp(std::floor(limit), 10.0, 1000.0);
    return options;
}

double pixelScaleFromVersions(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    for (const auto& version : versions) {
        if (!version)
            continue;
        double width = 0;
        double height = 0;
        inContext(*version, [&] {
            width = version->pixelScaleWidth();
            height = version->pixelScaleHeight();
        });
        if (width > 0 && height > 0)
            return (width + height) / 2 * 3600;
    }
    return 0;
}

} // namespace nl
