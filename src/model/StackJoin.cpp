#include "model/StackJoin.h"

#include "foundation/console/NLFConsole.h"
#include "model/LibrarySchema.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/VersionRenderer.h"
#include "platform/graph/Context.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/OptionValues.h"
#include "renderoptions/RenderSteps.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace nl::stack_join {

namespace {

namespace key = renderoptions::key;
using renderoptions::Step;

// A settings key of the Align or Normalize step and what the engine reads when it is missing.
struct JoinKey {
    QString name;
    QVariant absent;
};

// Every settings key of the steps a stack's members share (besides the pick).
const std::vector<JoinKey>& joinKeys() {
    static const std::vector<JoinKey> keys = [] {
        std::vector<JoinKey> found;
        const QString prefixes[] = {QString::fromLatin1(renderoptions::stepInfo(Step::Align).prefix),
                                    QString::fromLatin1(renderoptions::stepInfo(Step::Normalize).prefix)};
        for (const auto& description : renderoptions::allKeys()) {
            if (description.isResult || description.valueType == QMetaType::UnknownType)
                continue;
            const QString name = QString::fromLatin1(description.key);
            for (const QString& prefix : prefixes)
                if (name.startsWith(prefix))
                    found.push_back({name, QVariant(QMetaType(description.valueType))});
        }
        return found;
    }();
    return keys;
}

// The value as the engine reads it: the stored one, else the key's absent value.
QVariant readValue(const QVariantMap& options, const JoinKey& joinKey) {
    const auto it = options.constFind(joinKey.name);
    return it == options.constEnd() ? joinKey.absent : *it;
}

// Whether the options hold the setting for the key: a value stored alike, or for an invalid
// setting (no member stores the key) none that reads otherwise than a missing key.
bool holdsSetting(const QVariantMap& options, const JoinKey& joinKey, const QVariant& setting) {
    if (!setting.isValid())
        return renderoptions::valuesEqual(readValue(options, joinKey), joinKey.absent);
    const auto it = options.constFind(joinKey.name);
    return it != options.constEnd() && renderoptions::valuesEqual(*it, setting);
}

// The keys of the calibration a member carries: the masters and the rules that chose them (the
// exposures and the pedestal are the frame's own, written by its render).
const std::vector<JoinKey>& calibrationKeys() {
    static const std::vector<JoinKey> keys = [] {
        const auto of = [](const auto& option) {
            return JoinKey{option.name, QVariant::fromValue(option.defaultOrAbsent())};
        };
        return std::vector<JoinKey>{of(key::calibrateEnable),       of(key::calibrateBiasUUID),
                                    of(key::calibrateDarkUUID),     of(key::calibrateFlatUUID),
                                    of(key::calibrateDarkflatUUID), of(key::calibrateRelaxRules)};
    }();
    return keys;
}

// The kind of frame a type names, a master's as its frames' ("MasterLight" is a light): a stack
// of lights and the master made of some of them is a stack of lights.
QString frameKind(const QString& imageType) {
    const QString master = QStringLiteral("Master");
    return imageType.startsWith(master, Qt::CaseInsensitive) ? imageType.mid(master.size()) : imageType;
}

// Whether the version's picture is made of raw samples, which calibration works on: not a master
// (made of rendered, already calibrated pictures).
bool takesCalibration(const MOVersion& version) {
    return !version.imageType().startsWith(QLatin1String("Master"), Qt::CaseInsensitive);
}

struct StackFacts {
    std::vector<std::shared_ptr<MOVersion>> members;
    std::shared_ptr<MOVersion> stackVersion;
    std::vector<QString> uuids; // the members'
    std::vector<bool> calibrated; // per member: whether calibration applies to its picture
    std::vector<QSize> canvases;  // the members'
    QString pickUUID;
    QString name;      // the stack version's
    QString imageType; // the kind of frame (frameKind) the members share; empty when they differ
};

StackFacts readStack(const std::shared_ptr<MOStack>& stack) {
    StackFacts facts;
    const auto context = stack->managedObjectContext();
    const auto read = [&] {
        facts.members = stack->versions();
        facts.stackVersion = stack->stackVersion();
        for (const auto& member : facts.members) {
            facts.uuids.push_back(member->uuid());
            facts.calibrated.push_back(takesCalibration(*member));
            facts.canvases.push_back(member->canvasSize());
        }
        if (const auto pick = stack->pickVersion())
            facts.pickUUID = pick->uuid();
        if (facts.stackVersion)
            facts.name = facts.stackVersion->name();
        for (std::size_t i = 0; i < facts.members.size(); ++i) {
            const QString type = frameKind(facts.members[i]->imageType());
            if (i == 0) {
                facts.imageType = type;
            } else if (type != facts.imageType) {
                facts.imageType.clear();
                break;
            }
        }
    };
    if (context)
        context->performAndWait(read);
    else
        read();
    return facts;
}

// The settings an automatic stack gives members of the image type.
QVariantMap automaticSettings(const QString& imageType, qint64 stackType) {
    QVariantMap settings;
    if (stackType == 0)
        return settings;
    if (imageType == QLatin1String("Light")) {
        key::alignEnable.write(settings, true);
        key::alignInterpolation.write(settings, 1);
        key::alignFitType.write(settings, 3);
        key::normalizeEnable.write(settings, true);
        key::normalizeMode.write(settings, 1);
    } else if (imageType == QLatin1String("Flat")) {
        key::normalizeEnable.write(settings, true);
        key::normalizeMode.write(settings, 0);
    }
    return settings;
}

// The Align and Normalize settings the joining versions take; a key none of the members stores
// maps to an invalid value.
QVariantMap joiningSettings(VersionRenderer& renderer, const StackFacts& facts, const VersionSet& joining,
                            qint64 stackType) {
    // What the members already there hold, key by key: the value read and the value stored.
    std::vector<std::optional<QVariant>> agreed(joinKeys().size());
    std::vector<QVariant> stored(joinKeys().size());
    bool anyMember = false;
    bool agree = true;
    for (const auto& member : facts.members) {
        if (joining.contains(member))
            continue;
        const QVariantMap options = renderer.renderOptions(member);
        if (options.isEmpty())
            continue;
        anyMember = true;
        for (std::size_t i = 0; i < joinKeys().size() && agree; ++i) {
            const QVariant value = readValue(options, joinKeys()[i]);
            if (!agreed[i]) {
                agreed[i] = value;
            } else if (!renderoptions::valuesEqual(*agreed[i], value)) {
                agree = false;
            }
            if (!stored[i].isValid())
                stored[i] = options.value(joinKeys()[i].name);
        }
        if (!agree)
            break;
    }
    if (!anyMember || !agree)
        return automaticSettings(facts.imageType, stackType);
    QVariantMap settings;
    for (std::size_t i = 0; i < joinKeys().size(); ++i)
        settings.insert(joinKeys()[i].name, stored[i]);
    return settings;
}

// The calibration every member already there shares (of those whose pictures take one), switched
// on: what the joining versions take. None when no member is calibrated, or when they differ,
// which `differ` then says.
std::optional<QVariantMap> sharedCalibration(VersionRenderer& renderer, const StackFacts& facts,
                                             const VersionSet& joining, bool& differ) {
    differ = false;
    std::optional<QVariantMap> shared;
    for (std::size_t m = 0; m < facts.members.size(); ++m) {
        if (!facts.calibrated[m] || joining.contains(facts.members[m]))
            continue;
        const QVariantMap options = renderer.renderOptions(facts.members[m]);
        QVariantMap calibration;
        // The masters of a step switched off calibrate nothing: they are no difference.
        if (readValue(options, calibrationKeys().front()).toBool())
            for (const JoinKey& joinKey : calibrationKeys())
                calibration.insert(joinKey.name, readValue(options, joinKey));
        if (!shared) {
            shared = calibration;
            continue;
        }
        const bool same = std::ranges::all_of(calibrationKeys(), [&](const JoinKey& joinKey) {
            return renderoptions::valuesEqual(shared->value(joinKey.name), calibration.value(joinKey.name));
        });
        if (!same) {
            differ = true;
            return std::nullopt;
        }
    }
    if (!shared || shared->isEmpty())
        return std::nullopt;
    return shared;
}

// The canvas of the calibrated members (the masters' size), or an invalid size.
QSize calibratedCanvas(const StackFacts& facts, const VersionSet& joining) {
    for (std::size_t m = 0; m < facts.members.size(); ++m)
        if (facts.calibrated[m] && !joining.contains(facts.members[m]))
            return facts.canvases[m];
    return {};
}

} // namespace

VersionSet joinStack(VersionRenderer& renderer, const std::shared_ptr<MOStack>& stack,
                     const VersionSet& joining, qint64 stackType, PriorOptions* prior,
                     const std::shared_ptr<NLFConsole>& console) {
    VersionSet changed;
    if (!stack)
        return changed;
    const StackFacts facts = readStack(stack);
    // The renders learn the stack's members and pick first: a member's options below then reach
    // the stack it is in now, and the pick its alignment needs is that stack's.
    for (const auto& member : facts.members)
        renderer.syncAttributes(member);
    if (facts.stackVersion)
        renderer.syncAttributes(facts.stackVersion);
    const QVariantMap settings = joiningSettings(renderer, facts, joining, stackType);
    bool calibrationsDiffer = false;
    const auto calibration = sharedCalibration(renderer, facts, joining, calibrationsDiffer);
    const QSize canvas = calibratedCanvas(facts, joining);
    std::size_t uncalibrated = 0; // joining frames left with their own calibration
    for (std::size_t m = 0; m < facts.members.size(); ++m) {
        const auto& member = facts.members[m];
        // A version that never had options of its own joins too: stacked as it lies, it would
        // put a second image of every star beside the aligned members'.
        const QVariantMap before = renderer.renderOptions(member);
        QVariantMap options = before;
        bool adjusted = false;
        if (!facts.pickUUID.isEmpty() && options.value(key::pickUUID.name).toString() != facts.pickUUID)
            key::pickUUID.write(options, facts.pickUUID);
        if (joining.contains(member))
            for (const JoinKey& joinKey : joinKeys()) {
                const auto setting = settings.constFind(joinKey.name);
                if (setting == settings.constEnd() || holdsSetting(options, joinKey, *setting))
                    continue;
                if (setting->isValid())
                    options.insert(joinKey.name, *setting);
                else
                    options.remove(joinKey.name);
                adjusted = true;
            }
        if (joining.contains(member) && facts.calibrated[m]) {
            if (calibration && facts.canvases[m] == canvas) {
                for (const JoinKey& joinKey : calibrationKeys()) {
                    const QVariant setting = calibration->value(joinKey.name);
                    if (holdsSetting(options, joinKey, setting))
                        continue;
                    options.insert(joinKey.name, setting);
                    adjusted = true;
                }
            } else if (calibrationsDiffer) {
                ++uncalibrated;
            }
        }
        if (options == before)
            continue;
        if (prior)
            (*prior)[facts.uuids[m]] = before;
        renderer.sync(member, options);
        // The stacking method 0 leaves the flag of a version that took only the pick as it was.
        if (adjusted || (stackType != 0 && joining.contains(member))) {
            const bool hasAdjustments = renderoptions::hasAdjustments(options);
            if (const auto context = member->managedObjectContext())
                context->performAndWait([&] { member->setHasAdjustments(hasAdjustments); });
        }
        changed.insert(member);
    }
    if (uncalibrated > 0) {
        const auto& said = console ? console : NLFConsole::sharedConsole();
        said->warning(QStringLiteral("stack"),
                      QStringLiteral("The members of “%@” are calibrated with different masters: %lu "
                                     "frame(s) joined it with their own calibration."),
                      facts.name, static_cast<qulonglong>(uncalibrated));
    }
    return changed;
}

namespace {

// Runs the block inside the versions' context.
void inContextOf(const VersionSet& versions, const std::function<void()>& block) {
    const auto context = versions.empty() ? nullptr : (*versions.begin())->managedObjectContext();
    if (context)
        context->performAndWait(block);
    else
        block();
}

// The explicit stack the others join when a stack is made of the versions (inside their context).
std::shared_ptr<MOStack> joinedStack(const VersionSet& versions) {
    if (versions.empty())
        return nullptr;
    const auto sorted = MOVersion::sortVersions(versions);
    const auto explicitStack = [](const std::shared_ptr<MOVersion>& version) {
        auto stack = version->stack();
        return stack && !stack->isImplicit() ? stack : nullptr;
    };
    if (auto stack = explicitStack(sorted.front()))
        return stack;
    std::shared_ptr<MOStack> base;
    std::map<const MOStack*, std::size_t> counts;
    std::size_t most = 0;
    for (const auto& version : sorted)
        if (const auto stack = explicitStack(version))
            if (const std::size_t count = ++counts[stack.get()]; count > most) {
                most = count;
                base = stack;
            }
    return base;
}

} // namespace

VersionSet joiningVersions(const VersionSet& versions) {
    VersionSet joining;
    inContextOf(versions, [&] {
        const auto base = joinedStack(versions);
        for (const auto& version : versions)
            if (!base || version->stack() != base)
                joining.insert(version);
    });
    return joining;
}

StackVersionSettings joinedStackVersionSettings(VersionRenderer& renderer, const VersionSet& versions) {
    StackVersionSettings settings;
    std::shared_ptr<MOVersion> stackVersion;
    inContextOf(versions, [&] {
        const auto base = joinedStack(versions);
        stackVersion = base ? base->stackVersion() : nullptr;
        if (!stackVersion)
            return;
        settings.found = true;
        settings.wcs = stackVersion->wcs();
        settings.rightAscension = stackVersion->rightAscension();
        settings.declination = stackVersion->declination();
        settings.positionAngle = stackVersion->positionAngle();
        settings.pixelScaleWidth = stackVersion->pixelScaleWidth();
        settings.pixelScaleHeight = stackVersion->pixelScaleHeight();
        settings.constellation = stackVersion->constellation();
    });
    if (stackVersion)
        settings.options = renderer.renderOptions(stackVersion);
    return settings;
}

void giveStackVersionSettings(VersionRenderer& renderer, const StackVersionSettings& settings,
                              const std::shared_ptr<MOVersion>& stackVersion) {
    if (!settings.found || !stackVersion)
        return;
    QString pickUUID;
    inContextOf({stackVersion}, [&] {
        if (const auto own = std::dynamic_pointer_cast<MOStackVersion>(stackVersion))
            if (const auto stack = own->versionStack())
                if (const auto pick = stack->pickVersion())
                    pickUUID = pick->uuid();
        if (settings.wcs.isEmpty())
            return;
        stackVersion->setWcs(settings.wcs);
        stackVersion->setRightAscension(settings.rightAscension);
        stackVersion->setDeclination(settings.declination);
        stackVersion->setPositionAngle(settings.positionAngle);
        stackVersion->setPixelScaleWidth(settings.pixelScaleWidth);
        stackVersion->setPixelScaleHeight(settings.pixelScaleHeight);
        stackVersion->setConstellation(settings.constellation);
    });
    if (settings.options.isEmpty())
        return;
    QVariantMap options = settings.options;
    if (pickUUID.isEmpty())
        options.remove(key::pickUUID.name);
    else
        key::pickUUID.write(options, pickUUID);
    renderer.sync(stackVersion, options);
}

} // namespace nl::stack_join
