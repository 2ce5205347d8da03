#pragma once

// The note and attachment sheets as the browser's edit commands see them, and the seams through
// which the inspectors' library, which sits above the browser, provides them. Without an installed
// factory the command opens nothing. Sheets show window-modal and end through their callbacks,
// never in a nested event loop. Main thread only.

#include "foundation/text/AttributedString.h"

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace nl {
class MOFolder;
class MOVersion;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::browser {

// The note sheet of one folder or one set of versions, showing their note.
class NoteSheet {
public:
    virtual ~NoteSheet() = default;
    // Shows the sheet and returns at once; `ended` runs once: true for Save, false for Cancel.
    virtual void open(std::function<void(bool saved)> ended) = 0;
    // The edited text.
    virtual AttributedString attributedString() const = 0;
};

// What a note sheet edits: the folder's note when there is a folder, else the versions' note.
struct NoteTarget {
    std::shared_ptr<MOFolder> folder;
    std::vector<std::shared_ptr<MOVersion>> versions;
};
using NoteSheetFactory = std::function<std::unique_ptr<NoteSheet>(
    const std::shared_ptr<document::LibraryDocument>& document, const NoteTarget& target, QWidget* parent)>;

// The attachment panel: the user picks files, embeds or links them, to the versions or (when
// asked to) to the folder. `attached` runs once the files are attached, with true for embedded
// files (attached without undo) and false for linked ones (attached in the undo of the main
// context); it does not run when the user cancels.
struct AttachmentRequest {
    std::shared_ptr<document::LibraryDocument> document;
    bool preferFolder = false;
    std::shared_ptr<MOFolder> folder;
    std::vector<std::shared_ptr<MOVersion>> versions;
    QWidget* parent = nullptr;
};
using AttachmentSheetRunner =
    std::function<void(const AttachmentRequest& request, std::function<void(bool embedded)> attached)>;

// Both are services of the pane registry (`registry.installService<browser::NoteSheetFactory>(…)`,
// `…<browser::AttachmentSheetRunner>`), installed by the library that provides the sheet; without
// one nothing opens.

} // namespace nl::browser
