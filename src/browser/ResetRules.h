#pragma once

// What a reset does to one version, by the three choices of the reset sheet: its tags, its note
// and its metadata brought back towards the master's hidden version (version number 0), which
// holds what was read from the master file. Pure functions of (version, master version, choices);
// the sheet (ResetWindowController.h) and the reset command run them inside their undo step.
//
// Main thread (the version's context is the main context).

#include "foundation/text/AttributedString.h"

#include <memory>
#include <optional>

namespace nl {
class MOVersion;
class NoteManager;
} // namespace nl

namespace nl::browser {

struct ResetChoices {
    // 0 keep; 1 drop the non-user tags and tag the plate solution afresh up to magnitudeLimit;
    // 2 drop the non-user tags; 3 drop every tag.
    int tags = 0;
    // 0 keep; 1 append the master's note unless the version's already holds it; 2 the master's
    // note; 3 none.
    int notes = 0;
    // 0 keep; 1 fill the missing values from the master; 2 the master's values.
    int metadata = 0;
    double magnitudeLimit = 17;
    bool syncMaster = false;
};

namespace reset {

// Removes the tags the rule names from the version; a removed tag left on no version is deleted,
// unless it belongs to the initial tree (type 2). Rule 1 then tags the plate solution afresh (an
// unreadable one leaves the version without automatic tags).
void applyTags(MOVersion& version, int rule, double magnitudeLimit);

// The version's new note, or nothing to write. An empty result removes the note. Rule 1 appends
// the master's note only when the version's note does not already contain it, so resetting twice
// gives what resetting once gives.
std::optional<AttributedString> note(int rule, const std::optional<AttributedString>& versionNote,
                                     const std::optional<AttributedString>& masterNote);

// Rule 1 fills each missing value (0 rating or label, empty text, no date, -999, non-positive
// binning and pixel sizes) from the master version; rule 2 copies every value. Both then copy the
// master's median and HFD; rule 0 changes nothing.
void applyMetadata(MOVersion& version, const MOVersion& masterVersion, int rule);

} // namespace reset

} // namespace nl::browser
