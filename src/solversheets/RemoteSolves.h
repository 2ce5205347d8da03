#pragma once

// The work of the remote (blind) plate-solver sheet after Match: log in with the user's API key,
// prepare every (version, image) pair in turn (the detected star positions or the image as a FITS
// file, or the master's own file), upload each and let the solves run side by side, storing each
// solution carried back to the master's pixels (StorePlateSolution.h).
//
// The login runs under one activity item ("Connecting to" and the service's name), which counts
// the prepared versions; cancelling it stops the preparation of further versions, not the solves
// already started. Each solve has its own item. A failed login shows an alert through the
// document's presenter; a failed preparation a console line and a notification.
//
// Threads: start on the main thread. The login's answer moves to the main thread, which added the
// login item; the preparation and the start of every solve run on the run's own serial queue (not
// the client's network thread, so running solves keep polling meanwhile), and each solve's ending
// is handed to that queue, which added its item, before it is reported. The API key stays in
// memory: it is given to the client and never logged or stored.

#include "app/VersionImagePairs.h"
#include "model/StorePlateSolution.h"
#include "platform/Error.h"

#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QString>

namespace nl {

class PixelBuffer;

namespace document {
class LibraryDocument;
}

struct RemoteSolveRequest {
    std::shared_ptr<document::LibraryDocument> document; // its remote client, activity list and alerts
    QString apiKey;
    bool useExtractor = true; // upload the star positions, else the image
    bool useMasterVersion = false;
    quint64 maxPollCount = 30;
    QString serviceName;         // in the login item's title and the alert
    PlateSolveServices services; // null members: the document's console and analytics, else the process's
    const void* sender = nullptr;
    // Called on the run's queue before each version is prepared, with its index (tests).
    std::function<void(std::size_t index)> willPrepare;
};

// The display name of the remote service: the information property list key
// "NLWRemoteAstrometryName", else the host of its API address, else "the plate-solving service".
QString remoteServiceName();

struct PreparedUpload {
    QByteArray data;
    QSize canvasSize; // reported to the service as the image's size
    // The solution describes the master's pixels (the master's own file was uploaded); else the
    // uploaded pixels, whose (0, 0) lies at `origin` on the version's rendered canvas.
    bool masterPixels = false;
    Point origin;
};

// The star positions of a plane, one "x\ty\n" line (three decimals) per centroid in the centroid
// finder's order (r1 = 6); fails with Cocoa 100 when fewer than 10 are found.
[[nodiscard]] Expected<QByteArray> starPositionData(const std::shared_ptr<PixelBuffer>& plane,
                                                    const QString& name);
// The image as a 16-bit FITS file, written to a temporary file that is removed again.
[[nodiscard]] Expected<QByteArray> fitsImageData(const std::shared_ptr<MOImage>& image);
// What is uploaded for the version (see the header comment of the sheet): the star positions of
// the rendered image's solved plane with the plane's size, the rendered image with the version's
// canvas size, or the master's own file with the master's size. Any thread but the
// main one when the version lives in the main context is fine too: model values are read in
// waiting blocks on the version's context.
[[nodiscard]] Expected<PreparedUpload> prepareUpload(const std::shared_ptr<MOVersion>& version,
                                                     const std::shared_ptr<MOImage>& image, bool useExtractor,
                                                     bool useMasterVersion);

// Starts the login and, after it, the preparation and the solves. Main thread.
void startRemoteSolves(RemoteSolveRequest request, std::vector<app::VersionImagePair> pairs);

} // namespace nl
