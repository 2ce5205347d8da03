#include "browser/commands/FolderCommands.h"

#include "browser/AlbumMenuBuilder.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionDragPayload.h"
#include "browser/commands/CommandHost.h"
#include "document/LibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/ViewController.h"

#include <algorithm>
#include <typeinfo>
#include <unordered_map>

#include <QAction>
#include <QMenu>

namespace nl::browser {

namespace {

constexpr int InLibrary = 1;
constexpr int Favorite = 4;
constexpr int Archived = 8;
constexpr int Trashed = 16;

// Counters count an album's members; a stack version stands for nothing of its own.
void adjustCounter(const std::shared_ptr<MOVersion>& version, int delta) {
    if (!version->isStackMasterVersion())
        album_counters::adjust(version, delta);
}

// Whether versions are members of explicit stacks, the kind of each stack read once: a library's
// versions share few stacks, and a version's own stack ID is read without making the stack.
class ExplicitStackMembers {
public:
    bool contains(const MOVersion& version) {
        if (typeid(version) != typeid(MOVersion)) // a stack version answers for itself
            return version.isSubVersion();
        const graph::ObjectID stack = version.objectID(MOVersion::Key::stack.index);
        if (!stack)
            return false;
        auto [it, added] = m_explicit.try_emplace(stack);
        if (added)
            it->second = version.isSubVersion();
        return it->second;
    }

private:
    std::unordered_map<graph::ObjectID, bool> m_explicit;
};

// A stack in the Trash whole: its stack version went there with its members, which stay in it
// until they are put back or erased.
bool isTrashed(const MOStack& stack) {
    const auto stackVersion = stack.stackVersion();
    return stackVersion && stackVersion->versionState() == Trashed;
}

// Whether the versions are every member of the stack that is not in `state` already.
bool holdsEveryMember(const MOStack& stack, const VersionSet& versions, int state) {
    return std::ranges::all_of(stack.versions(), [&](const std::shared_ptr<MOVersion>& member) {
        return versions.contains(member) || member->versionState() == state;
    });
}

// The album UUID a command was sent with: the string itself, or the data() of an action.
QString albumUuidOf(const QVariant& sender) {
    if (sender.typeId() == QMetaType::QString)
        return sender.toString();
    if (auto* action = qobject_cast<QAction*>(sender.value<QObject*>()))
        return action->data().toString();
    return {};
}

} // namespace

// ---- Tests ----

bool FolderCommands::canMoveVersionsToTrash() const {
    return !m_host.isLibraryLocked() && m_host.selectionAnswers()->expandedFacts().triEditable() == 1;
}

bool FolderCommands::canPutBackVersions() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    if (!(facts.state & (Archived | Trashed)))
        return false;
    return !(facts.state & Archived) || facts.triEditable() == 1;
}

bool FolderCommands::canAddVersionsToFavorites() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    return facts.count > 0 && facts.triEditable() == 1 && facts.triExplicit() == 0 &&
           !(facts.state & Favorite);
}

bool FolderCommands::canRemoveVersionsFromFavorites() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    return facts.count > 0 && (facts.state & Favorite);
}

bool FolderCommands::canMoveToAlbum(bool add) const {
    if (m_host.isLibraryLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    if (answers->facts().count == 0)
        return false;
    return add || (answers->expandedFacts().triEditable() == 1 && answers->facts().triExplicit() == 0);
}

bool FolderCommands::canRemoveFromAlbum() const {
    if (m_host.isLibraryLocked())
        return false;
    const auto album = std::dynamic_pointer_cast<MOAlbum>(m_host.folder());
    if (!album || album->folderType() != 1 || !album->isEditableFolder())
        return false;
    const auto answers = m_host.selectionAnswers();
    return answers->facts().heldBy(*album) && answers->expandedFacts().triEditable() == 1 &&
           answers->isComplete();
}

bool FolderCommands::canShowInAlbum() const {
    const auto album = m_host.selectionAnswers()->facts().commonAlbum();
    return album && album != m_host.folder();
}

bool FolderCommands::canMoveToNewAlbum(bool add) const {
    if (m_host.isLibraryLocked())
        return false;
    if (const auto shown = m_host.folder(); shown && shown->folderType() == 1 && !shown->isEditableFolder())
        return false;
    const auto answers = m_host.selectionAnswers();
    if (answers->facts().count == 0)
        return false;
    return add || (answers->expandedFacts().triEditable() == 1 && answers->facts().triExplicit() == 0);
}

// ---- Folder state ----

void FolderCommands::moveVersionsToTrash(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Move Image To Trash"));
    runVersionStep<FolderStep>(
        m_host, "moveVersionsToTrash", sender, tr("Move To Trash"), 0,
        [this](const FolderStep&, bool) { folderStateReload(); },
        [this](FolderStep& step) {
            const auto ctx = m_host.context();
            VersionSet changed = expandedStepVersions(m_host, step);
            std::erase_if(changed, [](const auto& version) { return version->versionState() == Trashed; });
            VersionSet explicitMembers;
            ExplicitStackMembers explicitStacks;
            for (const auto& version : changed)
                if (explicitStacks.contains(*version))
                    explicitMembers.insert(version);
            // A stack all of whose members go stays whole, its stack version in the Trash with
            // them: what the user gave it comes back with Put Back. Members of other explicit
            // stacks first leave them for their albums' implicit stacks.
            VersionSet leaving;
            VersionSet wholeStacks;
            MOStack::enumerateVersions(explicitMembers,
                                       [&](const std::shared_ptr<MOStack>& stack, const VersionSet& group) {
                                           const auto stackVersion = stack ? stack->stackVersion() : nullptr;
                                           if (stackVersion && holdsEveryMember(*stack, group, Trashed))
                                               wholeStacks.insert(stackVersion);
                                           else
                                               leaving.insert(group.begin(), group.end());
                                       });
            MOAlbum::enumerateVersions(
                leaving, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                    if (album)
                        MOStack::unstack(group, album, ctx);
                });
            for (const auto& version : changed) {
                adjustCounter(version, -1);
                version->setVersionState(Trashed);
                adjustCounter(version, +1);
            }
            for (const auto& stackVersion : wholeStacks) {
                stackVersion->setVersionState(Trashed);
                changed.insert(stackVersion);
            }
            step.versions = MOVersion::uuidsFromVersions(changed);
            if (const auto focused = m_host.stack(); focused && (!focused->album() || isTrashed(*focused)))
                if (const auto document = m_host.libraryDocument())
                    document->post(document::events::WillSelectFolder{document::uuidOf(m_host.folder())},
                                   m_host.browserObject());
            return true;
        });
}

void FolderCommands::putBackVersions(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Put Back Image"));
    runVersionStep<FolderStep>(
        m_host, "putBackVersions", sender, tr("Put Back"), 0,
        [this](const FolderStep&, bool) { folderStateReload(); },
        [this](FolderStep& step) {
            const auto ctx = m_host.context();
            // A stack in the Trash comes back whole with its stack version: chosen itself, or
            // through every member it took there. Members chosen without the rest of such a stack
            // come back loose, as members trashed alone do.
            VersionSet members;
            VersionSet wholeStacks;
            for (const auto& version : stepVersions(m_host, step)) {
                const auto stack = version->isStackMasterVersion()
                                       ? std::static_pointer_cast<MOStackVersion>(version)->versionStack()
                                       : nullptr;
                if (!stack) {
                    members.insert(version);
                } else if (version->versionState() != InLibrary) {
                    wholeStacks.insert(version);
                    for (const auto& member : stack->versions())
                        members.insert(member);
                }
            }
            VersionSet loose;
            MOStack::enumerateVersions(
                members, [&](const std::shared_ptr<MOStack>& stack, const VersionSet& group) {
                    if (!stack || !isTrashed(*stack) || wholeStacks.contains(stack->stackVersion()))
                        return;
                    if (holdsEveryMember(*stack, group, InLibrary))
                        wholeStacks.insert(stack->stackVersion());
                    else
                        loose.insert(group.begin(), group.end());
                });
            const auto comeBackLoose = [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group,
                                           bool&) { MOStack::unstack(group, album, ctx); };
            MOAlbum::enumerateVersions(loose, comeBackLoose);
            for (const auto& version : members) {
                if (version->versionState() == InLibrary)
                    continue;
                adjustCounter(version, -1);
                version->setVersionState(InLibrary);
                step.versions.insert(version->uuid());
            }
            for (const auto& stackVersion : wholeStacks) {
                stackVersion->setVersionState(InLibrary);
                step.versions.insert(stackVersion->uuid());
            }
            return true;
        });
}

void FolderCommands::addVersionsToFavorites(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Add Image To Favorites"));
    setFolderState("addVersionsToFavorites", sender, tr("Add To Favorites"), Favorite,
                   [](int state) { return state != Favorite; });
}

void FolderCommands::removeVersionsFromFavorites(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Remove Image From Favorites"));
    setFolderState("removeVersionsFromFavorites", sender, tr("Remove From Favorites"), InLibrary,
                   [](int state) { return state == Favorite; });
}

// One step that moves the clicked or selected versions whose state `from` picks into `state`.
// The counters count no version in the library's own state.
void FolderCommands::setFolderState(const QByteArray& name, const QVariant& sender, const QString& actionName,
                                    int state, bool (*from)(int)) {
    runVersionStep<FolderStep>(
        m_host, name, sender, actionName, 0, [this](const FolderStep&, bool) { folderStateReload(); },
        [this, state, from](FolderStep& step) {
            for (const auto& version : stepVersions(m_host, step)) {
                if (!from(version->versionState()))
                    continue;
                adjustCounter(version, -1);
                version->setVersionState(state);
                if (state != InLibrary)
                    adjustCounter(version, +1);
                step.versions.insert(version->uuid());
            }
            return true;
        });
}

// The refresh of a step that changed which folders show the versions.
void FolderCommands::folderStateReload() {
    if (const auto document = m_host.libraryDocument())
        document->post(document::events::DidUpdateFolder{}, m_host.browserObject());
    m_host.reloadData();
}

// ---- Albums ----

void FolderCommands::moveToAlbum(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Move Image To Album"));
    moveToAlbum(sender, "moveToAlbum", false);
}

void FolderCommands::addToAlbum(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Add Image To Album"));
    moveToAlbum(sender, "addToAlbum", true);
}

void FolderCommands::moveToAlbum(const QVariant& sender, const QByteArray& action, bool duplicate) {
    runVersionStep<FolderStep>(
        m_host, action, sender, duplicate ? tr("Add to Album") : tr("Move to Album"), ReloadLaterOnUndo,
        [this, duplicate](const FolderStep& step, bool) {
            const auto document = m_host.libraryDocument();
            if (!document)
                return;
            document->post(document::events::DidUpdateFolder{}, m_host.browserObject());
            if (duplicate)
                return;
            document->post(document::events::WillUpdateVersions{document::versionUUIDs(
                               MOVersion::versionsWithUUIDs(step.versions, m_host.context()))},
                           m_host.browserObject());
            m_host.reloadData();
        },
        [this, duplicate](FolderStep& step) {
            const auto ctx = m_host.context();
            step.target = albumUuidOf(step.sender);
            step.sender = step.target; // keep the value, never the menu item
            const auto album = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(step.target, ctx));
            const VersionSet versions = m_host.clickedOrSelection();
            if (!album || !album->isEditableFolder() || versions.empty())
                return false;
            album->moveVersions(versions, duplicate);
            if (!duplicate) {
                step.versions = MOVersion::uuidsFromVersions(versions);
                if (const auto document = m_host.libraryDocument())
                    document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)},
                                   m_host.browserObject());
            }
            return true;
        });
}

void FolderCommands::removeFromAlbum(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Remove Image From Album"));
    runVersionStep<FolderStep>(
        m_host, "removeFromAlbum", sender, tr("Remove from Album"), 0,
        [this](const FolderStep&, bool) { folderStateReload(); },
        [this](FolderStep& step) {
            // A drop names the album the versions leave; a menu, the shown one.
            const QString named =
                step.sender.typeId() == QMetaType::QString ? step.sender.toString() : QString();
            const auto album = std::dynamic_pointer_cast<MOAlbum>(
                named.isEmpty() ? m_host.folder() : MOFolder::folderWithUUID(named, m_host.context()));
            const VersionSet versions = stepVersions(m_host, step);
            if (!album || versions.empty())
                return false;
            // The members leave the album's counters with the album.
            for (const auto& version : MOVersion::expandVersions(versions, m_host.context()))
                if (version->album() == album)
                    adjustCounter(version, -1);
            album->removeVersions(versions);
            step.target = album->uuid();
            step.versions = MOVersion::uuidsFromVersions(versions);
            return true;
        });
}

void FolderCommands::showInAlbum(const QVariant&) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Show Image In Album"));
    const auto album = MOVersion::albumForVersions(m_host.clickedOrSelection());
    if (const auto document = m_host.libraryDocument(); document && album)
        document->post(document::events::WillSelectFolder{document::uuidOf(album)}, m_host.browserObject());
}

void FolderCommands::moveToNewAlbum(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Move Image To New Album"));
    moveToNewAlbum(sender, "moveToNewAlbum", false);
}

void FolderCommands::addToNewAlbum(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Add Image To New Album"));
    moveToNewAlbum(sender, "addToNewAlbum", true);
}

void FolderCommands::moveToNewAlbum(const QVariant& sender, const QByteArray& action, bool duplicate) {
    runVersionStep<FolderStep>(
        m_host, action, sender, duplicate ? tr("Add to New Album") : tr("Move to New Album"),
        ReloadLaterOnUndo,
        [this, duplicate](const FolderStep&, bool) {
            if (const auto document = m_host.libraryDocument())
                document->post(document::events::DidUpdateFolder{}, m_host.browserObject());
            if (!duplicate)
                m_host.reloadData();
        },
        [this, duplicate](FolderStep& step) {
            const auto ctx = m_host.context();
            const VersionSet versions = m_host.clickedOrSelection();
            if (!ctx || versions.empty())
                return false;
            std::shared_ptr<MOFolder> parent = m_host.folder();
            if (parent && parent->folderType() != 1)
                parent = parent->parent();
            const auto album = MOAlbum::albumWithManagedObjectContext(ctx);
            if (!album)
                return false;
            album->moveVersions(versions, duplicate);
            album->setParent(parent);
            album->setName(album->uniqueNameWithPrefix(tr("untitled album")));
            step.target = album->uuid();
            if (!duplicate)
                step.versions = MOVersion::uuidsFromVersions(versions);
            return true;
        });
}

void FolderCommands::populateAlbumMenu(QMenu* menu, const QByteArray& command) {
    // A stack version stands for its members: an album holding all of them is left out.
    const auto answers = m_host.selectionAnswers();
    const VersionFacts& expanded = answers->expandedFacts();
    QPointer<QObject> self(m_host.browserObject());
    AlbumMenuBuilder::populateMenuWithAlbums(
        menu, m_host.context(), [&](const std::shared_ptr<MOAlbum>& album, QMenu* parent) -> QAction* {
            if (!album->isEditableFolder() || expanded.heldBy(*album))
                return nullptr;
            auto* item = new QAction(album->name(), parent);
            const QString uuid = album->uuid();
            QObject::connect(item, &QAction::triggered, self, [self, command, uuid] {
                if (self)
                    performAction(self, command, uuid);
            });
            return item;
        });
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

bool albumItemEnabled(B& b, const In& in) {
    // One album of the rebuilt submenu: stack versions go only through items of tag 0.
    if (in.representsObject)
        return in.tag == 0 || b.selectionAnswers()->facts().triStack() == 0;
    return b.folderCommands().canMoveToAlbum(in.action == "addToAlbum");
}

std::optional<QString> showInAlbumTitle(B& b, bool enabled) {
    const QString plain = FolderCommands::tr("Focus on Album");
    if (!enabled)
        return plain;
    const auto album = b.selectionAnswers()->facts().commonAlbum();
    return album ? FolderCommands::tr("Focus on Album “%1”").arg(album->name()) : plain;
}

const BrowserActionValidator::Row folderRows[]{
    {"moveVersionsToTrash", P::Library,
     [](B& b, const In&) { return b.folderCommands().canMoveVersionsToTrash(); }},
    {"putBackVersions", P::Library, [](B& b, const In&) { return b.folderCommands().canPutBackVersions(); }},
    {"addVersionsToFavorites", P::NotSearch,
     [](B& b, const In&) { return b.folderCommands().canAddVersionsToFavorites(); }},
    {"removeVersionsFromFavorites", P::NotSearch,
     [](B& b, const In&) { return b.folderCommands().canRemoveVersionsFromFavorites(); }},
    {"moveToAlbum", P::NotSearch, albumItemEnabled},
    {"addToAlbum", P::NotSearch, albumItemEnabled},
    {"removeFromAlbum", P::NotSearch,
     [](B& b, const In&) { return b.folderCommands().canRemoveFromAlbum(); }},
    {"showInAlbum", P::NotSearch, [](B& b, const In&) { return b.folderCommands().canShowInAlbum(); },
     nullptr, showInAlbumTitle},
    {"moveToNewAlbum", P::NotSearch,
     [](B& b, const In&) { return b.folderCommands().canMoveToNewAlbum(false); }},
    {"addToNewAlbum", P::NotSearch,
     [](B& b, const In&) { return b.folderCommands().canMoveToNewAlbum(true); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> FolderCommands::validationRows() {
    return folderRows;
}

namespace {

constexpr UnitAction<FolderCommands> kFolderActions[] = {
    {"moveVersionsToTrash", &FolderCommands::moveVersionsToTrash},
    {"putBackVersions", &FolderCommands::putBackVersions},
    {"addVersionsToFavorites", &FolderCommands::addVersionsToFavorites},
    {"removeVersionsFromFavorites", &FolderCommands::removeVersionsFromFavorites},
    {"moveToAlbum", &FolderCommands::moveToAlbum},
    {"addToAlbum", &FolderCommands::addToAlbum},
    {"removeFromAlbum", &FolderCommands::removeFromAlbum},
    {"showInAlbum", &FolderCommands::showInAlbum},
    {"moveToNewAlbum", &FolderCommands::moveToNewAlbum},
    {"addToNewAlbum", &FolderCommands::addToNewAlbum},
    {"deleteSelection", &FolderCommands::moveVersionsToTrash},
};

} // namespace

std::span<const UnitAction<FolderCommands>> FolderCommands::actions() {
    return kFolderActions;
}

} // namespace nl::browser
