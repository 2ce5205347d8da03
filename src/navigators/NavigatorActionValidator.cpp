#include "navigators/NavigatorActionValidator.h"

#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"

#include <array>
#include <cstring>

namespace nl::navigators {

namespace {

using In = NavigatorValidationInput;
using N = NavigatorActionValidator::Needs;

constexpr int InLibrary = 1;
constexpr int Favorite = 4;
constexpr int Archived = 8;
constexpr int Trashed = 16;

// Whether one object of the entity matches the format: one fetch of at most one object.
bool exists(const std::shared_ptr<graph::Context>& context, const QString& entity, const QString& format,
            const QVariantList& arguments) {
    if (!context)
        return false;
    const auto predicate = graph::Predicate::parse(format, arguments);
    if (!predicate)
        return false;
    graph::FetchRequest request = graph::FetchRequest::forEntity(entity);
    request.predicate = *predicate;
    request.fetchLimit = 1;
    const auto found = context->fetch(request);
    if (!found) {
        devlog::error(devlog::Subsystem::Nightloom, "navigators",
                      QStringLiteral("Cannot look for %1 matching '%2': %3")
                          .arg(entity, format, found.error().localizedDescription()));
        return false;
    }
    return !found->empty();
}

bool editable(const In& in) {
    return in.folder && in.folder->isEditableFolder();
}

bool notLockedWithState(const In& in, int state) {
    return in.folder && !in.folder->isLockedOrHasLockedAncestor() && in.folder->folderState() == state;
}

bool canCreateFolder(const In& in) {
    if (in.filtered)
        return false;
    const auto& s = in.folder;
    if (!s)
        return true;
    if (s->folderType() == 1)
        return s->isEditableFolder();
    const auto parent = s->parent();
    return !parent || parent->isEditableFolder();
}

const std::array table{
    NavigatorActionValidator::Row{"newAlbum", N::Navigator, canCreateFolder},
    NavigatorActionValidator::Row{"newSmartAlbum", N::Navigator, canCreateFolder},
    NavigatorActionValidator::Row{"editFolder", N::Navigator, editable},
    NavigatorActionValidator::Row{"duplicateFolder", N::Navigator,
                                  [](const In& in) {
                                      return in.folder && !in.folder->hasLockedAncestor() &&
                                             (in.folder->folderType() == 1 || in.folder->folderType() == 2);
                                  }},
    NavigatorActionValidator::Row{
        "moveToTrash", N::Navigator,
        [](const In& in) { return editable(in) && in.folder->folderState() != Trashed; }},
    NavigatorActionValidator::Row{
        "moveToArchive", N::Navigator,
        [](const In& in) { return editable(in) && in.folder->folderState() != Archived; }},
    NavigatorActionValidator::Row{"putBack", N::Navigator,
                                  [](const In& in) {
                                      return in.folder && (in.folder->folderState() == Archived ||
                                                           in.folder->folderState() == Trashed);
                                  }},
    NavigatorActionValidator::Row{
        "emptyTrash", N::Navigator,
        [](const In& in) { return NavigatorActionValidator::hasTrashedObjects(in.context); }},
    NavigatorActionValidator::Row{
        "deleteRejectedMasters", N::Unlocked,
        [](const In& in) { return NavigatorActionValidator::hasRejectedVersions(in.context); }},
    NavigatorActionValidator::Row{"addToFavorites", N::Navigator,
                                  [](const In& in) { return notLockedWithState(in, InLibrary); }},
    NavigatorActionValidator::Row{"removeFromFavorites", N::Navigator,
                                  [](const In& in) { return notLockedWithState(in, Favorite); }},
    NavigatorActionValidator::Row{"editFolderNote", N::Navigator,
                                  [](const In& in) {
                                      return NavigatorActionValidator::canEditNoteForFolder(in.folder.get(),
                                                                                            in.unlocked);
                                  }},
    NavigatorActionValidator::Row{"attachFolderFile", N::Navigator, editable},
    NavigatorActionValidator::Row{"toggleFolderLock", N::Unlocked,
                                  [](const In& in) {
                                      return NavigatorActionValidator::canToggleFolderLock(in.folder.get(),
                                                                                           in.unlocked);
                                  }},
};

} // namespace

std::span<const NavigatorActionValidator::Row> NavigatorActionValidator::rows() {
    return table;
}

const NavigatorActionValidator::Row* NavigatorActionValidator::rowFor(const QByteArray& action) {
    for (const Row& row : table)
        if (action == row.action)
            return &row;
    return nullptr;
}

bool NavigatorActionValidator::validate(const QByteArray& action, const NavigatorValidationInput& input) {
    const Row* row = rowFor(action);
    if (!row)
        return true;
    if (row->needs != Needs::Nothing && !input.unlocked)
        return false;
    if (row->needs == Needs::Navigator && (input.navigatorType != app::NavigatorType::Library || input.persona == Persona::Canvas))
        return false;
    return row->enabled(input);
}

bool NavigatorActionValidator::canEditNoteForFolder(const MOFolder* folder, bool unlocked) {
    return folder && unlocked && folder->isEditableFolder();
}

bool NavigatorActionValidator::canToggleFolderLock(const MOFolder* folder, bool unlocked) {
    // hasLockedAncestor answers yes for a system folder as well.
    return folder && unlocked && !folder->hasLockedAncestor();
}

bool NavigatorActionValidator::hasTrashedObjects(const std::shared_ptr<graph::Context>& context) {
    return exists(context, MOFolder::entityName(), QStringLiteral("folderState == %@"), {qint64(Trashed)}) ||
           exists(context, MOVersion::entityName(), QStringLiteral("versionState == %@"), {qint64(Trashed)});
}

bool NavigatorActionValidator::hasRejectedVersions(const std::shared_ptr<graph::Context>& context) {
    return exists(context, MOVersion::entityName(), QStringLiteral("weight == 0"), {});
}

} // namespace nl::navigators
