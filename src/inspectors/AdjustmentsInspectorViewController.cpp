/*
 * Chooses which versions the sections of three settings inspectors read and edit, and when those
 * sections can be shown. The base class holds the sources and builds the sections; the overrides
 * here supply the version lists and wrap its reload. For the image adjustments,
 * validateDataSource() notes options that are not known yet in m_optionsMissing, which reload()
 * clears beforehand and afterwards turns into a delayed retry. The crop inspector computes a size
 * limit before its source loads, and the stack inspector puts a focused stack ahead of the
 * selection.
 */
#include "inspectors/AdjustmentsInspectorViewController.h"

#include "app/Preferences.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "document/DocumentClock.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "renderoptions/OptionKeys.h"

#include <cmath>

namespace nl::inspectors {

namespace n = document::notifications;

namespace {

// Calibrate goes in front of the shared image sources. The constructor finds it again by its type,
// so nothing here depends on that position.
owners::AdjustmentSources imageSources() {
    owners::AdjustmentSources sources{new CalibrateAdjustmentAttributesDataSource};
    sources.append(makeImageAdjustmentSources(nullptr));
    return sources;
}

// The user's stacking method for a stack without one.
int userStackType(const app::Preferences* preferences) {
    return int(app::preferenceValue(preferences, app::Preference::StackType).toLongLong());
}

} // namespace

// ---- Adjustments ----

AdjustmentsInspectorViewController::AdjustmentsInspectorViewController(
    const app::PaneContext& context, std::shared_ptr<document::DocumentClock> clock, QObject* parent)
    : BaseAdjustmentsInspectorViewController(context, imageSources(), parent),
      m_clock(clock ? std::move(clock)
                    : (context.document && context.document->options().clock
                           ? context.document->options().clock
                           : document::DocumentClock::system())) {
    setObjectName(QStringLiteral("AdjustmentsInspectorViewController"));
    // The source gets a function rather than a list, so the versions are worked out from the
    // selection at the moment it asks.
    for (auto* source : adjustmentSources())
        if (auto* calibrate = qobject_cast<CalibrateAdjustmentAttributesDataSource*>(source))
            calibrate->setCalibratedVersions([this] { return calibratedVersions(); });
}

// The scheduled block captures a bare this, so it must be cancelled before the object goes.
AdjustmentsInspectorViewController::~AdjustmentsInspectorViewController() {
    cancelRetry();
}

owners::SectionApplies
AdjustmentsInspectorViewController::validateDataSource(const BaseAdjustmentAttributesDataSource& source,
                                                       const owners::Versions& versions) {
    // The first section asked during a reload fills this. The list is not read again: its shared
    // pointers keep the masters alive until reload() drops them. The engaged optional marks the
    // work as done, so an empty selection counts too.
    if (!m_masters) {
        m_masters.emplace();
        m_masters->reserve(versions.size());
        for (const auto& version : versions)
            m_masters->push_back(version->master());
    }
    // Calibrate is judged on the same list that versionsFor() lets it edit: the members in place
    // of their stack version.
    const auto answer = owners::sectionApplies(
        source, isCalibrate(source) ? calibratedVersions() : versions,
        [this](const auto& v) { return optionsOf(v); }, [this](const auto& v) { return imageOf(v); });
    // One undecided section is enough for a retry. The flag is not cleared here, since a later
    // section with a definite answer must not hide an earlier missing one.
    if (answer == owners::SectionApplies::NotYet)
        m_optionsMissing = true;
    return answer;
}

bool AdjustmentsInspectorViewController::isCalibrate(const BaseAdjustmentAttributesDataSource& source) const {
    return qobject_cast<const CalibrateAdjustmentAttributesDataSource*>(&source) != nullptr;
}

// Keeps the order of the selection and lists a version once, at its first place. With A and a
// stack of A and B selected, in that order, the result is A, B: the member A is already in the
// set.
owners::Versions AdjustmentsInspectorViewController::calibratedVersions() const {
    owners::Versions versions;
    VersionSet seen;
    const auto add = [&](const std::shared_ptr<MOVersion>& version) {
        if (seen.insert(version).second)
            versions.push_back(version);
    };
    for (const auto& version : selectedList()) {
        const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version);
        const auto stack = stackVersion ? stackVersion->versionStack() : nullptr;
        // Holds for a plain version and also for a stack version that has no stack; both stand for
        // themselves.
        if (!stack) {
            add(version);
            continue;
        }
        for (const auto& member : stack->versions())
            add(member);
    }
    return versions;
}

owners::Versions
AdjustmentsInspectorViewController::versionsFor(const BaseAdjustmentAttributesDataSource& source) const {
    return isCalibrate(source) ? calibratedVersions() : selectedList();
}

void AdjustmentsInspectorViewController::didWrite(const BaseAdjustmentAttributesDataSource& source) {
    const auto engine = renderEngine();
    if (!engine || !isCalibrate(source))
        return;
    // The members are calibrated now: a stacked picture calibrated again would lose each master
    // twice.
    owners::Versions stacks;
    // Picks out the stack versions whose own calibration is still on, so that a second edit finds
    // none and writes nothing.
    for (const auto& version : selectedList())
        if (version->isStackMasterVersion() &&
            renderoptions::key::calibrateEnable.read(engine->renderOptions(version)))
            stacks.push_back(version);
    if (!stacks.empty())
        owners::writeOptions(*engine, stacks, {{renderoptions::key::calibrateEnable.name, false}}, true);
}

// The order matters: the flag is cleared before the base validates its sections and read after it,
// and the masters are released once the sections no longer ask for them.
void AdjustmentsInspectorViewController::reload() {
    m_optionsMissing = false;
    BaseAdjustmentsInspectorViewController::reload();
    m_masters.reset();
    if (m_optionsMissing)
        scheduleRetry();
    else
        cancelRetry();
}

void AdjustmentsInspectorViewController::scheduleRetry() {
    cancelRetry();
    // The handle is dropped before reloading, because that reload may schedule the next retry;
    // clearing it afterwards would lose the new one.
    m_retry = m_clock->schedule(kRetryDelay, [this] {
        m_retry.reset();
        reloadData();
    });
}

void AdjustmentsInspectorViewController::cancelRetry() {
    if (m_retry)
        m_retry->cancel();
    m_retry.reset();
}

// ---- Crop ----

CropInspectorViewController::CropInspectorViewController(const app::PaneContext& context, QObject* parent)
    : BaseAdjustmentsInspectorViewController(context, makeCropAdjustmentSources(nullptr), parent) {
    setObjectName(QStringLiteral("CropInspectorViewController"));
}

void CropInspectorViewController::sourcesWillLoad(const owners::Versions& versions) {
    namespace key = renderoptions::key;
    // Stays empty for an empty selection too, which the crop source receives as no limit.
    std::optional<Size> largest;
    for (const auto& version : versions) {
        const QSize canvas = version ? version->canvasSize() : QSize();
        if (canvas.isEmpty()) {
            // Discards what earlier versions gave, and the break keeps later ones from setting a
            // limit again.
            largest.reset(); // a picture of unknown size: no limit
            break;
        }
        Size picture{double(canvas.width()), double(canvas.height())};
        // The crop comes after binning, which divides the picture by whole factors.
        const QVariantMap options = optionsOf(version);
        if (key::binningEnable.read(options)) {
            // Fractions of a factor are dropped: a 6001 by 4000 canvas with factors 2.7 and 2 is
            // divided by 2 and 2, giving 3000 by 2000 after rounding down. If either factor is
            // below 1, neither side is divided, which also rules out a division by zero.
            const double x = std::trunc(key::binningX.read(options));
            const double y = std::trunc(key::binningY.read(options));
            if (x >= 1 && y >= 1)
                picture = {std::floor(picture.width / x), std::floor(picture.height / y)};
        }
        // Width and height are maximised separately: 6000 by 4000 and 4000 by 6000 give 6000 by
        // 6000, a size neither picture has.
        largest = Size{std::max(largest ? largest->width : 0.0, picture.width),
                       std::max(largest ? largest->height : 0.0, picture.height)};
    }
    for (auto* source : adjustmentSources())
        if (auto* crop = qobject_cast<CropAdjustmentAttributesDataSource*>(source))
            crop->setPictureSize(largest);
}

// ---- Stack ----

StackInspectorViewController::StackInspectorViewController(const app::PaneContext& context, QObject* parent)
    : BaseAdjustmentsInspectorViewController(
          context, makeStackAdjustmentSources(userStackType(context.preferences), nullptr), parent) {
    setObjectName(QStringLiteral("StackInspectorViewController"));
    // A changed stacking method is what a stack without one shows from now on.
    if (const app::Preferences* preferences = context.preferences)
        connect(preferences, &app::Preferences::changed, this, [this, preferences](const QStringList& keys) {
            if (!app::Preferences::contains(keys, app::Preference::StackType))
                return;
            // The new default reaches the source even without a view; the reload has to come after
            // it to show the new method.
            for (auto* source : adjustmentSources())
                if (auto* stack = qobject_cast<StackAdjustmentAttributesDataSource*>(source))
                    stack->setDefaultStackType(userStackType(preferences));
            if (view())
                reloadData();
        });
    subscribe<document::events::DidFocusStack>([this](const document::events::DidFocusStack& event) {
        const auto stack = document::lookUpStack(libraryDocument(), event.uuid);
        // An event whose stack is not found clears the focus, which brings back the ordinary
        // selection.
        m_focusedStack = stack ? stack->uuid() : QString();
        reloadData();
    });
}

// Looks the focused stack up by UUID on each call. If it is gone or has no stack version, the call
// falls through to the selection.
VersionSet StackInspectorViewController::selectedVersions() const {
    const auto document = libraryDocument();
    if (document && !m_focusedStack.isEmpty())
        if (const auto stack = MOStack::stackWithUUID(m_focusedStack, document->managedObjectContext()))
            if (const auto version = stack->stackVersion())
                return {std::static_pointer_cast<MOVersion>(version)};
    return BaseAdjustmentsInspectorViewController::selectedVersions();
}

owners::Versions StackInspectorViewController::members() const {
    owners::Versions all;
    for (const auto& version : selectedVersions())
        if (const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version))
            if (const auto stack = stackVersion->versionStack())
                for (const auto& member : stack->versions())
                    all.push_back(member);
    return all;
}

owners::Versions
StackInspectorViewController::versionsFor(const BaseAdjustmentAttributesDataSource& source) const {
    // The stack and weight sources come first, then alignment and normalization.
    const auto& sources = adjustmentSources();
    // Sources are told apart by position, so the order in which makeStackAdjustmentSources()
    // returns them decides which versions an edit reaches.
    const bool stackHalf = sources.size() >= 2 && (sources[0] == &source || sources[1] == &source);
    return stackHalf ? selectedList() : members();
}

void StackInspectorViewController::reload() {
    // Asks the overridden selectedVersions(), so a focused stack passes this test even when the
    // selection holds no stack version.
    if (MOVersion::triStackVersions(selectedVersions()) != 1)
        return showPlaceholder(tr("No Stack Selection"));
    BaseAdjustmentsInspectorViewController::reload();
}

} // namespace nl::inspectors
