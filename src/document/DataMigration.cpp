/*
 * Brings the data of a library saved by an older version up to date, and tells the user what
 * happened when the library was opened. migrateData compares the version stored in the library
 * with two thresholds and runs the steps that are due, with undo registration off. The first step
 * rebuilds the calibration folder and sorts the version tags; the second turns plain folders into
 * albums. The alerts are separate from this: they only read the document's opening report and lock
 * state.
 */
#include "document/DataMigration.h"

#include "document/FileViewer.h"
#include "foundation/console/NLFConsole.h"
#include "platform/ApplicationInfo.h"

#include "catalogs/CatalogContainer.h"
#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "document/StoreVersions.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/system/SystemFunctions.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"

#include <array>

namespace nl::document::migration {
namespace {

const char* const logCategory = "LibraryDocument";

void trackMigration(NLFAnalytics& analytics) {
    analytics.track(QStringLiteral("File"), QStringLiteral("Library Migration"));
}

// Abbreviated names of catalog-type tags, in the order they are tried, with their object type.
struct Abbreviation {
    const char* name;
    int type;
};
constexpr std::array<Abbreviation, 19> abbreviations{{{"qso", 2},
                                                      {"cg", 3},
                                                      {"g", 4},
                                                      {"gc", 6},
                                                      {"dn", 7},
                                                      {"en", 8},
                                                      {"rn", 9},
                                                      {"oc", 11},
                                                      {"pn", 12},
                                                      {"snr", 13},
                                                      {"asterism", 14},
                                                      {"**", 15},
                                                      {"v*", 16},
                                                      {"xpl", 19},
                                                      {"sun", 20},
                                                      {"moon", 21},
                                                      {"pl", 22},
                                                      {"dpl", 23},
                                                      {"mpl", 24}}};

// Designation types in the order a tag name is tried, with the object type of the new parent
// (0: looked up in the catalogs, -1: the tag "Star").
struct DesignationRule {
    std::uint8_t designation;
    int parentType;
};
constexpr int lookUp = 0;
constexpr int star = -1;
constexpr std::array<DesignationRule, 23> designationRules{{{0, lookUp},   {1, lookUp},  {2, lookUp},  {22, 2},
                                                            {21, 3},       {3, 4},       {17, 4},      {18, 4},
                                                            {19, 4},       {20, 4},      {5, 12},      {6, 15},
                                                            {12, 15},      {4, 16},      {7, star},    {8, star},
                                                            {9, star},     {10, star},   {11, star},   {13, star},
                                                            {14, star},    {15, star},   {16, star}}};

// The object type for which parentTagFor returns the star group. It differs from the marker −1,
// which the designation rules use for the same group.
constexpr int starObjectType = 18;

struct MasterAlbum {
    const char* name;
    const char* imageType;
    int subtype;
};
constexpr std::array<MasterAlbum, 3> masterAlbums{
    {{"Master Bias", "MasterBias", 15}, {"Master Dark", "MasterDark", 18}, {"Master Flat", "MasterFlat", 21}}};

std::optional<CatalogObject> lookUpInstalled(const CatalogObjectIdentifier& id) {
    return CatalogContainer::catalogObjectWithCatalogObjectIdentifier(id);
}

} // namespace

// The order inside this step matters: abbreviated tags are renamed first, then the tag tree is set
// up, then designation tags are placed under the type tags found by name.
void runDataStep20(const graph::ContextPtr& context, NLFAnalytics& analytics, const DataMigrationOptions& options) {
    trackMigration(analytics);
    if (auto retired = MOFolder::folderWithType(0, 24, context))
        context->deleteObject(retired);

    auto calibration = MOFolder::folderWithType(0, 14, context);
    if (calibration) {
        // The stack links of all children's versions are cleared in a pass of their own, so none
        // is left when the first child is deleted.
        for (const auto& child : calibration->children()) {
            for (const auto& version : child->versions())
                version->setStack(nullptr);
        }
        for (const auto& child : calibration->children())
            context->deleteObject(child);
        // The albums are numbered 0, 1, 2 in table order.
        int sequence = 0;
        for (const MasterAlbum& album : masterAlbums) {
            auto smart = contextops::newObject<MOSmartAlbum>(context);
            smart->setName(QString::fromLatin1(album.name));
            smart->setFolderType(2);
            smart->setFolderState(2);
            smart->setFolderSubtype(album.subtype);
            smart->setSequence(sequence++);
            smart->setEditorPredicate(MOFolder::imageTypePredicate(QString::fromLatin1(album.imageType)));
            smart->setParent(calibration);
        }
    } else {
        // A missing calibration folder does not stop the step; the tags and constellations below
        // are still migrated.
        devlog::error(devlog::Subsystem::Nightloom, logCategory,
                      QStringLiteral("The library has no calibration folder: no master smart albums were added"));
    }

    for (const Abbreviation& abbreviation : abbreviations) {
        const QString name = QString::fromLatin1(abbreviation.name);
        auto tag = MOVersionTag::tagWithName(name, context);
        if (!tag)
            continue;
        tag->setType(2);
        // The new name is chosen by the name stored in the tag, not by the one searched for. A tag
        // stored as "qso" gets the name of type 2. If the stored name equals no entry exactly, the
        // tag keeps it and only its type changes.
        for (const Abbreviation& candidate : abbreviations)
            if (tag->name() == QLatin1String(candidate.name)) {
                tag->setName(CatalogObject::tagNameForType(candidate.type));
                break;
            }
    }

    // Called after the renaming and before the lookups below, so that they see the renamed tags as
    // well as the tree this call sets up.
    MOVersionTag::initLibrary(context);

    std::map<int, std::shared_ptr<MOVersionTag>> typeTags;
    // These are the positive parent types in designationRules, fetched once so that the loop over
    // the tags need not search for them each time. An entry is null when the library has no such
    // tag.
    for (int type : {2, 3, 4, 12, 15, 16})
        typeTags[type] = MOVersionTag::tagWithName(CatalogObject::tagNameForType(type), context);
    // "Star"; the initial tag tree of this program calls its star group "Stars".
    typeTags[star] = MOVersionTag::tagWithName(QStringLiteral("Star"), context);
    if (!typeTags[star])
        typeTags[star] = MOVersionTag::tagWithName(QStringLiteral("Stars"), context);
    // Returns null when the type has no tag name or the library has no tag of that name. Type 18
    // goes to the star group, a type in the map to its stored tag, and another type, such as 6, is
    // searched for by name.
    auto parentTagFor = [&](int type) -> std::shared_ptr<MOVersionTag> {
        if (type == starObjectType)
            return typeTags[star];
        if (auto it = typeTags.find(type); it != typeTags.end())
            return it->second;
        const QString name = CatalogObject::tagNameForType(type);
        return name.isEmpty() ? nullptr : MOVersionTag::tagWithName(name, context);
    };
    // A lookup given in the options takes the place of the installed catalogs.
    const auto lookup = options.catalogObject ? options.catalogObject : lookUpInstalled;
    for (const auto& tag : contextops::fetchObjectsForEntity<MOVersionTag>(context)) {
        const QString name = tag->name();
        // The first rule whose designation accepts the name decides, and the break ends the
        // search, so the order of the table matters. A tag that no rule accepts is left as it is.
        for (const DesignationRule& rule : designationRules) {
            const auto id = CatalogObjectIdentifier::withName(rule.designation, name);
            if (!id)
                continue;
            std::shared_ptr<MOVersionTag> parent;
            bool changeParent = true;
            if (rule.parentType == lookUp) {
                const auto object = lookup(*id);
                if (object)
                    parent = parentTagFor(object->type());
                else
                    changeParent = false;
            } else {
                parent = parentTagFor(rule.parentType);
            }
            // Without such a tag in the library the parent stays as it is.
            if (changeParent && parent && parent != tag)
                tag->setParent(parent);
            // Takes the identifier's own form of the name, or keeps the old name when it has none.
            tag->setName(id->name().value_or(name));
            tag->setType(1);
            break;
        }
    }
    // Runs after the renaming, so a tag that was left with an empty name above is removed too.
    for (const auto& tag : contextops::fetchObjectsForEntity<MOVersionTag>(context))
        if (tag->name().isEmpty())
            context->deleteObject(tag);

    // Moves every stored constellation number up by one, so 0 becomes 1. A second run would move
    // them again, so this step relies on the version test in migrateData.
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(context))
        version->setConstellation(std::int16_t(version->constellation() + 1));
}

// Replaces each folder of type 0 with a new album that takes over its values, tags, parent,
// children and attachments.
void runDataStep21(const graph::ContextPtr& context, NLFAnalytics& analytics) {
    trackMigration(analytics);
    const auto folders = contextops::fetchObjectsForEntity<MOFolder>(context, QStringLiteral("%K == %@"),
                                                                    {QStringLiteral("folderType"), 0});
    // Copied by key, so both the folder and the album must know each name. folderType is not in
    // the list: the album keeps the type it was created with.
    const QStringList attributes = {QStringLiteral("uuid"),           QStringLiteral("sequence"),
                                    QStringLiteral("locked"),         QStringLiteral("folderState"),
                                    QStringLiteral("rating"),         QStringLiteral("colorLabel"),
                                    QStringLiteral("favoriteVersions"), QStringLiteral("archivedVersions"),
                                    QStringLiteral("deletedVersions"), QStringLiteral("createdDate"),
                                    QStringLiteral("folderSubtype"),  QStringLiteral("name"),
                                    QStringLiteral("status")};
    for (const auto& folder : folders) {
        auto album = MOAlbum::albumWithManagedObjectContext(context);
        for (const QString& key : attributes)
            album->setValue(key, folder->value(key));
        album->setObjects(QStringLiteral("tags"), folder->objects(QStringLiteral("tags")));
        album->setObject(QStringLiteral("parent"), folder->object(QStringLiteral("parent")));
        // Nested folders keep their order. If A holds B and A comes first, B's parent becomes A's
        // album here, and B's own album later takes that album as its parent.
        for (const auto& child : folder->objects(QStringLiteral("children")))
            child->setObject(QStringLiteral("parent"), album);
        album->setObjects(QStringLiteral("attachments"), folder->objects(QStringLiteral("attachments")));
    }
    // Deleting waits until all folders are copied, because a folder handled later may still be
    // read through its relations to an earlier one.
    for (const auto& folder : folders)
        context->deleteObject(folder);
}

// The four conditions are tested independently, so one opening can show several alerts.
void presentOpeningAlerts(LibraryDocument& document) {
    auto& report = document.openingReport();
    // Each opening's alerts once, however often the window is set up.
    if (report.alertsShown)
        return;
    // Set before the first alert is presented, so that a repeated call while an alert is still
    // open shows nothing more.
    report.alertsShown = true;
    auto presenter = document.alertPresenter();
    auto window = document.mainWindowController();
    const QString name = document.displayName();
    if (!report.migrationBackupPath.isEmpty()) {
        Alert alert;
        alert.messageText = QStringLiteral("Your library has been upgraded.");
        // Only the displayed path loses its extension, together with the dot, hence size + 1. The
        // full path is kept for showing the file.
        QString backup = report.migrationBackupPath;
        if (backup.endsWith(u'.' + package::extension))
            backup.chop(package::extension.size() + 1);
        // Passing both values to one arg() call fills the places in a single pass, so a library
        // name that contains "%2" is shown unchanged.
        alert.informativeText =
            QStringLiteral("A backup of your original library “%1” can be found at “%2”.").arg(name, backup);
        alert.buttons = {QStringLiteral("OK"), QStringLiteral("Show in Folder")};
        // A copy for the completion, which may run after this function has returned.
        const QString target = report.migrationBackupPath;
        presenter->present(alert, window.get(), [target](AlertResponse response) {
            // Index 1 is "Show in Folder" in the button list above; the order of the two must stay
            // in step.
            if (response.button == 1)
                fileviewer::showItemInFolder(target);
        });
    }
    if (report.migrationBackupError) {
        Alert alert;
        alert.messageText = QStringLiteral("Your library could not be upgraded.");
        alert.informativeText =
            QStringLiteral("No backup of “%1” could be made (%2). The library was opened locked and left as it was.")
                .arg(name, report.migrationBackupError->localizedDescription());
        alert.buttons = {QStringLiteral("OK")};
        presenter->present(alert, window.get(), [](AlertResponse) {});
    }
    if (document.isLockedByAnotherProcess()) {
        Alert alert;
        alert.messageText = QStringLiteral("The library “%1” is open in another program.").arg(name);
        alert.informativeText =
            QStringLiteral(
                "%1 has it open, so it was opened locked here: you can look at it, but changes "
                "cannot be made or saved. Close it there, then open it here again to make changes.")
                .arg(document.lockHolder().description());
        alert.buttons = {QStringLiteral("OK")};
        presenter->present(alert, window.get(), [](AlertResponse) {});
    }
    if (report.fromNewerVersion) {
        Alert alert;
        const QString application = ApplicationInfo::bundleName();
        alert.messageText = QStringLiteral("This library was saved by a newer version of %1.").arg(application);
        alert.informativeText = QStringLiteral("“%1” was last saved by version %2; this is version %3. It was opened "
                                               "locked, so that nothing in it changes.")
                                    .arg(name, report.creatorVersion, document.options().shortVersion);
        alert.buttons = {QStringLiteral("OK")};
        presenter->present(alert, window.get(), [](AlertResponse) {});
    }
}

// Returns true only if at least one step ran. A locked document, or one without a context or
// store, is left untouched.
bool migrateData(LibraryDocument& document, const DataMigrationOptions& options) {
    auto context = document.managedObjectContext();
    const auto& store = document.store();
    if (document.isLocked() || !context || !store)
        return false;
    const QString creator = store->metadata().value(package::creatorVersionKey).toString();
    const QString current = document.options().shortVersion;
    // Without a stored version the age of the data is unknown, so nothing is changed. Data from
    // the current or a newer version is left alone as well.
    if (creator.isEmpty() || creator == current || storeversions::isFromNewerVersion(creator, current))
        return false;
    // Each step has its own threshold, and the comparison is strict: a library saved by exactly
    // the threshold version skips that step.
    const bool step20 = CompareVersionStrings(creator, storeversions::dataStepVersion) < 0;
    const bool step21 = CompareVersionStrings(creator, storeversions::migrationBackupVersion) < 0;
    if (!step20 && !step21)
        return false;
    auto analytics = document.analytics();
    // The call waits for the block, which is why it may capture local variables by reference. If
    // both steps are due, the tag and calibration step runs before the folders are replaced.
    contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
        if (step20)
            runDataStep20(context, *analytics, options);
        if (step21)
            runDataStep21(context, *analytics);
    });
    // The steps ran with undo registration off, so the change is reported to the document
    // explicitly.
    document.updateChangeCount(LibraryOwner::ChangeType::Done);
    return true;
}

} // namespace nl::document::migration
