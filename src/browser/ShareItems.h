#pragma once

// What sharing versions hands on, as plain text: per version the plain text of its name, metadata,
// WCS and note blocks (document/VersionTextBlocks.h, which printing draws), so both say the same
// labels and formats ("label\tvalue" lines), each left out when empty. The
// share command puts these and the versions' display images on the clipboard or saves the images
// as files. Main thread (reads the model).

#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace nl {
class MOVersion;
class NoteManager;
} // namespace nl

namespace nl::browser::share {

QString nameText(const MOVersion& version);
QString metadataText(const std::shared_ptr<MOVersion>& version);
QString astrometryText(const std::shared_ptr<MOVersion>& version);
// The versions' texts one after another, in the given order, blocks separated by blank lines.
QString text(const std::vector<std::shared_ptr<MOVersion>>& versions, const NoteManager* notes);
// A file name for the version's image: its name (else its UUID) made safe as a file name
// (foundation::safeFileName), with ".png".
QString imageFileName(const MOVersion& version);

} // namespace nl::browser::share
