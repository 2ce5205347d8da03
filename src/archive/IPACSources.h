#pragma once

// The archive sources that answer in IPAC tables: the Zwicky Transient Facility, the Palomar
// Transient Factory and the Spitzer Heritage Archive. Each is an ArchiveSource whose replies its
// table parser (an IPACTableParserDelegate) turns into rows, one per table row that gives at
// least one row key. A reply that fails as a table fails the search, whatever was read before.
//
// File addresses are built on the archive's base from percent-encoded path segments: a text of
// the archive (a field number, a ZTF file name) is always one segment and never a path level of
// its own; only a PTF file name is a path, each of its levels one segment (an empty, "." or ".."
// level names no file).

#include "archive/ArchiveSource.h"
#include "archive/IPACTableParser.h"

namespace nl::archive {

// Reads one reply into rows; `results` holds what the rows so far gave. A table row arrives as
// properties (foundRow, as the parser's delegate) or as cells (as its cell reader, the way
// rowsFromData reads); either way each value the reader knows goes to take() in column order.
class IPACRowParser : public IPACTableParserDelegate, public IPACCellReader {
public:
    void foundKeyword(IPACTableParser&, const std::shared_ptr<VariantProperty>&) override {}
    void foundComment(IPACTableParser&, const QString&) override {}
    void foundRow(IPACTableParser& parser, std::size_t row,
                  const std::vector<std::shared_ptr<VariantProperty>>& properties) final;
    void foundColumns(const std::vector<QString>& names) final;
    void foundCells(std::span<const IPACCell> cells) final;
    std::vector<ArchiveRow> results;

protected:
    // The reader's key of a column name it reads, or -1 (exact names).
    virtual int keyOfColumn(QStringView name) const = 0;
    // A row: a new ArchiveRow at the end of `results`, then its values, then the end, which
    // completes the row or drops it.
    virtual void beginRow() = 0;
    virtual void take(int key, const IPACCell& value) = 0;
    virtual void endRow() = 0;

private:
    std::vector<int> m_keys; // per column of the cells
};

// The science frames; the file address and identity are made from filefracday (14 digits), field,
// ccdid and qid (numbers) and filtercode and imgtypecode (letters): without all of them, or with
// anything else in them, the row has no "url" (it is kept, without a download).
class ZTFTableParser final : public IPACRowParser {
public:
    // `dataBase`: the archive's base, or none (no file addresses).
    explicit ZTFTableParser(const std::optional<QUrl>& dataBase);
    // The rows of a reply.
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data,
                                                                        std::optional<QUrl> dataBase);

private:
    int keyOfColumn(QStringView name) const override;
    void beginRow() override;
    void take(int key, const IPACCell& value) override;
    void endRow() override;

    FileFolder m_files;
    QString m_filefracday, m_field, m_filtercode, m_ccdid, m_imgtypecode, m_qid;
};

// Level-1 images; "url" and "previewURL" are the file names of the table below the data folder,
// split at "/" into one path segment per level.
class PTFTableParser final : public IPACRowParser {
public:
    explicit PTFTableParser(const std::optional<QUrl>& dataBase);
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data,
                                                                        std::optional<QUrl> dataBase);

private:
    int keyOfColumn(QStringView name) const override;
    void beginRow() override;
    void take(int key, const IPACCell& value) override;
    void endRow() override;

    FileFolder m_files;
    double m_cdelt1 = 0, m_cdelt2 = 0;
};

// Level-2 images; the wavelength text is the instrument and the band.
class SHATableParser final : public IPACRowParser {
public:
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data);

private:
    int keyOfColumn(QStringView name) const override;
    void beginRow() override;
    void take(int key, const IPACCell& value) override;
    void endRow() override;

    double m_width = 0, m_height = 0, m_cdelt1 = 0, m_cdelt2 = 0;
};

class IPACSearch : public ArchiveSource {
protected:
    using ArchiveSource::ArchiveSource;
};

class ZTFSearch final : public IPACSearch {
public:
    ZTFSearch();
};

class PTFSearch final : public IPACSearch {
public:
    PTFSearch();
};

class SHASearch final : public IPACSearch {
public:
    SHASearch();
};

} // namespace nl::archive
