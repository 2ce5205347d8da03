#pragma once

// The album counters that follow versions through stacks. The stack operations themselves are
// declared on MOStack (MOStack.h) and MOStackVersion (MOStackVersion.h) and defined in MOStack.cpp.
//
// An album counts its member versions (stack versions stand for nothing of their own) in the
// states favourite (4, "favoriteVersions"), archived (8, "archivedVersions") and trashed (16,
// "deletedVersions"). A version that moves leaves the counter of the album it was in and joins
// that of the album it lands in; a copy joins the counter of its album; a version that stays
// where it is changes nothing.
//
// Moving into an album therefore goes: for stacks that move whole, adjust(members, -1) before
// re-parenting them and adjust(members, +1) after; for loose versions,
// album_counters::moveStackVersions into the album's implicit stack, which counts exactly the
// versions that move (or are copied).

#include "model/LibrarySchema.h"

namespace nl::album_counters {

// The counter of a version state; empty for states other than 4, 8 and 16.
QString counterKey(int versionState);

// Adds delta to the counter of the version's state in the album it is in now (nothing without
// album). The versions are taken as given: expand stack versions first (MOVersion::expandVersions).
void adjust(const std::shared_ptr<MOVersion>& version, int delta);
void adjust(const VersionSet& versions, int delta);

// MOStack::moveStackVersions with the counters kept: versions already in the stack change
// nothing; a moved version is counted out of its old album and into the stack's; a copy into
// the stack's. Answers what moveStackVersions answers.
VersionSet moveStackVersions(const std::shared_ptr<MOStack>& stack, const VersionSet& versions,
                             bool duplicate);

struct Counts {
    int favorite = 0;
    int archived = 0;
    int deleted = 0;
    bool operator==(const Counts&) const = default;
};
// The counters as stored on the album, and as its members' states give them.
Counts stored(const MOAlbum& album);
Counts recount(const MOAlbum& album);

} // namespace nl::album_counters
