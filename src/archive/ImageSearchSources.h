#pragma once

// The image sources of the archive search, one row each: the source's bit, its place in the order
// in which the image search asks and merges the sources, the archive number ("sourceId") its rows
// carry, its short name (the results' archive column), its title and group in the archive chooser,
// whether a new pane searches it, and for an archive the service it asks with that service's
// settings key and built-in address. Every list of sources (the bits and their order, the archive
// numbers, the chooser's boxes and groups, the pane's starting mask, the endpoints) reads this
// table; nothing else lists the sources.
//
// The name resolvers, which are no image sources, have their own two rows in `resolverServices`.
// Plain constants; any thread.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QtGlobal>

namespace nl::archive {

enum ImageSearchType : std::uint64_t {
    LocalSearchType = 1,
    DSSSearchType = 2,
    SDSSSearchType = 4,
    ESOSearchType = 16,
    HSTSearchType = 32,
    HLASearchType = 64,
    MASSSearchType = 128,
    KOASearchType = 256,
    WISESearchType = 512,
    SHASearchType = 1024,
    PTFSearchType = 2048,
    GOASearchType = 4096,
    SMSSSSearchType = 8192,
    ZTFSearchType = 16384,
};
// No source searches under this bit any more; its archive number (4) is the ESO archive's former
// one, still shown as "ESO".
inline constexpr std::uint64_t formerESOSearchType = 8;

// Every outside service: the name resolvers and one per archive source.
enum class ArchiveService {
    Simbad,
    Ned,
    DSS,
    SDSS,
    HST,
    HLA,
    ESO,
    MASS,
    KOA,
    WISE,
    SHA,
    PTF,
    ZTF,
    GOA,
    SkyMapper
};

enum class ArchiveGroup { None, GroundBased, SpaceBased };

// Where a service is: the settings key that names its base address (an empty text turns it off)
// and the address used while the key is not set.
struct ServiceAddress {
    ArchiveService service;
    std::string_view settingsKey;
    std::string_view defaultAddress;
};

struct ImageSearchSource {
    std::uint64_t bit;
    int order;             // 0 first (the library)
    std::int64_t sourceId; // the archive number of `SourceKind` (model); 0 for the library
    std::string_view shortName;
    std::string_view
        title; // the chooser's box (translated in the context "nl::archive::VOArchiveViewController")
    ArchiveGroup group;
    bool onByDefault;
    std::optional<ServiceAddress> address; // none for the library
};

inline constexpr std::array<ImageSearchSource, 14> imageSearchSourceTable = {{
    {LocalSearchType, 0, 0, "Library", QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Library"),
     ArchiveGroup::None, true, std::nullopt},
    {DSSSearchType, 1, 2, "DSS",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Digitized Sky Survey"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::DSS, "NLArchiveDSSURL", "https://archive.eso.org"}},
    {SDSSSearchType, 2, 3, "SDSS",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Sloan Digital Sky Survey"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::SDSS, "NLArchiveSDSSURL", "https://skyserver.sdss.org"}},
    {HSTSearchType, 3, 6, "HST",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Hubble Space Telescope"),
     ArchiveGroup::SpaceBased, true,
     ServiceAddress{ArchiveService::HST, "NLArchiveHSTURL", "https://archive.stsci.edu"}},
    {HLASearchType, 4, 7, "HLA",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Hubble Legacy Archive"),
     ArchiveGroup::SpaceBased, true,
     ServiceAddress{ArchiveService::HLA, "NLArchiveHLAURL", "https://hla.stsci.edu"}},
    {ESOSearchType, 5, 5, "ESO", QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "ESO Archive"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::ESO, "NLArchiveESOURL", "https://archive.eso.org"}},
    {MASSSearchType, 6, 8, "2MASS", QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "2MASS"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::MASS, "NLArchive2MASSURL", "https://irsa.ipac.caltech.edu"}},
    {KOASearchType, 7, 9, "KOA",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Keck Observatory Archive"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::KOA, "NLArchiveKOAURL", "https://koa.ipac.caltech.edu"}},
    {WISESearchType, 8, 10, "WISE", QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "WISE"),
     ArchiveGroup::SpaceBased, true,
     ServiceAddress{ArchiveService::WISE, "NLArchiveAllWISEURL", "https://irsa.ipac.caltech.edu"}},
    {SHASearchType, 9, 11, "SHA",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Spitzer Heritage Archive"),
     ArchiveGroup::SpaceBased, true,
     ServiceAddress{ArchiveService::SHA, "NLArchiveSHAURL", "https://irsa.ipac.caltech.edu"}},
    {PTFSearchType, 10, 12, "PTF",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Palomar Transient Factory"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::PTF, "NLArchivePTFURL", "https://irsa.ipac.caltech.edu"}},
    {GOASearchType, 11, 13, "GOA",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Gemini Observatory Archive"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::GOA, "NLArchiveGOAURL", "https://archive.gemini.edu"}},
    {SMSSSSearchType, 12, 14, "SMSSS", QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "SkyMapper"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::SkyMapper, "NLArchiveSkyMapperURL", "https://api.skymapper.nci.org.au"}},
    {ZTFSearchType, 13, 15, "ZTF",
     QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Zwicky Transient Facility"),
     ArchiveGroup::GroundBased, true,
     ServiceAddress{ArchiveService::ZTF, "NLArchiveZTFURL", "https://irsa.ipac.caltech.edu"}},
}};

inline constexpr std::array<ServiceAddress, 2> resolverServices = {{
    {ArchiveService::Simbad, "NLArchiveSIMBADURL", "https://simbad.cds.unistra.fr"},
    {ArchiveService::Ned, "NLArchiveNEDURL", "https://ned.ipac.caltech.edu"},
}};

// The group masks of the chooser's all / none buttons, and the sources a new pane searches.
constexpr std::uint64_t imageSearchGroupMask(ArchiveGroup group) {
    std::uint64_t mask = 0;
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.group == group)
            mask |= source.bit;
    return mask;
}
constexpr std::uint64_t defaultImageSearchTypes() {
    std::uint64_t mask = 0;
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.onByDefault)
            mask |= source.bit;
    return mask;
}

// The bits in the order the sources are asked and merged (library first, ZTF last).
inline constexpr std::array<std::uint64_t, imageSearchSourceTable.size()> imageSearchTypeOrder = [] {
    std::array<std::uint64_t, imageSearchSourceTable.size()> order{};
    for (const ImageSearchSource& source : imageSearchSourceTable)
        order[std::size_t(source.order)] = source.bit;
    return order;
}();

// The short name of an archive number ("DSS" for 2), or none (1, negatives, unknown numbers).
constexpr std::optional<std::string_view> shortNameOfSourceId(std::int64_t sourceId) {
    if (sourceId == std::countr_zero(formerESOSearchType) + 1)
        return std::string_view("ESO");
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.sourceId == sourceId)
            return source.shortName;
    return std::nullopt;
}

// The row of a single source bit, or null.
constexpr const ImageSearchSource* imageSearchSource(std::uint64_t bit) {
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.bit == bit)
            return &source;
    return nullptr;
}

// The settings key and built-in address of a service.
constexpr const ServiceAddress& serviceAddress(ArchiveService service) {
    for (const ServiceAddress& resolver : resolverServices)
        if (resolver.service == service)
            return resolver;
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.address && source.address->service == service)
            return *source.address;
    return resolverServices[0]; // every service has a row (checked below)
}

namespace detail {
constexpr bool sourceTableIsConsistent() {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < imageSearchSourceTable.size(); ++i) {
        const ImageSearchSource& source = imageSearchSourceTable[i];
        // One bit each, never twice; the order a permutation; the archive number n + 1 of 2^n.
        if (std::popcount(source.bit) != 1 || (bits & source.bit) || source.order != int(i))
            return false;
        bits |= source.bit;
        const auto n = std::countr_zero(source.bit);
        if (source.bit != LocalSearchType && source.sourceId != n + 1)
            return false;
        if ((source.bit == LocalSearchType) == source.address.has_value())
            return false;
    }
    for (int service = 0; service <= int(ArchiveService::SkyMapper); ++service)
        if (serviceAddress(ArchiveService(service)).service != ArchiveService(service))
            return false;
    return true;
}
} // namespace detail
static_assert(detail::sourceTableIsConsistent());
static_assert(defaultImageSearchTypes() == 32759);
static_assert(imageSearchGroupMask(ArchiveGroup::GroundBased) == 0x7996);
static_assert(imageSearchGroupMask(ArchiveGroup::SpaceBased) == 0x660);

} // namespace nl::archive
