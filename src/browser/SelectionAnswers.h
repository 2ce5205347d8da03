#pragma once

// What the tests of the browser's commands need to know about one set of versions (the clicked
// or selected ones), found in one pass over them instead of once per menu item: the tri-states of
// MOVersion's selection questions, the common album, the state bits, the weights, the plate
// solutions and the image types, with each stack's and album's facts read once. The answers are
// those of the MOVersion class operations named beside them.
//
// Found on first use and then kept:
// - the facts of the expanded set (stack versions replaced by their members);
// - whether the master files can be read: up to `directLimit` versions by asking each file, as
//   the model does; beyond that from what MasterAvailability last found, without touching the
//   disk (a file it has no answer for counts as unreadable, and waitsForMasterFiles() tells);
// - the outside master files' URLs and whether the set is complete.
//
// BrowserController keeps one while it holds (BrowserController::selectionAnswers). Main thread.

#include "browser/MasterAvailability.h"
#include "model/MOObject.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <QUrl>

namespace nl {
class MOAlbum;
class MOMasterFile;
namespace graph {
class Context;
}
} // namespace nl

namespace nl::browser {

// The facts of one set of versions.
struct VersionFacts {
    std::size_t count = 0;
    std::size_t editable = 0;                // isEditableVersion
    std::size_t unlockedAlbums = 0;          // NOT hasLockedAncestor
    std::size_t stackVersions = 0;           // no master
    std::size_t explicitMembers = 0;         // a member of an explicit stack
    std::size_t subVersions = 0;             // isSubVersion
    bool equalAlbum = true;                  // one album for all, none being a value
    std::shared_ptr<MOAlbum> album;          // the album of the first version met
    std::uint64_t state = 0;                 // selectedVersionsState
    bool anyWeightBelowOne = false;          // some weight < 1
    bool anyWeightAboveZero = false;         // some weight > 0
    bool allWeightOne = true;                // isEqualWeight(1)
    bool allWeightZero = true;               // isEqualWeight(0)
    bool anyExplicitPick = false;            // some version is the pick of its explicit stack
    bool anyEditableMatched = false;         // canUnmatchVersions
    std::array<std::size_t, 7> imageTypes{}; // versions of each type of EditCommands::imageTypes()

    // 0 for none or all NO, 1 for all YES, 2 when they differ.
    static std::int64_t tri(std::size_t yes, std::size_t count) {
        return yes == 0 ? 0 : yes == count ? 1 : 2;
    }
    std::int64_t triEditable() const { return tri(editable, count); }
    std::int64_t triLocked() const { return tri(count - editable, count); }
    std::int64_t triEditableLock() const { return tri(unlockedAlbums, count); }
    std::int64_t triStack() const { return tri(stackVersions, count); }
    std::int64_t triExplicit() const { return tri(explicitMembers, count); }
    std::int64_t triSub() const { return tri(subVersions, count); }
    // albumForVersions: the album all share; null when they differ, have none, or for none.
    std::shared_ptr<MOAlbum> commonAlbum() const { return count && equalAlbum ? album : nullptr; }
    // MOAlbum::containsVersions: every version lies in the album (NO for none).
    bool heldBy(const MOAlbum& album) const;
};

class SelectionAnswers {
public:
    // The set is shared, not copied.
    SelectionAnswers(std::shared_ptr<const VersionSet> versions, std::shared_ptr<graph::Context> context,
                     const MasterAvailability* availability, std::size_t directLimit);
    SelectionAnswers(VersionSet versions, std::shared_ptr<graph::Context> context,
                     const MasterAvailability* availability, std::size_t directLimit);
    ~SelectionAnswers();
    SelectionAnswers(const SelectionAnswers&) = delete;
    SelectionAnswers& operator=(const SelectionAnswers&) = delete;

    const VersionSet& versions() const { return *m_versions; }
    const std::shared_ptr<const VersionSet>& sharedVersions() const { return m_versions; }
    const VersionFacts& facts() const { return m_facts; }
    // expandVersions and its facts (the same set when there is no stack version).
    const VersionSet& expanded();
    const VersionFacts& expandedFacts();
    // isCompleteVersions.
    bool isComplete();

    // The master files.
    bool allMastersAvailable();         // isMasterAvailableForVersions
    bool canMatch();                    // canMatchVersions
    bool allStackVersionsOrAvailable(); // every version is a stack version or has its file
    // Some version has a readable master file, outside the library unless `managedToo`.
    bool anyMasterAvailable(bool managedToo);
    // Some version has a master file that is there where its bookmark leads, readable or refused
    // to the user (what a file manager can show), outside the library unless `managedToo`.
    bool anyMasterPresent(bool managedToo);
    // The files the worker has not answered for yet counted as unreadable.
    bool waitsForMasterFiles();
    // The resolved outside master files (managed ones too with `managedToo`), in the order of
    // MOVersion::sortVersions.
    const std::vector<QUrl>& outsideMasterURLs(bool managedToo);
    // The desktop's types of those files as the worker found them, in the same order (beyond
    // `directLimit` versions); empty for smaller sets, whose types are asked when needed.
    const std::vector<QString>& outsideMasterTypes(bool managedToo);
    // Beyond `directLimit` versions: the types of the files outsideMasterURLs() names, each once,
    // in no particular order and without sorting the versions (an empty type for a file whose type
    // the worker did not find); null for smaller sets.
    const std::vector<QString>* outsideMasterTypeNames(bool managedToo);

    // Slots for a caller's own answers about the set, found once.
    enum Slot : std::size_t { OpenMasterSlot, SlotCount };
    std::optional<bool>& memo(Slot slot) { return m_memos.at(slot); }
    void forgetMemos() { m_memos = {}; }

private:
    using MasterFacts = MasterAvailability::MasterFacts;
    struct Entry {
        MOVersion* version;
        graph::ObjectID master;
        bool editable;
        bool matched;
        bool stackVersion;
        MasterFacts file; // its master's file (findMasterFiles)
    };
    // What the master files say when their objects are asked (small sets, or no context), read
    // once per master.
    struct FileFacts {
        std::shared_ptr<MOMasterFile> file;
        MasterFacts facts;
        QString path; // where the worker found it (no context only)
        QString type; // its type as the worker found it (no context only)
    };
    // A master's file as a large set reads it: what the worker's check read while nothing has
    // changed since, else the rows (pending changes included).
    struct ReadFile {
        graph::ObjectID file; // null: the master has none
        bool managed = false;
        QByteArray bookmark;
    };
    static VersionFacts factsOf(const VersionSet& versions, std::vector<Entry>* entries);
    bool readsObjects() const;
    FileFacts readFileObject(const MOVersion& version, bool direct) const;
    ReadFile readFile(const graph::ObjectID& master) const;
    MasterFacts readMasterFacts(const graph::ObjectID& master) const;
    void findMasterFiles();

    std::shared_ptr<const VersionSet> m_versions;
    std::shared_ptr<graph::Context> m_context;
    const MasterAvailability* m_availability;
    std::size_t m_directLimit;
    VersionFacts m_facts;
    std::vector<Entry> m_entries;

    std::optional<VersionSet> m_expanded;
    std::optional<VersionFacts> m_expandedFacts;
    std::optional<bool> m_complete;

    bool m_filesFound = false;
    std::vector<FileFacts> m_files;
    std::vector<std::size_t> m_entryFiles; // per entry, the index into m_files (npos: no master)
    std::optional<std::vector<QString>> m_typeNames[2];
    bool m_allAvailable = false;
    bool m_canMatch = false;
    bool m_allStackOrAvailable = true;
    bool m_anyAvailable = false;
    bool m_anyOutsideAvailable = false;
    bool m_anyPresent = false;
    bool m_anyOutsidePresent = false;
    bool m_unknownFiles = false;
    std::optional<std::vector<QUrl>> m_urls[2];
    std::vector<QString> m_types[2];
    std::array<std::optional<bool>, SlotCount> m_memos;
};

} // namespace nl::browser
