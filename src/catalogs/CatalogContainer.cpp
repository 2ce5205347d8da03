/*
 * Walks a catalog container file chunk by chunk, loads its catalogs and answers designation
 * lookups across a list of such containers. Opening reads a chunk header, checks it, hands a chunk
 * of kind 0 to `Catalog::load` and moves on by the chunk's length. The overloads without a list
 * use the process-wide one, built on first use. List order decides a lookup, because the search
 * stops at the first catalog that has the designation.
 */
#include "catalogs/CatalogContainer.h"

#include "platform/Bundle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <cstring>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace nl {

// The length is put together byte by byte, so the result depends on neither the host's byte order
// nor the alignment of `data`: the bytes 0A 01 00 00 give 266.
SectionHeader CatalogContainer::readHeader(const std::uint8_t* data) {
    SectionHeader header;
    std::memcpy(header.magic, data, 4);
    header.kind = data[4];
    header.reserved = data[5];
    header.length = std::uint32_t(data[6]) | std::uint32_t(data[7]) << 8 | std::uint32_t(data[8]) << 16 |
                    std::uint32_t(data[9]) << 24;
    return header;
}

Expected<std::shared_ptr<CatalogContainer>> CatalogContainer::open(const QString& path) {
    auto file = CatalogFile::open(path);
    if (!file) {
        // `CatalogFile::open` does not log its failures, so this is done here; the corrupt-file
        // errors further down are logged where they are made.
        devlog::error(file.error().localizedDescription());
        return fail(file.error());
    }
    std::shared_ptr<CatalogContainer> container(new CatalogContainer(*file));
    const CatalogFile& reader = **file;
    const std::uint64_t size = reader.size();
    for (std::uint64_t offset = 0; offset < size;) {
        std::uint8_t bytes[SectionHeader::kSize];
        // Written as a subtraction because `offset` is below `size` here, so it cannot wrap. With
        // 7 bytes left, the 10-byte header does not fit and the whole file is refused.
        if (size - offset < SectionHeader::kSize)
            return fail(reader.corruptError(
                QStringLiteral("the chunk header at offset %1 is cut short by the end of the file")
                    .arg(offset)));
        if (auto read = reader.readExactly(offset, bytes); !read)
            return fail(read.error());
        const SectionHeader header = readHeader(bytes);
        // The length check also keeps the loop going forward: a length of 0 would read the same
        // header forever.
        if (std::memcmp(header.magic, "KCAT", 4) != 0 || header.reserved != 0 ||
            header.length < SectionHeader::kSize)
            return fail(reader.corruptError(
                QStringLiteral("the chunk header at offset %1 is malformed").arg(offset)));
        if (header.kind == 0) {
            auto catalog = Catalog::load(*file, offset, header.length);
            if (!catalog)
                return fail(catalog.error());
            container->m_catalogs.push_back(std::move(*catalog));
        }
        offset += header.length;
    }
    return container;
}

Expected<QByteArray> CatalogContainer::readData(std::uint64_t length, std::uint64_t offset) const {
    // Clamping before the buffer is allocated keeps a huge `length` from reserving memory the file
    // cannot fill. In a file of 100 bytes, 50 bytes at offset 90 become 10, and an offset at or
    // past the end gives an empty array.
    const std::uint64_t available = offset < m_file->size() ? m_file->size() - offset : 0;
    QByteArray data(qsizetype(std::min(length, available)), Qt::Uninitialized);
    auto n = m_file->read(offset, {reinterpret_cast<std::uint8_t*>(data.data()), std::size_t(data.size())});
    if (!n)
        return fail(n.error());
    // The read can still come back short if the file has shrunk since its size was taken.
    data.truncate(qsizetype(*n));
    return data;
}

const QStringList& CatalogContainer::catalogNames() {
    // The order matters: containers are opened in it, so lookups search them in it.
    static const QStringList names = {
        QStringLiteral("common"),         QStringLiteral("dso"),
        QStringLiteral("stars"),          QStringLiteral("gdr2_0000-1400"),
        QStringLiteral("gdr2_1400-1500"), QStringLiteral("gdr2_1500-1600"),
        QStringLiteral("gdr2_1600-1700"), QStringLiteral("gdr2_1700-1800"),
        QStringLiteral("gdr2_1800-1858"), QStringLiteral("gdr2_1858-1900"),
        QStringLiteral("gdr2_1900-1933"), QStringLiteral("gdr2_1933-1960"),
        QStringLiteral("gdr2_1960-1981"), QStringLiteral("gdr2_1981-2000"),
    };
    return names;
}

CatalogContainer::ContainerList CatalogContainer::openCatalogList(const QString& resourceFolder,
                                                                  const QString& dataFolder) {
    ContainerList list;
    for (const QString& folder : {resourceFolder, dataFolder}) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        for (const QString& name : catalogNames()) {
            const QFileInfo info(dir.filePath(name + QStringLiteral(".kcat")));
            if (!info.isFile() || !info.isReadable())
                continue;
            // A container that fails to open is dropped without ending the loop, so one bad file
            // leaves the others usable.
            if (auto container = open(info.absoluteFilePath()))
                list.push_back(std::move(*container));
        }
    }
    return list;
}

const CatalogContainer::ContainerList& CatalogContainer::catalogList() {
    static dispatch::OnceFlag once;
    static ContainerList list;
    dispatch::once(once, [] {
        const QString resources = QDir(bundle::resourceDirectory()).filePath(QStringLiteral("Catalogs"));
        QString data;
        const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // `data` stays empty when there is no such location or it cannot be created, and
        // `openCatalogList` then skips that folder.
        if (!base.isEmpty() && QDir().mkpath(base))
            data = QDir(base).filePath(QStringLiteral("Catalogs"));
        list = openCatalogList(resources, data);
    });
    return list;
}

void CatalogContainer::enumerateCatalogs(const CatalogBlock& block) {
    enumerateCatalogs(catalogList(), block);
}

void CatalogContainer::enumerateCatalogs(const ContainerList& list, const CatalogBlock& block) {
    bool stop = false;
    for (const auto& container : list) {
        for (const auto& catalog : container->catalogs()) {
            block(catalog, stop);
            if (stop)
                return;
        }
    }
}

std::optional<CatalogObject>
CatalogContainer::catalogObjectWithCatalogObjectIdentifier(const CatalogObjectIdentifier& id) {
    return catalogObjectWithCatalogObjectIdentifier(catalogList(), id);
}

std::optional<CatalogObject>
CatalogContainer::catalogObjectWithCatalogObjectIdentifier(const ContainerList& list,
                                                           const CatalogObjectIdentifier& id) {
    std::optional<CatalogObject> found;
    enumerateCatalogs(list, [&](const std::shared_ptr<Catalog>& catalog, bool& stop) {
        // Overwritten for each catalog visited; it ends empty if none of them has the designation
        // or the list is empty.
        found = catalog->catalogObjectWithCatalogObjectIdentifier(id);
        stop = found.has_value();
    });
    return found;
}

} // namespace nl
