#pragma once

// The entity "MOStack": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOStack(X) \
    X(uuid, Uuid, String, (), schema::indexed)
#define NL_RELATIONSHIPS_MOStack(X) \
    X(album, Album, MOAlbum, stacks, ToOne, Nullify, generated) \
    X(versions, Versions, MOVersion, stack, ToMany, Nullify, generated) \
    X(pickVersion, PickVersion, MOVersion, pickStack, ToOne, Nullify, generated) \
    X(stackVersion, StackVersion, MOStackVersion, versionStack, ToOne, Cascade, generated)
// clang-format on

class MOStack : public MOObject {
public:
    NL_ENTITY(MOStack, MOObject)
    // True when the stack has no stack version: the album's stack of loose versions.
    bool isImplicit() const { return !objectID(Key::stackVersion); }

    // Stack operations (MOStack.cpp). None of them saves the context.
    //
    // Weights move in steps of one over the number of members, within 0 … 1; in an implicit
    // stack promote sets 1 and demote 0.
    void promote(const VersionSet& versions);
    void demote(const VersionSet& versions);
    // A new stack in the same album with copies of the members and of the stack version.
    std::shared_ptr<MOStack> duplicateStack();
    // Adds the versions that are not members yet, or copies of all of them when duplicating
    // (members included: a copy into the stack a version lies in is a new member); an explicit
    // stack without pick gets the earliest member. Answers what was added. Album counters are
    // not touched here: see album_counters::moveStackVersions (AlbumCounters.h).
    VersionSet moveStackVersions(const VersionSet& versions, bool duplicate);
    // Takes the versions out; an explicit stack that lost its pick gets the earliest member left.
    void removeStackVersions(const VersionSet& versions);

    // Calls the block once per distinct stack (null for versions without stack).
    using StackGroupBlock =
        std::function<void(const std::shared_ptr<MOStack>& stack, const VersionSet& versions)>;
    static void enumerateVersions(const VersionSet& versions, const StackGroupBlock& block);
    static std::shared_ptr<MOStack> stackWithUUID(const QString& uuid,
                                                  const std::shared_ptr<graph::Context>& context);
    // A new explicit stack of the versions in the album; stacks left empty or without pick are
    // compacted.
    static std::shared_ptr<MOStack> stack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                                          const std::shared_ptr<graph::Context>& context);
    // Moves the versions of explicit stacks into the album's implicit stack; answers the versions
    // whose appearance changed (every member of a stack that lost its pick).
    static VersionSet unstack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                              const std::shared_ptr<graph::Context>& context);
    // Stacks runs of frames taken alike, each compared with the one before it; answers the new
    // stacks. Runs on the context's queue, so any thread may call it.
    static std::vector<std::shared_ptr<MOStack>> autostack(const VersionSet& versions,
                                                           const std::shared_ptr<MOAlbum>& album,
                                                           const std::shared_ptr<graph::Context>& context);
    // Removes the explicit stacks without members (their stack versions' render files go once
    // the deletion is saved for good, see PendingFileRemovals) and gives a pick to those without
    // one; answers the members and stack versions of the stacks that got a new pick. Without
    // album: the stacks in no album.
    static VersionSet compactStacks(const std::shared_ptr<MOAlbum>& album,
                                    const std::shared_ptr<graph::Context>& context);
};


} // namespace nl
