#pragma once

// How a version joins a stack, whichever way it comes: automatic stacks of an import, the files a
// watched folder adds to its stack, a new master or a new version of a member, the Stack command
// over versions that include a stack, and a drop on a stack. A stack is rendered as its members
// aligned to and normalized against its pick, each member by its own render options; a member
// without them is stacked as it lies (a shifted frame gives every star a ghost). So a version that
// joins takes the stack's pick and the Align and Normalize settings its members hold: those of the
// members already there when they agree, else those an automatic stack gives frames of the
// stack's image type (lights aligned and normalized, flats normalized) by the user's stacking
// method. Members already there keep their settings and take the stack's pick.
//
// Threads: the caller's; model reads and writes run inside the stack's context (performAndWait),
// the renderer is asked outside it (VersionRenderer.h).

#include "model/MOObject.h"

#include <map>
#include <memory>

#include <QString>
#include <QVariantMap>

namespace nl {

class MOStack;
class VersionRenderer;

namespace stack_join {

// The options a version had before joinStack changed them, by UUID.
using PriorOptions = std::map<QString, QVariantMap>;

// Gives the members among `joining` the stack's pick and the Align and Normalize settings every
// other member with render options holds alike, else those an automatic stack gives the image type
// all members share ("Light": alignment and normalization to the pick, "Flat": normalization; none
// for other types or the stacking method `stackType` 0, the pick alone); every other member gets
// the stack's pick. A joining version whose options were written has its `hasAdjustments` follow
// them (with the stacking method 0 only when its Align or Normalize settings were written).
// Versions without render options are left alone. Answers the versions whose options changed;
// `prior`, when given, receives their options from before.
VersionSet joinStack(VersionRenderer& renderer, const std::shared_ptr<MOStack>& stack,
                     const VersionSet& joining, qint64 stackType, PriorOptions* prior = nullptr);

} // namespace stack_join
} // namespace nl
