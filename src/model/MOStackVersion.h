#pragma once

// The entity "MOStackVersion", a sub-entity of "MOVersion": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOVersion.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOStackVersion(X)
#define NL_RELATIONSHIPS_MOStackVersion(X) \
    X(versionStack, VersionStack, MOStack, stackVersion, ToOne, Nullify, generated)
// clang-format on

class MOStackVersion : public MOVersion {
public:
    NL_ENTITY(MOStackVersion, MOVersion)
    bool isStackMasterVersion() const override { return true; }
    bool isSubVersion() const override { return false; }

    // Stacks (MOStack.cpp). A new stack version standing for the stack, its attributes taken
    // from the stack's pick version (chosen as the earliest member when the stack has none).
    static std::shared_ptr<MOStackVersion> stackVersionWithStack(const std::shared_ptr<MOStack>& stack);
    // The versions, stack versions expanded, are all editable and in one album; NO when empty.
    static bool validate(const VersionSet& versions, const std::shared_ptr<graph::Context>& context);

    // The frames that weigh in the stack's image: the members whose weight is not 0 and that have
    // an exposure duration. Their count, their durations summed (seconds) and the duration they
    // share (-1 when they differ; 0 frames share none). On the context's queue.
    struct Integration {
        int count = 0;
        double seconds = 0;
        double each = -1;
    };
    Integration integration() const;
};


} // namespace nl
