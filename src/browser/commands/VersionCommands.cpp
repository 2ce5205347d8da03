#include "browser/commands/VersionCommands.h"

#include "app/Panes.h"
#include "app/Preferences.h"
#include "app/VersionImagePairs.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/CommandHost.h"
#include "document/LibraryDocument.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "model/StackJoin.h"
#include "model/VersionRenderer.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "widgets/ViewController.h"

#include <set>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace nl::browser {

namespace {

// Removes what a new master wrote into the package: its file and its container folder.
void removeMasterFiles(const std::shared_ptr<MOVersion>& version) {
    const auto context = version ? version->managedObjectContext() : nullptr;
    if (!context)
        return;
    QString file;
    QString container;
    context->performAndWait([&] {
        if (const auto master = version->master()) {
            file = master->managedMasterURL().toLocalFile();
            container = master->masterContainerURL().toLocalFile();
        }
    });
    if (!file.isEmpty() && QFile::exists(file) && !QFile::remove(file))
        devlog::error(QStringLiteral("Failed to remove new master file '%1'").arg(file));
    if (!container.isEmpty() && QDir().rmdir(container))
        QDir().rmdir(QFileInfo(container).path()); // the group folder, when it held only this one
}

} // namespace

VersionSet VersionCommands::stepVersions(const NewVersionStepPtr& step) const {
    return step ? MOVersion::versionsWithUUIDs(step->versions, m_host.context())
                : m_host.clickedOrSelection();
}

// ---- Enabling ----

bool VersionCommands::canNewVersion() const {
    const auto document = m_host.libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    return answers->facts().triEditableLock() == 1 && answers->facts().triStack() == 0 &&
           answers->allMastersAvailable();
}

bool VersionCommands::canNewMaster() const {
    const auto document = m_host.libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    return answers->facts().triEditableLock() == 1 && answers->allStackVersionsOrAvailable();
}

QString VersionCommands::masterImageType(const QString& imageType) {
    const QString type = imageType.trimmed();
    if (type.isEmpty())
        return QStringLiteral("Master");
    // A master's type stays as it is: a master of a master dark is a master dark.
    if (type.startsWith(QLatin1String("Master"), Qt::CaseInsensitive))
        return type;
    // Each word capitalized, as the type's display form.
    QString capitalized = type.toLower();
    bool wordStart = true;
    for (QChar& c : capitalized) {
        if (wordStart && c.isLetter())
            c = c.toUpper();
        wordStart = c.isSpace();
    }
    return QStringLiteral("Master") + capitalized;
}

// ---- New Version from Master and Duplicate Version ----

void VersionCommands::newMasterVersion(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("New Master Version"));
    auto step = sender.value<NewVersionStepPtr>();
    const VersionSet versions = stepVersions(step);
    if (!step)
        step = std::make_shared<const NewVersionStep>(NewVersionStep{MOVersion::uuidsFromVersions(versions)});
    auto reload = [self = QPointer<QObject>(m_host.browserObject()),
                   weakDocument = std::weak_ptr(m_host.libraryDocument()), versions] {
        const auto document = weakDocument.lock();
        if (!self || !document)
            return;
        document->post(document::events::DidUpdateFolder{}, nullptr);
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)}, self.data());
    };
    auto change = [this, versions] {
        const auto document = m_host.libraryDocument();
        if (!document)
            return false;
        std::set<std::shared_ptr<MOMaster>> handled;
        VersionSet made;
        for (const auto& version : MOVersion::sortVersions(versions)) {
            const auto master = version->master();
            if (!master || !handled.insert(master).second)
                continue;
            const auto child = version->versionFromMasterVersion();
            if (!child)
                continue;
            child->setName(tr("Master Child %1 of %2").arg(child->versionNumber()).arg(version->name()));
            made.insert(child);
        }
        if (made.empty())
            return false;
        // A new version of a member lies in its stack: it joins it as a member.
        joinStacks(made);
        document->post(document::events::WillSelectVersions{document::versionUUIDs(made)},
                       m_host.browserObject());
        return true;
    };
    m_host.undoableAction("newMasterVersion", QVariant::fromValue(step), tr("New Version from Master"),
                          ReloadLaterOnUndo, reload, change);
}

void VersionCommands::duplicateVersion(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Duplicate Version"));
    auto step = sender.value<NewVersionStepPtr>();
    const VersionSet versions = stepVersions(step);
    if (!step)
        step = std::make_shared<const NewVersionStep>(NewVersionStep{MOVersion::uuidsFromVersions(versions)});
    auto reload = [self = QPointer<QObject>(m_host.browserObject()),
                   weakDocument = std::weak_ptr(m_host.libraryDocument()), versions] {
        const auto document = weakDocument.lock();
        if (!self || !document)
            return;
        document->post(document::events::DidUpdateFolder{}, nullptr);
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)}, self.data());
    };
    auto change = [this, versions] {
        const auto document = m_host.libraryDocument();
        if (!document)
            return false;
        VersionSet copies;
        for (const auto& version : MOVersion::sortVersions(versions)) {
            const auto copy = version->duplicateVersion();
            if (!copy)
                continue;
            copy->setName(tr("Copy %1 of %2").arg(copy->versionNumber()).arg(version->name()));
            copies.insert(copy);
        }
        if (copies.empty())
            return false;
        document->post(document::events::WillSelectVersions{document::versionUUIDs(copies)},
                       m_host.browserObject());
        return true;
    };
    m_host.undoableAction("duplicateVersion", QVariant::fromValue(step), tr("Duplicate Version"),
                          ReloadLaterOnUndo, reload, change);
}

// ---- New Master ----

void VersionCommands::newMaster(const QVariant&) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("New Master"));
    auto* window = m_host.libraryWindow();
    const auto document = m_host.libraryDocument();
    if (!window || !document)
        return;
    const VersionSet selection = m_host.clickedOrSelection();
    std::vector<std::shared_ptr<MOVersion>> versions(selection.begin(), selection.end());
    if (versions.empty())
        return;
    const QString title = tr("New Master");
    const QString namePattern = tr("Master of %1");
    app::versionImagePairProgressSheet(
        *window, std::move(versions), title,
        [this, self = QPointer<QObject>(m_host.browserObject()), weakDocument = std::weak_ptr(document),
         title, namePattern](const std::vector<app::VersionImagePair>& pairs) {
            const auto document = weakDocument.lock();
            if (!self || !document || pairs.empty())
                return;
            const auto child = contextops::privateManagedObjectContext(document->managedObjectContext());
            const auto progress = Progress::makeDiscrete(std::int64_t(pairs.size()));
            const auto activities = document->activityService();
            const auto item = activities ? activities->addActivity(title, progress, {}) : nullptr;
            QElapsedTimer started;
            started.start();
            dispatch::Queue::global()->async([this, self, child, progress, activities, item, pairs,
                                              namePattern, started] {
                std::vector<std::shared_ptr<MOVersion>> made;
                QString failure; // the first, shown when no master could be made
                bool cancelled = false;
                for (const auto& [version, image] : pairs) {
                    std::shared_ptr<MOVersion> local;
                    QString name;
                    QString type;
                    child->performAndWait([&] {
                        local =
                            std::dynamic_pointer_cast<MOVersion>(child->objectWithID(version->objectID()));
                        if (local) {
                            name = local->name();
                            type = local->imageType();
                        }
                    });
                    if (local) {
                        auto created = MOVersion::masterFromVersionImagePair({local, image});
                        if (created) {
                            child->performAndWait([&] {
                                (*created)->setImageType(masterImageType(type));
                                (*created)->setName(namePattern.arg(name));
                            });
                            made.push_back(*created);
                        } else {
                            devlog::error(QStringLiteral("New master failed for '%1': %2")
                                              .arg(name, created.error().localizedDescription()));
                            if (failure.isEmpty())
                                failure = created.error().localizedDescription();
                        }
                    }
                    progress->incrementCompletedUnitCount(1);
                    if (progress->isCancelled()) {
                        cancelled = true;
                        break;
                    }
                }
                // The row ends as other jobs' rows do ("Cancelled" comes with the cancelled
                // progress).
                if (activities && item) {
                    if (!cancelled && !made.empty())
                        item->setSubtitle(
                            tr("Completed in %1 seconds").arg(double(started.elapsed()) / 1000.0, 0, 'f', 1));
                    else if (!cancelled)
                        item->setSubtitle(failure.isEmpty() ? tr("No master was made.") : failure);
                    activities->deactivateItem(item);
                }
                if (cancelled) {
                    // Nothing of the run reaches the library, so none of its files may stay.
                    for (const auto& version : made)
                        removeMasterFiles(version);
                    return;
                }
                // The browser owns this unit: while it is there, so is the unit.
                dispatch::Queue::main()->async([this, self, child, made] {
                    if (self)
                        finishNewMaster(child, made);
                    else
                        for (const auto& version : made)
                            removeMasterFiles(version);
                });
            });
        });
}

void VersionCommands::finishNewMaster(const graph::ContextPtr& child,
                                      const std::vector<std::shared_ptr<MOVersion>>& made) {
    const auto document = m_host.libraryDocument();
    if (!document || made.empty()) {
        for (const auto& version : made)
            removeMasterFiles(version);
        return;
    }
    const auto main = document->managedObjectContext();
    Expected<void> saved;
    contextops::disableUndoRegistrationUsingBlockAndWait(main, [&] { saved = child->save(); });
    if (!saved) {
        devlog::error(QStringLiteral("%1").arg(saved.error().localizedDescription()));
        for (const auto& version : made)
            removeMasterFiles(version);
        document->presentError(saved.error());
        return;
    }
    VersionSet versions;
    for (const auto& version : made)
        if (auto object = std::dynamic_pointer_cast<MOVersion>(main->objectWithID(version->objectID())))
            versions.insert(object);
    // A new master made of a stack member joins that stack, as a member of it, and the stack is
    // made again with it.
    const VersionSet stackVersions = joinStacks(versions);
    // New masters are made without undo: an older step would be undone over another graph, so
    // the history goes, as after Stack.
    if (const auto undo = main->undoManager())
        undo->removeAllActions();
    m_host.reloadData();
    if (!stackVersions.empty())
        document->post(document::events::WillUpdateImages{document::versionUUIDs(stackVersions),
                                                          QStringList{document::propertyKeys::stackType}},
                       m_host.browserObject());
    document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)},
                   m_host.browserObject());
}

VersionSet VersionCommands::joinStacks(const VersionSet& versions) {
    VersionSet stackVersions;
    const auto document = m_host.libraryDocument();
    const auto engine = document ? document->renderEngine() : nullptr;
    const qint64 stackType =
        app::preferenceValue(m_host.preferences(), app::Preference::StackType).toLongLong();
    MOStack::enumerateVersions(versions,
                               [&](const std::shared_ptr<MOStack>& stack, const VersionSet& joined) {
                                   if (!stack || stack->isImplicit())
                                       return;
                                   if (const auto stackVersion = stack->stackVersion())
                                       stackVersions.insert(stackVersion);
                                   if (engine)
                                       stack_join::joinStack(*engine, stack, joined, stackType, nullptr,
                                                             document->console());
                               });
    if (engine)
        for (const auto& stackVersion : stackVersions)
            engine->syncAttributes(stackVersion);
    return stackVersions;
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

const BrowserActionValidator::Row versionRows[]{
    {"newMasterVersion", P::Library,
     [](B& b, const In&) { return b.versionCommands().canNewMasterVersion(); }},
    {"duplicateVersion", P::Library,
     [](B& b, const In&) { return b.versionCommands().canDuplicateVersion(); }},
    {"newMaster", P::Library, [](B& b, const In&) { return b.versionCommands().canNewMaster(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> VersionCommands::validationRows() {
    return versionRows;
}

namespace {

constexpr UnitAction<VersionCommands> kVersionActions[] = {
    {"newMasterVersion", &VersionCommands::newMasterVersion},
    {"duplicateVersion", &VersionCommands::duplicateVersion},
    {"newMaster", &VersionCommands::newMaster},
};

} // namespace

std::span<const UnitAction<VersionCommands>> VersionCommands::actions() {
    return kVersionActions;
}

} // namespace nl::browser
