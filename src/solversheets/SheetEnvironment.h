#pragma once

// What both plate-solver sheets work with: the library, its window (the sheet's parent, and the
// source of the rendered images), the preferences' store and where reports go. Tests replace the
// image source and the store. Main thread.

#include "app/Panes.h"
#include "app/VersionImagePairs.h"
#include "model/StorePlateSolution.h"

#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QStringList>

namespace nl {
class UserDefaults;
}

namespace nl::document {
class LibraryDocument;
}

namespace nl::solversheets {

// Calls the block on the main thread with the (version, image) pairs once every image is ready,
// or never when the user stops it.
using ImagePairsProvider = std::function<void(std::vector<std::shared_ptr<MOVersion>> versions,
                                              const QString& title, app::VersionImagePairBlock block)>;

struct SheetEnvironment {
    std::shared_ptr<document::LibraryDocument> document;
    QPointer<app::LibraryWindow> window;    // the parent; null: no parent
    ImagePairsProvider imagePairs;          // null: the window's progress sheet of images
    std::shared_ptr<UserDefaults> defaults; // the preferences' store; null: the standard store
    PlateSolveServices services;            // null members: the document's, else the process's

    // The environment of a library window, over the store of `preferences` (null: the standard
    // store).
    static SheetEnvironment ofWindow(app::LibraryWindow& window,
                                     const app::Preferences* preferences = nullptr);
    UserDefaults& userDefaults() const;
    // The reports' targets with the document's console and analytics filled in.
    PlateSolveServices reportServices() const;
    void requestImagePairs(std::vector<std::shared_ptr<MOVersion>> versions,
                           app::VersionImagePairBlock block) const;
};

// The versions with these uuids in the document's main context, in the order of the uuids, that
// are editable and not plate-solved.
std::vector<std::shared_ptr<MOVersion>> solvableVersions(const document::LibraryDocument& document,
                                                         const QStringList& uuids);

} // namespace nl::solversheets
