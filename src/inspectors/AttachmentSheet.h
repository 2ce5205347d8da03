#pragma once

// Attaching files to a folder or to versions: the file panel with its embed/link choice (the one
// door the browser's, the navigator's and the attachments pane's commands go through), and the
// attaching itself.
//
// - Linking: the files are hashed on a global queue, then bookmarked and inserted in the main
//   context, so that the attach is one step of its undo.
// - Embedding: hashed, copied into the package and inserted in a private child context on a
//   global queue, then saved into the main context with undo registration off: the copy cannot
//   be undone.
// Either way the work shows as an activity of the library with its progress; cancelling it stops
// the reading between two pieces of a file (an attachment recorded before the cancel is kept). A
// file that cannot be attached is skipped after a log line. The folder and versions travel as
// UUIDs and are fetched again when the files are attached. Main thread.

#include "browser/EditSheets.h"

#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QUrl>

class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QWidget;

namespace nl {
class Progress;
}

namespace nl::inspectors {

// The panel's accessory: the radio group "Embed the file in the library" / "Create a link to the
// file" (object name "attachMode", the link at first) and, with a folder, the check box
// "Attach to <type> “<name>”" ("attachToFolder"), on when the folder is preferred (`toFolder`, or
// no versions) and editable or when the versions are not all editable, enabled only when both
// the folder and all versions are editable.
QWidget* attachFileAccessoryView(bool toFolder, const std::shared_ptr<MOFolder>& folder,
                                 const std::vector<std::shared_ptr<MOVersion>>& versions,
                                 QWidget* parent = nullptr);

// The runner installed as the registry's AttachmentSheetRunner: a non-native, window-modal file
// panel over the request's parent (object name "attachmentPanel", files only, several at once)
// with the accessory; OK attaches the chosen files and then calls `attached`, Cancel does nothing.
void runAttachmentSheet(const browser::AttachmentRequest& request,
                        std::function<void(bool embedded)> attached);

// Attaches the files to the folder when there is one, else to each version. `attached` runs on
// the main thread with `embed` once at least one file is attached (not when none could be, or the
// document is gone). Returns the progress of the run (one unit per file).
std::shared_ptr<Progress> attachFiles(const std::shared_ptr<document::LibraryDocument>& document,
                                      const QList<QUrl>& urls, bool embed,
                                      const std::shared_ptr<MOFolder>& folder,
                                      const std::vector<std::shared_ptr<MOVersion>>& versions,
                                      std::function<void(bool embedded)> attached);

} // namespace nl::inspectors
