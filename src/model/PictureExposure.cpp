/*
 * Finds which exposure a version's picture stands for. The one-argument overload looks up the
 * stack type, then passes it to the other, which reads the version inside its context. Without a
 * version both return the struct's defaults.
 */
#include "model/PictureExposure.h"

#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/MOStackVersion.h"
#include "model/VersionRenderer.h"
#include "renderoptions/OptionKeys.h"

namespace nl {

namespace {
// The stack types whose render combines the members' pictures (1 sum … 4 sigma clipping).
constexpr qint64 kSum = 1;
constexpr qint64 kSigmaClip = 4;
} // namespace

PictureExposure pictureExposure(const std::shared_ptr<MOVersion>& version, qint64 stackType) {
    PictureExposure exposure;
    if (!version)
        return exposure;
    const auto read = [&] {
        exposure.duration = version->exposureDuration();
        const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version);
        // Type 0, like any outside 1 to 4, sets only the duration: count and total stay 0 and each
        // stays -1.
        if (!stackVersion || stackType < kSum || stackType > kSigmaClip)
            return;
        const MOStackVersion::Integration frames = stackVersion->integration();
        if (frames.count <= 0)
            return;
        exposure.count = frames.count;
        exposure.total = frames.seconds;
        exposure.each = frames.each;
        // With 3 frames and 180 seconds in all, type 1 changes the duration to 180; types 2 to 4
        // keep the version's own.
        if (stackType == kSum)
            exposure.duration = frames.seconds;
    };
    // The wait matters: the block fills the local result by reference before it is returned.
    if (const auto context = version->managedObjectContext())
        context->performAndWait(read);
    else
        read();
    return exposure;
}

PictureExposure pictureExposure(const std::shared_ptr<MOVersion>& version) {
    if (!version)
        return {};
    qint64 stackType = renderoptions::defaultStackType;
    // Only a stack version's picture depends on its options: other versions make no render here.
    if (version->isStackMasterVersion()) {
        const auto owner = objectops::libraryDocument(*version);
        // Without a document or an engine the default stack type stands.
        if (const auto renderer = owner ? owner->renderEngine() : nullptr)
            stackType = renderoptions::key::stackType.read(renderer->renderOptions(version));
    }
    return pictureExposure(version, stackType);
}

} // namespace nl
