#pragma once

// The entity "MOAlbum", a sub-entity of "MOFolder": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOFolder.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOAlbum(X)
#define NL_RELATIONSHIPS_MOAlbum(X) \
    X(stacks, Stacks, MOStack, album, ToMany, Cascade, generated)
// clang-format on

class MOAlbum : public MOFolder {
public:
    NL_ENTITY(MOAlbum, MOFolder)
    // The first stack without a stack version, or null.
    std::shared_ptr<MOStack> implicitStack() const;

    // Albums (MOAlbum.cpp). Every version of an album sits in one of its stacks: the implicit
    // stack holds the loose versions, explicit stacks group versions under a stack version. The
    // counters favoriteVersions, archivedVersions and deletedVersions count the album's own
    // members in the states 4, 8 and 16 (see AlbumCounters.h). None of these operations
    // saves the context; all run on the album's context's queue unless said otherwise.
    using Albums = std::vector<std::shared_ptr<MOAlbum>>; // a set: no order, no duplicates

    // A new album (folder type 1) with its implicit stack.
    static std::shared_ptr<MOAlbum>
    albumWithManagedObjectContext(const std::shared_ptr<graph::Context>& context);
    // A new album at the end of a slash-separated path. Every component before the last names an
    // album below the one before (the first a root album), found by its exact name or made with
    // folder state 1; the last always makes a new album, named uniquely among its same-type
    // siblings (the component, else the component, a space and 2, 3 ...). Empty components are
    // passed over; a path without any gives null after a log line.
    static std::shared_ptr<MOAlbum> albumWithPath(const QString& path,
                                                  const std::shared_ptr<graph::Context>& context);
    // The albums whose parent is the node (the root albums for null); none when the node is not
    // an album.
    static Albums albumsWithParent(const std::shared_ptr<MOFolder>& parent,
                                   const std::shared_ptr<graph::Context>& context);
    // Recursive: the child albums of every album in the node's subtree, so for an album every
    // album below it at any depth, and for null every album whose parent is an album.
    static Albums albumsWithParent(const std::shared_ptr<MOFolder>& parent, bool recursive,
                                   const std::shared_ptr<graph::Context>& context);
    // Groups the versions by album (null for versions in none) and calls the block once per
    // group until it sets stop. Each version's album is read on its context's queue; the block
    // runs on the calling thread. Any thread.
    using AlbumGroupBlock =
        std::function<void(const std::shared_ptr<MOAlbum>& album, const VersionSet& versions, bool& stop)>;
    static void enumerateVersions(const VersionSet& versions, const AlbumGroupBlock& block);

    // The members of its stacks, their stack versions and the versions of its children.
    Versions versions() const override;
    // An album shows its own versions whatever the candidates.
    Versions filteredVersions(const Versions& candidates) const override;
    // Not empty, and every version directly in this album (a stack version through its own
    // stack, any other through its stack); versions of child albums do not count.
    bool containsVersions(const VersionSet& versions) const;
    // Moves the versions into this album, or copies them when duplicating. A stack version brings
    // its stack along whole (a copy of it when duplicating) and is answered (its copy's stack
    // version when duplicating); other versions go into the implicit stack and are answered (their
    // copies) unless they are moved and were there already, where they stay as they are (copies
    // are made of those too). Counters follow only the versions that move or are copied;
    // explicit stacks the versions left are compacted (see MOStack::compactStacks), so none is
    // left empty.
    VersionSet moveVersions(const VersionSet& versions, bool duplicate);
    // Takes the versions out of the album: a stack version takes its whole stack out (the stack
    // stays, in no album), other versions leave their stacks; then the album is compacted. The
    // counters are left to the caller.
    void removeVersions(const VersionSet& versions);
    // A copy beside this album (same parent) with a new uuid, every attribute (name and counters
    // included) and a copy of every stack: copies of the members, the copy of the pick as the
    // copy's pick, and for explicit stacks a copy of the stack version (duplicateVersion: its
    // name, rating, label, tags, note and render options). Child albums are not copied.
    std::shared_ptr<MOAlbum> duplicateAlbum();
    // Takes in the other album's stacks (its loose versions into this implicit stack, its
    // explicit stacks whole) and its child folders, then deletes it. The counters are left to
    // the caller. Refused (false, log line) for the album itself and for an album that lies
    // above this one.
    bool mergeAlbum(const std::shared_ptr<MOAlbum>& other);
};


} // namespace nl
