/*
 * Answers questions about one set of versions from facts gathered in passes over it. The
 * constructor runs factsOf() at once, which sums up the set and leaves one Entry per version.
 * Questions about master files wait for findMasterFiles(), which fills each Entry's file facts
 * once, either from the model's objects or from what MasterAvailability holds, as readsObjects()
 * decides. Results are kept for the object's lifetime, so it describes the set as it stood when
 * each fact was first read, and a changed library needs a new object.
 */
#include "browser/SelectionAnswers.h"

#include "browser/BrowserController.h"
#include "browser/MasterAvailability.h"
#include "browser/commands/EditCommands.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <unordered_map>

namespace nl::browser {

// The count test matters because equalAlbum starts out true and stays so for an empty set. Albums
// are compared by address, so a set whose versions have no album is held by none.
bool VersionFacts::heldBy(const MOAlbum& other) const {
    return count > 0 && equalAlbum && album.get() == &other;
}

// A null set becomes an empty one, so m_versions can be dereferenced everywhere without a check.
// The entries hold raw version pointers, which stay valid because m_versions shares ownership of
// the set.
SelectionAnswers::SelectionAnswers(std::shared_ptr<const VersionSet> versions,
                                   std::shared_ptr<graph::Context> context,
                                   const MasterAvailability* availability, std::size_t directLimit)
    : m_versions(versions ? std::move(versions) : std::make_shared<const VersionSet>()),
      m_context(std::move(context)), m_availability(availability), m_directLimit(directLimit) {
    m_entries.reserve(m_versions->size());
    m_facts = factsOf(*m_versions, &m_entries);
}

SelectionAnswers::SelectionAnswers(VersionSet versions, std::shared_ptr<graph::Context> context,
                                   const MasterAvailability* availability, std::size_t directLimit)
    : SelectionAnswers(std::make_shared<const VersionSet>(std::move(versions)), std::move(context),
                       availability, directLimit) {}

SelectionAnswers::~SelectionAnswers() = default;

// Reads every version once and adds it into the totals. With `entries` it also appends one Entry
// per version, in address order and not in the set's order. An empty set keeps the defaults: the
// all... flags true, the any... flags false and each count 0.
VersionFacts SelectionAnswers::factsOf(const VersionSet& versions, std::vector<Entry>* entries) {
    // Stacks and albums are few beside versions: each one's facts are read once, the stack's
    // object made only then (versions name their stacks by ID).
    struct AlbumFacts {
        bool locked = false; // isLockedOrHasLockedAncestor
        int folderState = 0;
    };
    // Each holds its stack, album and pick, so that no object the maps name by address goes away
    // (and another takes its address) during the pass.
    struct StackFacts {
        std::shared_ptr<MOStack> stack;
        bool implicit = true;
        std::shared_ptr<MOAlbum> album;
        // Points into the `albums` map below. Elements of an unordered_map keep their address when
        // it grows, so this pointer, and the StackFacts pointers the lambda returns, stay good
        // while more are inserted.
        const AlbumFacts* albumFacts = nullptr;
        std::shared_ptr<MOVersion> pick;
    };
    std::unordered_map<const MOAlbum*, AlbumFacts> albums;
    std::unordered_map<graph::ObjectID, StackFacts> stacks;
    const auto factsOfStack = [&](const MOVersion& version,
                                  const schema::RelationshipKey& key) -> const StackFacts* {
        const graph::ObjectID id = version.objectID(key);
        if (!id)
            return nullptr;
        // The element is made before the stack is loaded. If loading gives null, the element stays
        // with a null stack, so later versions naming the same ID get null from the last line
        // without another attempt.
        auto [found, inserted] = stacks.try_emplace(id);
        if (inserted) {
            StackFacts& facts = found->second;
            facts.stack = version.object<MOStack>(key);
            if (!facts.stack)
                return nullptr;
            const MOStack& stack = *facts.stack;
            facts.implicit = stack.isImplicit();
            facts.pick = stack.pickVersion();
            facts.album = stack.album();
            if (facts.album) {
                auto [album, added] = albums.try_emplace(facts.album.get());
                if (added) {
                    album->second.locked = facts.album->isLockedOrHasLockedAncestor();
                    album->second.folderState = facts.album->folderState();
                }
                facts.albumFacts = &album->second;
            }
        }
        return found->second.stack ? &found->second : nullptr;
    };

    const QStringList& types = EditCommands::imageTypes();
    VersionFacts facts;
    facts.count = versions.size();
    bool first = true;
    // Thousands of versions are read in the order of their addresses, each object asked of the
    // memory a few versions ahead: the reads are bound by the memory, not by the work on them.
    // (Every fact but the first album met is the same in any order, and that one is only
    // answered when all versions share it.)
    std::vector<MOVersion*> order;
    order.reserve(versions.size());
    for (const auto& pointer : versions)
        order.push_back(pointer.get());
    std::ranges::sort(order);
    constexpr std::size_t ahead = 8;
    for (std::size_t at = 0; at < order.size(); ++at) {
        // The test keeps the look-ahead inside the vector: with 10 versions only positions 0 and 1
        // prefetch, reaching for 8 and 9. Prefetching is a hint and changes no result.
        if (at + ahead < order.size()) {
            const auto* next = reinterpret_cast<const char*>(order[at + ahead]);
            __builtin_prefetch(next);
            __builtin_prefetch(next + 64);
        }
        MOVersion* const pointer = order[at];
        const MOVersion& version = *pointer;
        const bool stackVersion = version.isStackMasterVersion();
        const StackFacts* own = factsOfStack(version, MOVersion::Key::stack);
        // The album comes through the version's stack, for a stack version through its stack.
        const StackFacts* holder = own;
        // The second relationship is tried only when the version's own stack gave nothing, so a
        // stack version that itself lies in a stack takes its album from that one.
        if (!holder && stackVersion)
            holder = factsOfStack(version, MOStackVersion::Key::versionStack);
        const AlbumFacts* album = holder ? holder->albumFacts : nullptr;
        const MOAlbum* albumObject = holder ? holder->album.get() : nullptr;

        // Without a stack or an album there is nothing to lock the version from above, so only its
        // own lock then decides `editable`.
        const bool lockedAlbum = album && album->locked;
        const bool editable = !version.locked() && !lockedAlbum;
        const bool explicitMember = own && !own->implicit;
        const graph::ObjectID master = version.objectID(MOVersion::Key::master);
        const bool masterless = !master;
        const bool matched = version.isMatch();

        facts.editable += editable;
        facts.unlockedAlbums += !lockedAlbum;
        // This count goes by the missing master ID, while subVersions and the Entry's stackVersion
        // flag go by isStackMasterVersion().
        facts.stackVersions += masterless;
        facts.explicitMembers += explicitMember;
        facts.subVersions += !stackVersion && explicitMember;
        if (first) {
            // No album is a value like any other: if the first version has none and a later one
            // has an album, the addresses differ and equalAlbum turns false for good.
            facts.album = holder ? holder->album : nullptr;
            first = false;
        } else if (albumObject != facts.album.get()) {
            facts.equalAlbum = false;
        }
        // Narrowing to 16 unsigned bits first keeps a negative state from being sign-extended: -1
        // adds 0xFFFF and leaves the upper 48 bits alone.
        facts.state |= std::uint64_t(std::uint16_t(version.versionState()));
        // Only these three values, one bit each, are merged into the mask. Any other folder state,
        // such as 12, adds nothing.
        if (album && (album->folderState == 4 || album->folderState == 8 || album->folderState == 16))
            facts.state |= std::uint64_t(album->folderState);
        const double weight = version.weight();
        facts.anyWeightBelowOne = facts.anyWeightBelowOne || weight < 1;
        facts.anyWeightAboveZero = facts.anyWeightAboveZero || weight > 0;
        facts.allWeightOne = facts.allWeightOne && weight == 1.0;
        facts.allWeightZero = facts.allWeightZero && weight == 0.0;
        facts.anyExplicitPick = facts.anyExplicitPick || (explicitMember && own->pick.get() == &version);
        facts.anyEditableMatched = facts.anyEditableMatched || (editable && matched);
        const QString type = version.imageType();
        // Slot i counts the versions whose type is types.at(i), so the list must offer a name for
        // each slot of the array. A type that matches none of them is counted nowhere.
        if (!type.isEmpty())
            for (std::size_t i = 0; i < facts.imageTypes.size(); ++i)
                if (type == types.at(qsizetype(i))) {
                    ++facts.imageTypes[i];
                    break;
                }
        // The file facts start empty here and are filled by findMasterFiles().
        if (entries)
            entries->push_back({pointer, master, editable, matched, stackVersion, {}});
    }
    return facts;
}

// Returns the original set itself when there is nothing to expand or no context to expand it with.
// The reference belongs to this object, so callers must not keep it longer.
const VersionSet& SelectionAnswers::expanded() {
    if (m_facts.stackVersions == 0 || !m_context)
        return *m_versions;
    if (!m_expanded)
        m_expanded = MOVersion::expandVersions(*m_versions, m_context);
    return *m_expanded;
}

// Passes no entries on purpose: m_entries must go on describing the original set, since the master
// file answers are built on it.
const VersionFacts& SelectionAnswers::expandedFacts() {
    if (!m_expandedFacts)
        m_expandedFacts = m_facts.stackVersions == 0 ? m_facts : factsOf(expanded(), nullptr);
    return *m_expandedFacts;
}

// With no member of an explicit stack the answer is true without asking the model.
bool SelectionAnswers::isComplete() {
    if (!m_complete)
        m_complete = m_facts.explicitMembers == 0 || MOVersion::isCompleteVersions(*m_versions);
    return *m_complete;
}

// Small sets ask the master and file objects (so do sets without a context); larger ones read
// what the worker found without making them.
bool SelectionAnswers::readsObjects() const {
    // When this is false, both m_availability and m_context are set. readFile(), readMasterFacts()
    // and the large-set branches dereference them on that ground alone.
    return m_versions->size() <= m_directLimit || !m_availability || !m_context;
}

// With `direct` the file itself is asked, so the answer is known at once. Otherwise m_availability
// must not be null, and a file it has no answer for keeps `answered` false, which
// waitsForMasterFiles() later reports.
SelectionAnswers::FileFacts SelectionAnswers::readFileObject(const MOVersion& version, bool direct) const {
    FileFacts facts;
    const auto masterObject = version.master();
    const auto file = masterObject ? masterObject->file() : nullptr;
    if (!file)
        return facts;
    facts.facts.hasFile = true;
    facts.facts.managed = file->isManaged();
    if (direct) {
        facts.facts.answered = true;
        const auto error = file->readError();
        facts.facts.available = !error;
        // Refused but there, also behind a folder the user may not enter: a file manager can show
        // it (or that folder).
        facts.facts.present = !error || !MOFile::isMissingError(*error);
    } else if (const auto* answer = m_availability->answer(*file)) {
        facts.facts.answered = true;
        facts.facts.available = answer->available;
        facts.facts.present = answer->present;
        facts.facts.hasPath = !answer->path.isEmpty();
        facts.path = answer->path;
        facts.type = answer->type;
    }
    // Kept so that outsideMasterURLs() can resolve the file later without going through the master
    // again.
    facts.file = file;
    return facts;
}

// Takes the worker's record if it offers one, else follows the master's relationship to the file's
// row. Call it only when readsObjects() is false.
SelectionAnswers::ReadFile SelectionAnswers::readFile(const graph::ObjectID& master) const {
    if (const auto* known = m_availability->masterFile(master, *m_context))
        return {known->file, known->managed, known->bookmark};
    const graph::ObjectID file = m_context->destinationID(master, MOMaster::Key::file.index);
    const auto row = file ? m_context->rowOf(file) : nullptr;
    const auto managed = std::size_t(MOFile::Key::isManaged.index);
    const auto bookmark = std::size_t(MOFile::Key::bookmarkData.index);
    // Both columns are read below, so the row must reach past the higher one: with indexes 5 and 9
    // it needs at least 10 attributes. A shorter or absent row counts as no file.
    if (!row || row->attributes.size() <= std::max(managed, bookmark))
        return {};
    return {file, row->attributes[managed].toBool(), row->attributes[bookmark].toByteArray()};
}

// What the rows say of a master's file, with the worker's answer for it.
SelectionAnswers::MasterFacts SelectionAnswers::readMasterFacts(const graph::ObjectID& master) const {
    const ReadFile read = readFile(master);
    MasterFacts facts{.hasFile = bool(read.file), .managed = read.managed};
    // A master without a file leaves `hasFile` and `answered` unset, so it is unavailable but is
    // not counted as waiting for the worker.
    if (!read.file)
        return facts;
    if (const auto* answer = m_availability->answer(read.file, read.bookmark)) {
        facts.answered = true;
        facts.available = answer->available;
        facts.present = answer->present;
        facts.hasPath = !answer->path.isEmpty();
        facts.typeIndex = answer->typeIndex;
    }
    return facts;
}

// Fills each entry's file facts, then folds them into the m_any..., m_all... and related flags.
// The getters below call it first, so whichever question comes first pays for the pass.
void SelectionAnswers::findMasterFiles() {
    if (m_filesFound)
        return;
    m_filesFound = true;
    if (readsObjects()) {
        // False here only for a set above the limit that has an availability table but no context:
        // objects are loaded, yet the disk is left alone and the worker's answers are used.
        const bool direct = m_versions->size() <= m_directLimit || !m_availability;
        // Versions of one master share its file: its facts are read once.
        std::unordered_map<graph::ObjectID, std::size_t> byMaster;
        // Runs parallel to m_entries. Entries without a master keep npos, which must not be used
        // as an index into m_files.
        m_entryFiles.assign(m_entries.size(), std::string::npos);
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Entry& entry = m_entries[i];
            if (!entry.master)
                continue;
            // m_files.size() is taken before the push below, so it is the very index the new
            // element gets: the third distinct master is stored as 2. A repeated master finds its
            // earlier index and reads nothing.
            const auto [found, added] = byMaster.try_emplace(entry.master, m_files.size());
            if (added)
                m_files.push_back(readFileObject(*entry.version, direct));
            m_entryFiles[i] = found->second;
            entry.file = m_files[found->second].facts;
        }
    } else {
        // One probe of the worker's table per version while the library is as the check read it;
        // the rows of a master are read once otherwise.
        std::unordered_map<graph::ObjectID, MasterFacts> fromRows;
        for (Entry& entry : m_entries) {
            if (!entry.master)
                continue;
            // The worker's table is tried for each version, and only a miss falls back to the
            // rows, whose result is shared through `fromRows`.
            if (const auto* known = m_availability->masterFacts(entry.master, *m_context)) {
                entry.file = *known;
                continue;
            }
            const auto [found, added] = fromRows.try_emplace(entry.master);
            if (added)
                found->second = readMasterFacts(entry.master);
            entry.file = found->second;
        }
    }
    // An empty set answers false to "all available", whereas m_allStackOrAvailable starts true and
    // stays true for it.
    bool all = !m_entries.empty();
    for (const Entry& entry : m_entries) {
        const MasterFacts& file = entry.file;
        const bool available = file.hasFile && file.answered && file.available;
        all = all && available;
        // A file without an answer counts as neither available nor present, and this flag is what
        // tells that apart from a real refusal.
        m_unknownFiles = m_unknownFiles || (file.hasFile && !file.answered);
        // One version is enough, but it must meet every condition itself: editable, not yet
        // matched, and either a stack version or with a readable file. Take an available managed
        // file beside a stack version without a file: m_allAvailable ends false,
        // m_allStackOrAvailable true, m_anyAvailable true and m_anyOutsideAvailable false.
        m_canMatch = m_canMatch || (entry.editable && !entry.matched && (entry.stackVersion || available));
        m_allStackOrAvailable = m_allStackOrAvailable && (entry.stackVersion || available);
        m_anyAvailable = m_anyAvailable || available;
        m_anyOutsideAvailable = m_anyOutsideAvailable || (available && !file.managed);
        const bool present = file.hasFile && file.answered && file.present;
        m_anyPresent = m_anyPresent || present;
        m_anyOutsidePresent = m_anyOutsidePresent || (present && !file.managed);
    }
    m_allAvailable = all;
}

bool SelectionAnswers::allMastersAvailable() {
    findMasterFiles();
    return m_allAvailable;
}

bool SelectionAnswers::canMatch() {
    findMasterFiles();
    return m_canMatch;
}

bool SelectionAnswers::allStackVersionsOrAvailable() {
    findMasterFiles();
    return m_allStackOrAvailable;
}

// Both variants come out of the same pass, so asking with the other argument costs nothing more.
bool SelectionAnswers::anyMasterAvailable(bool managedToo) {
    findMasterFiles();
    return managedToo ? m_anyAvailable : m_anyOutsideAvailable;
}

bool SelectionAnswers::anyMasterPresent(bool managedToo) {
    findMasterFiles();
    return managedToo ? m_anyPresent : m_anyOutsidePresent;
}

bool SelectionAnswers::waitsForMasterFiles() {
    findMasterFiles();
    return m_unknownFiles;
}

// Gathers a URL per qualifying version, then puts them in sorted order. Each value of `managedToo`
// has its own cached list. Versions sharing a master each contribute an entry, so a URL may occur
// more than once.
const std::vector<QUrl>& SelectionAnswers::outsideMasterURLs(bool managedToo) {
    auto& urls = m_urls[managedToo ? 1 : 0];
    if (urls)
        return *urls;
    // Set before the work, so that a result without any URL is remembered too.
    urls.emplace();
    findMasterFiles();
    const bool objects = readsObjects();
    const bool direct = m_versions->size() <= m_directLimit || !m_availability;
    // The package is looked up once for all files, and each file resolved once.
    const QUrl package = direct && m_context ? contextops::libraryURL(m_context) : QUrl();
    std::unordered_map<std::size_t, QUrl> byFile;
    // Sorting only the versions that have a file keeps their order among all.
    VersionSet withFiles;
    // Keyed by raw address, which is sound because `withFiles` owns the same versions until the
    // end.
    std::unordered_map<const MOVersion*, std::pair<QUrl, QString>> resolved;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        // Entries without a master drop out here as well, so m_entryFiles[i] is a real index
        // further down.
        if (!entry.file.hasFile || (!managedToo && entry.file.managed))
            continue;
        QUrl url;
        QString type;
        if (objects) {
            const std::size_t index = m_entryFiles[i];
            const FileFacts& file = m_files[index];
            // Keyed by the index into m_files, so versions of one master trigger a single resolve.
            // A failed resolve is remembered as an empty URL.
            auto [found, added] = byFile.try_emplace(index);
            if (added) {
                if (direct)
                    found->second =
                        package.isEmpty() ? file.file->resolveURL() : file.file->resolveURL(package);
                else if (!file.path.isEmpty())
                    found->second = QUrl::fromLocalFile(file.path);
            }
            url = found->second;
            type = file.type;
        } else if (entry.file.hasPath) {
            // The entry records only that a path exists, not the path itself, so file and bookmark
            // are read again to fetch the worker's full answer.
            const ReadFile read = readFile(entry.master);
            if (const auto* answer = m_availability->answer(read.file, read.bookmark);
                answer && !answer->path.isEmpty()) {
                url = QUrl::fromLocalFile(answer->path);
                type = answer->type;
            }
        }
        // A file that leads nowhere is left out altogether, so the list can be shorter than the
        // number of versions with files.
        if (url.isEmpty())
            continue;
        MOVersion* version = entry.version;
        withFiles.insert(std::static_pointer_cast<MOVersion>(version->shared_from_this()));
        resolved.emplace(version, std::make_pair(std::move(url), std::move(type)));
    }
    auto& types = m_types[managedToo ? 1 : 0];
    for (const auto& version : MOVersion::sortVersions(withFiles)) {
        const auto& [url, type] = resolved.at(version.get());
        urls->push_back(url);
        // Pushed together with the URL, so position i in both lists means the same version. In the
        // direct case no types were gathered and the list stays empty.
        if (!direct)
            types.push_back(type);
    }
    return *urls;
}

const std::vector<QString>& SelectionAnswers::outsideMasterTypes(bool managedToo) {
    // Called for its side effect: it fills m_types for this value of `managedToo`.
    outsideMasterURLs(managedToo);
    return m_types[managedToo ? 1 : 0];
}

// The pointer leads into this object's cache and must not outlive it. Null means that types have
// to be found another way, while an empty list means that no file qualified.
const std::vector<QString>* SelectionAnswers::outsideMasterTypeNames(bool managedToo) {
    if (readsObjects())
        return nullptr;
    auto& names = m_typeNames[managedToo ? 1 : 0];
    if (names)
        return &*names;
    names.emplace();
    findMasterFiles();
    // The files outsideMasterURLs() names: those the worker resolved to a path.
    std::vector<bool> seen(m_availability->typeCount(), false);
    for (const Entry& entry : m_entries) {
        const MasterFacts& file = entry.file;
        if (!file.hasFile || !file.hasPath || (!managedToo && file.managed))
            continue;
        // The index may lie beyond the count taken above, so the vector grows to fit: with 3 known
        // types, index 5 makes it 6 long.
        if (file.typeIndex >= seen.size())
            seen.resize(file.typeIndex + 1, false);
        if (!seen[file.typeIndex]) {
            seen[file.typeIndex] = true;
            names->push_back(m_availability->typeName(file.typeIndex));
        }
    }
    return &*names;
}

} // namespace nl::browser
