#pragma once

// Recording a file in the library without blocking the caller. A master file or an attachment is
// read, hashed and (an embedded attachment) copied on a global queue, and inserted on the
// context's queue, where the completion then runs. The forms in MOMasterFile.h and
// MOAttachmentFile.h do the same work on the calling thread: they are for workers with a private
// context (an import); on the main context's queue (the GUI thread) use these.
//
// Each returns a progress that counts the bytes hashed; cancelling it stops the reading. Any
// thread. Without a context the completion runs at once with an error. A master file's completion
// never runs when the context is gone meanwhile; an attachment's recording keeps its context until
// it completes, because copying into the package needs it to the end.

#include "platform/Error.h"

#include <functional>
#include <memory>

#include <QString>
#include <QUrl>

namespace nl {

class MOAttachmentFile;
class MOMasterFile;
class Progress;
namespace graph {
class Context;
}

// MOMasterFile::masterFileWithURL: the completion gets the new master file, or the error and
// nothing inserted when the file cannot be read or bookmarked or the progress was cancelled before
// the insertion (Error::cancelled()).
using MasterFileCompletion = std::function<void(Expected<std::shared_ptr<MOMasterFile>>)>;
std::shared_ptr<Progress> recordMasterFile(const QUrl& url, const std::shared_ptr<graph::Context>& context,
                                           MasterFileCompletion completion);

// MOAttachmentFile::fileWithURL: the completion gets the attachment (an existing one with the same
// content, or a new one), or the error with nothing inserted and nothing left in the package
// (Error::cancelled() after a cancel; an attachment inserted before the cancel is kept).
using AttachmentCompletion = std::function<void(Expected<std::shared_ptr<MOAttachmentFile>>)>;
std::shared_ptr<Progress> recordAttachmentFile(const QUrl& url, bool isManaged,
                                               const std::shared_ptr<graph::Context>& context,
                                               AttachmentCompletion completion);

// MOAttachmentFile::dataHashForURL on the calling thread, with the progress (optional) counting the
// bytes read and stopping the reading when cancelled (Error::cancelled(), not logged).
[[nodiscard]] Expected<QString> attachmentDataHash(const QUrl& url,
                                                   const std::shared_ptr<Progress>& progress);

} // namespace nl
