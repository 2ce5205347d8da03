#pragma once

// The one-time data steps of libraries last saved by older versions, run once when the window
// is made, directly on the main context and with undo registration off (so that the user's
// first undo step never takes the migration back); the changes reach the store with the next
// save, which also stamps the current creator version.
//
// - "2.0" (below it): the retired system folder goes, the calibration folder's children are
//   replaced by the three master smart albums, abbreviated catalog tags become catalog-type tags
//   named by their object type, the initial tag tree is completed, tags named by a designation
//   are filed below their object type and get the designation's canonical name, and every
//   version's constellation index moves up by one.
// - "2.1" (below it): every plain folder becomes an album with the same UUID, place and
//   contents.
//
// Each step sends the analytics event "File" / "Library Migration". Main thread.

#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "platform/graph/Context.h"

#include <functional>
#include <memory>
#include <optional>

#include <QString>

namespace nl {
class NLFAnalytics;
}

namespace nl::document {

class LibraryDocument;

namespace migration {

struct DataMigrationOptions {
    // Looks a designation up in the installed catalogs (null: CatalogContainer's list).
    std::function<std::optional<CatalogObject>(const CatalogObjectIdentifier&)> catalogObject;
};

// The alerts of what opening found, each once: the migration backup made ("OK", "Show in
// Folder"), a backup that failed (the library was opened locked), a library another process holds
// (opened locked; the alert names that process), a library from a newer version (opened locked).
void presentOpeningAlerts(LibraryDocument& document);

// Nothing (NO) for a locked library, one without "creatorVersion" or with the current one;
// else the steps below the creator version, in order. YES when a step ran.
bool migrateData(LibraryDocument& document, const DataMigrationOptions& options = {});

// The steps themselves, on the context's queue (the caller turns undo registration off).
void runDataStep20(const graph::ContextPtr& context, NLFAnalytics& analytics, const DataMigrationOptions& options);
void runDataStep21(const graph::ContextPtr& context, NLFAnalytics& analytics);

} // namespace migration
} // namespace nl::document
