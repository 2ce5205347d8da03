#pragma once

// What the browser's commands ask of the desktop: open a file or an address with its default
// application, open files with a chosen application, show files in the file manager, and whether
// a file has an application that opens it. The desktop's is the default; tests record the calls
// with a subclass. Main thread.

#include "platform/Error.h"
#include "widgets/OpenWith.h"

#include <memory>

#include <QList>
#include <QUrl>

namespace nl::browser {

class Workspace {
public:
    virtual ~Workspace() = default;
    // The desktop's workspace.
    static std::shared_ptr<Workspace> make();

    // A file or address with the default application (QDesktopServices); false when nothing opened.
    virtual bool openURL(const QUrl& url);
    // The files with the application; the files' names never pass through a shell.
    [[nodiscard]] virtual Expected<void> openFiles(const openwith::DesktopApplication& application,
                                                   const QList<QUrl>& files);
    // Selects the files in the file manager (its folder when the file manager cannot); false when
    // neither could be handed over for some file.
    virtual bool showItemsInFolder(const QList<QUrl>& files);
    // The desktop knows the file's type and an application that opens it.
    virtual bool hasDefaultApplication(const QUrl& file);
    // The same in two steps, so that callers with many files ask the desktop once per type: the
    // file's type (empty when unknown), and whether the type has a default application.
    virtual QString fileType(const QUrl& file);
    virtual bool hasDefaultApplicationForType(const QString& type);
};

} // namespace nl::browser
