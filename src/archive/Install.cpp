#include "archive/Install.h"

#include "archive/IdentifierSearch.h"
#include "astrometry/NameResolver.h"

namespace nl::archive {

namespace {

template <typename Search>
NameResolverRegistry::Factory factory(ArchiveService archive, NameResolverService service) {
    return [archive, service]() -> std::shared_ptr<NameResolver> {
        if (ArchiveEndpoints::isConfigured(archive))
            return std::make_shared<Search>();
        const QUrl url = NameResolverRegistry::configuredURL(service);
        if (!url.isValid() || url.isEmpty())
            return nullptr;
        return JSONNameResolver::make(url);
    };
}

} // namespace

void installResolvers() {
    NameResolverRegistry::install(NameResolverService::Simbad,
                                  factory<SIMBADSearch>(ArchiveService::Simbad, NameResolverService::Simbad));
    NameResolverRegistry::install(NameResolverService::Ned,
                                  factory<NEDSearch>(ArchiveService::Ned, NameResolverService::Ned));
}

} // namespace nl::archive
