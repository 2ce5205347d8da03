#pragma once

// Render files (cached renders, options file, previews, thumbnails) of versions that the model
// deletes go only once the deletion is saved: until then a failed save, a rollback or an undo
// can bring the version back, and its files must still be there.

#include <memory>

namespace nl {

class MOVersion;

namespace RenderFileRemoval {

// After the next successful save of the version's context, asks the render engine of the
// context's document to remove the version's files, provided the version is still deleted
// then. A child's save hands the request to its parent, so the files go when the deletion
// reaches the store. Any thread.
void removeAfterSave(const std::shared_ptr<MOVersion>& version);

} // namespace RenderFileRemoval

} // namespace nl
