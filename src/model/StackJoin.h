#pragma once

// How a version joins a stack, whichever way it comes: automatic stacks of an import, the files a
// watched folder adds to its stack, a new master or a new version of a member, the Stack command
// over versions that include a stack, and a drop on a stack. A stack is rendered as its members
// aligned to and normalized against its pick, each member by its own render options; a member
// without them is stacked as it lies (a shifted frame gives every star a ghost). So a version that
// joins takes the stack's pick and the Align and Normalize settings its members hold: those of the
// members already there when they agree, else those an automatic stack gives frames of the
// stack's image type (lights aligned and normalized, flats normalized) by the user's stacking
// method. A master's type counts as its frames' (a master of lights among lights is a light).
// Members already there keep their settings (a stack the user made mixed stays so) and take the
// stack's pick.
//
// A frame that joins also takes the calibration its members share (the same masters on each of
// those whose pictures are raw frames: masters are made of calibrated pictures and take none),
// so that a night's later frames are stacked calibrated as its first ones are; a frame of another
// size than the masters keeps its own. Where the members' calibrations differ, the frames keep
// theirs and the console says so (category "stack").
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
class NLFConsole;
class VersionRenderer;

namespace stack_join {

// The options a version had before joinStack changed them, by UUID.
using PriorOptions = std::map<QString, QVariantMap>;

// First tells the renderer of every member's and the stack version's attributes (which stack,
// which pick), so that the stack renders the members it has now; then gives the members among
// `joining` the stack's pick and the Align and Normalize settings every other member with render
// options holds alike, else those an automatic stack gives the image type all members share
// ("Light": alignment and normalization to the pick, "Flat": normalization; none for other types
// or the stacking method `stackType` 0, the pick alone), whether or not they had options of their
// own; every other member gets the stack's pick. A joining raw frame also takes the calibration
// ("Calibrate." masters and rules) every other raw member holds alike, when it is on; where they
// differ, a warning goes to `console` (the process console when null). A joining version whose
// options were written has its `hasAdjustments` follow them (with the stacking method 0 only when
// its Align, Normalize or calibration settings were written). Answers the versions whose options
// changed; `prior`, when given, receives their options from before.
VersionSet joinStack(VersionRenderer& renderer, const std::shared_ptr<MOStack>& stack,
                     const VersionSet& joining, qint64 stackType, PriorOptions* prior = nullptr,
                     const std::shared_ptr<NLFConsole>& console = {});

// The versions that join when a new stack is made of `versions` (stack versions expanded to their
// members, as MOStack::stack takes them): all but the members of the explicit stack the others
// join, the one that holds the new stack's pick (its earliest version), else the one that holds
// the most of them. Members of any other stack join as loose versions do, so a stack is never made
// of two stacks' different settings. To be asked before the stack is made.
VersionSet joiningVersions(const VersionSet& versions);

// What the user gave the stack version of the explicit stack the others join (see
// joiningVersions): its render options (the stacking method, its own steps) and its plate solution.
struct StackVersionSettings {
    bool found = false;
    QVariantMap options;
    QString wcs;
    double rightAscension = -999, declination = -999, positionAngle = -999;
    double pixelScaleWidth = -999, pixelScaleHeight = -999;
    int constellation = 0;
};
// Taken before the stack is made again.
StackVersionSettings joinedStackVersionSettings(VersionRenderer& renderer, const VersionSet& versions);
// Handed to the new stack's version, with the new stack's pick. The solution stays the stack's:
// its own record of the stacked picture shows it or hides it with the reason as the new stack's
// picture is the solved one or not (model/VersionSolution.h).
void giveStackVersionSettings(VersionRenderer& renderer, const StackVersionSettings& settings,
                              const std::shared_ptr<MOVersion>& stackVersion);

} // namespace stack_join
} // namespace nl
