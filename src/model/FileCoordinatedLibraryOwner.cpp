/*
 * Forwards each form of coordinated access to FileCoordinator, turning the URLs into local paths
 * with a read or write claim and passing the original URLs to the accessor. The options are
 * ignored. The result is a success in every case, so an accessor has to carry its own failures
 * out, for example through a captured variable.
 */
#include "model/FileCoordinatedLibraryOwner.h"

#include "platform/FileCoordinator.h"

namespace nl {

Expected<void> FileCoordinatedLibraryOwner::coordinateReadingItemAtURL(const QUrl& url, int,
                                                                       const Accessor& accessor) {
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Read}}, [&] { accessor(url); });
    return {};
}

Expected<void> FileCoordinatedLibraryOwner::coordinateReadingItemAtURL(const QUrl& readURL, int,
                                                                       const QUrl& writeURL, int,
                                                                       const Accessor2& accessor) {
    // Both paths go into one coordinate() call. Nesting two calls would ask for the second path
    // while holding the first, which could deadlock with a caller that takes them in the opposite
    // order.
    FileCoordinator::coordinate({{readURL.toLocalFile(), FileCoordinator::Access::Read},
                                 {writeURL.toLocalFile(), FileCoordinator::Access::Write}},
                                [&] { accessor(readURL, writeURL); });
    // One of the two paths was claimed for writing, so this form notifies the document although it
    // is named for reading.
    didCoordinateWriting();
    return {};
}

Expected<void> FileCoordinatedLibraryOwner::coordinateWritingItemAtURL(const QUrl& url, int,
                                                                       const Accessor& accessor) {
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Write}},
                                [&] { accessor(url); });
    didCoordinateWriting();
    return {};
}

Expected<void> FileCoordinatedLibraryOwner::coordinateWritingItemAtURL(const QUrl& url, int,
                                                                       const QUrl& secondURL, int,
                                                                       const Accessor2& accessor) {
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Write},
                                 {secondURL.toLocalFile(), FileCoordinator::Access::Write}},
                                [&] { accessor(url, secondURL); });
    didCoordinateWriting();
    return {};
}

} // namespace nl
