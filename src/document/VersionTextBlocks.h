#pragma once

// The text blocks that describe a version on a printed page and in what sharing hands on: its
// name, its observation metadata, its astrometric summary and its note. Printing draws them with
// their fonts; sharing takes their plain text, so both say the same labels in the same formats.
//
// A metadata or WCS block is a run of label/value lines: the label (a fixed English word) in
// Helvetica Light 10 pt followed by a tab, the value in Helvetica 10 pt followed by a newline,
// the whole block dark gray. Whoever draws a block lays it out with a default tab interval of
// 55 pt and no tab stops. The name is Helvetica Bold 16 pt, black; the note is as stored.
//
// Main thread (reads the model).

#include "foundation/text/AttributedString.h"
#include "model/PictureExposure.h"

#include <memory>
#include <optional>

namespace nl {
class MOVersion;
class NoteManager;
} // namespace nl

namespace nl::document {

// An int: the weight of the font (as CSS numbers it; 300 light, 400 regular, 700 bold).
inline const QString fontWeightAttribute = QStringLiteral("fontWeight");
inline constexpr int lightFontWeight = 300;
// The colour of the metadata and WCS blocks, and the default tab interval of their lines.
inline const QString textBlockColor = QStringLiteral("#555555");
inline constexpr double textBlockTabInterval = 55.0;

// The version's name.
AttributedString nameAttributedString(const MOVersion& version);
// "date/time", "object", "duration", "filter", "telescope", "camera", "observatory", "observer",
// each only when set; empty when none is. The duration is the exposure the picture stands for
// (`exposure`, as the exported file's EXPTIME says it: a sum stack's the frames' summed); a
// picture that combines frames adds "subframes" and "total" after it (NCOMBINE and TEXPTIME).
AttributedString metaAttributedString(const MOVersion& version, const PictureExposure& exposure);
// The same with the exposure of the picture the library renders now (pictureExposure). Main thread.
AttributedString metaAttributedString(const std::shared_ptr<MOVersion>& version);
// "center", "FOV", "PA" of the version's canvas as it is rendered now (its plate solution carried
// there; none of them where it cannot be), "air mass" when set; none unless the version is plate
// solved. Main thread.
std::optional<AttributedString> wcsAttributedString(const std::shared_ptr<MOVersion>& version);
// The note as stored; none without one, without a note manager or when it cannot be read.
std::optional<AttributedString> noteAttributedString(const MOVersion& version, const NoteManager* notes);
// One label/value line: "label\tvalue\n".
AttributedString pairAttributedString(const QString& label, const QString& value);

} // namespace nl::document
