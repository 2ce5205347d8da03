#pragma once

// CatalogContainer: one catalog container file ("kcat"), a sequence of chunks laid end to end,
// each with a 10-byte header (magic "KCAT", a kind byte, a zero byte, the chunk's length as u32,
// header included). Chunks of kind 0 are catalogs (`Catalog`); other kinds are skipped.
//
// The class also owns the process-wide catalog list: the containers of the fixed catalog names,
// first from the "Catalogs" folder of the application's resources, then from the "Catalogs"
// folder of the application data location; built once, on first use, and kept until the program
// ends. A name present in both places is opened twice, the resources' first.
//
// Containers are shared (shared_ptr) and read-only after opening; every operation may be called
// from any thread. Reads go through one open descriptor per file (`CatalogFile`, positioned
// reads), so reads of one file never disturb each other and need no lock.

#include "catalogs/Catalog.h"
#include "catalogs/CatalogFile.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nl {

struct SectionHeader {
    static constexpr std::size_t kSize = 10;
    char magic[4] = {};
    std::uint8_t kind = 0;
    std::uint8_t reserved = 0;
    std::uint32_t length = 0;
};

class CatalogContainer {
public:
    using ContainerList = std::vector<std::shared_ptr<CatalogContainer>>;
    using CatalogBlock = std::function<void(const std::shared_ptr<Catalog>& catalog, bool& stop)>;

    // Opens the file and loads all its catalog chunks. A chunk header that is malformed (another
    // magic, a non-zero reserved byte, a length below 10) or cut short by the end of the file is
    // a corrupt-file error (259), as is a catalog chunk that fails to load; the error is written
    // to the developer log.
    [[nodiscard]] static Expected<std::shared_ptr<CatalogContainer>> open(const QString& path);

    const QString& path() const { return m_file->path(); }
    const std::vector<std::shared_ptr<Catalog>>& catalogs() const { return m_catalogs; }
    const std::shared_ptr<const CatalogFile>& file() const { return m_file; }

    // Up to `length` bytes at `offset`; shorter near the end of the file.
    [[nodiscard]] Expected<QByteArray> readData(std::uint64_t length, std::uint64_t offset) const;
    // The chunk header decoded from at least 10 bytes.
    static SectionHeader readHeader(const std::uint8_t* data);

    // The catalog names of the list, in order: "common", "dso", "stars", then the Gaia DR2 files
    // "gdr2_0000-1400" … "gdr2_1981-2000".
    static const QStringList& catalogNames();
    // Opens "<name>.kcat" of every catalog name in `resourceFolder`, then in `dataFolder` (either
    // may be empty); names missing in a folder are skipped, containers that fail are left out.
    static ContainerList openCatalogList(const QString& resourceFolder, const QString& dataFolder);
    // The process-wide list, built on the first call from the resource folder "Catalogs"
    // (platform/Bundle.h) and "Catalogs" under the application data location.
    static const ContainerList& catalogList();

    // Calls the block for every catalog of every container of the list (the process-wide one when
    // not given), containers in list order and each container's catalogs in file order, until
    // the block sets stop.
    static void enumerateCatalogs(const CatalogBlock& block);
    static void enumerateCatalogs(const ContainerList& list, const CatalogBlock& block);

    // The object with that designation from the first catalog that has it.
    static std::optional<CatalogObject>
    catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id);
    static std::optional<CatalogObject>
    catalogObjectWithCatalogObjectIdentifier(const ContainerList& list, const CatalogObjectIdentifier& id);

private:
    explicit CatalogContainer(std::shared_ptr<const CatalogFile> file) : m_file(std::move(file)) {}

    std::shared_ptr<const CatalogFile> m_file;
    std::vector<std::shared_ptr<Catalog>> m_catalogs;
};

} // namespace nl
