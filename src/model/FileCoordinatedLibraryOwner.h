#pragma once

// A library document whose coordinated access goes through the process's FileCoordinator:
// reading takes the paths for reading, writing takes them for writing, and after every access
// that writes, didCoordinateWriting() lets the document note what it needs (by default nothing).

#include "model/LibraryOwner.h"

namespace nl {

class FileCoordinatedLibraryOwner : public LibraryOwner {
public:
    [[nodiscard]] Expected<void> coordinateReadingItemAtURL(const QUrl& url, int options,
                                                            const Accessor& accessor) override;
    [[nodiscard]] Expected<void> coordinateReadingItemAtURL(const QUrl& readURL, int readOptions,
                                                            const QUrl& writeURL, int writeOptions,
                                                            const Accessor2& accessor) override;
    [[nodiscard]] Expected<void> coordinateWritingItemAtURL(const QUrl& url, int options,
                                                            const Accessor& accessor) override;
    [[nodiscard]] Expected<void> coordinateWritingItemAtURL(const QUrl& url, int options,
                                                            const QUrl& secondURL, int secondOptions,
                                                            const Accessor2& accessor) override;

protected:
    // Called after the accessor of each coordination that writes, on the accessor's thread.
    virtual void didCoordinateWriting() {}
};

} // namespace nl
