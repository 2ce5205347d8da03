#pragma once

// What the overview and folder inspectors show and write besides the common values: the overview
// dictionary over the selected versions, the folder dictionary, the effective state of a
// selection, the common note, and the tag write-back shared by version and folder tags.
//
// - Overview: the mean of the positive ratings plus a half (0 without one); the colour-label walk
//   (0 as soon as an unlabelled version is met, -1 on a difference or for no version); the total
//   integration over the weighted frames (a stack version counts its weighted members), given
//   only from two frames on; the master HFD never for calibration frames.
// - Notes are read once per version through the note manager; two versions whose notes differ (or
//   one with and one without) give a MultiValue.
// - Tags: names become tags (any case, missing ones made as user tags); each item loses the tags
//   outside the new set and gains the new ones; a user tag (type other than 2) that one of the
//   items carried before and that no object carries afterwards is deleted. Built-in tags stay.
//
// Main thread (the main context).

#include "attributes/owners/CommonValue.h"

#include <optional>

#include <QVariantMap>

namespace nl {
class AttributedString;
class MOFolder;
class NoteManager;
} // namespace nl

namespace nl::graph {
class Context;
}

namespace nl::owners {

QVariantMap overviewDictionary(const Versions& versions, const NoteManager* notes);
QVariantMap folderDictionary(const std::shared_ptr<MOFolder>& folder, const NoteManager* notes);

// The frames and seconds of the selection's integration; none below two frames.
struct TotalExposure {
    int count = 0;
    double seconds = 0;
};
std::optional<TotalExposure> totalExposure(const Versions& versions);

// The state a version shows (4 favourite, 8 archived, 16 trashed, else its own state), taking
// its album's folders into account; for a selection the shared one, 0 when they differ or none.
int effectiveState(const MOVersion& version);
int effectiveState(const Versions& versions);

// The note common to the versions, a MultiValue for "notes", or nothing.
QVariant commonNote(const Versions& versions, const NoteManager* notes);

// Tag names of a "tags" value: a list, a text of names separated by ",", or nothing.
QStringList tagNames(const QVariant& value);
void applyVersionTags(const QVariant& value, const Versions& versions,
                      const std::shared_ptr<graph::Context>& context);
void applyFolderTags(const QVariant& value, const std::shared_ptr<MOFolder>& folder,
                     const std::shared_ptr<graph::Context>& context);

} // namespace nl::owners
