#pragma once

// The rows of an archive search as the search pane's table shows them.
//
// - `ArchiveResultModel`: one row per result, one column per identifier of `columnIdentifiers()`
//   ("hasPreview", "name", "ra", "dec", "date", "size", "pixelScaleSize", "apparentSize",
//   "bandpass", "instrument", "object", "sourceId", "dataId"). It knows which rows the library
//   already holds from one set of archive identities (sourceId, dataId) handed in per reload:
//   such a row is drawn in the link colour and its "hasPreview" cell offers "Show in library";
//   a row whose release date lies ahead is red with the tooltip "Under proprietary period".
// - `ArchiveResultProxy`: the shown rows: filtered by a text (case- and diacritic-insensitive
//   substring of the shown columns' texts; never parsed) and sorted by one column and direction,
//   ties (and unknown columns) newest exposure first in either direction.
//
// Main thread only.

#include "archive/ArchiveNumbers.h"
#include "archive/ArchiveRow.h"
#include "platform/graph/Context.h"

#include <vector>

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QStringList>

namespace nl::archive {

// An image's identity in the library: the archive number and the archive's data identifier.
struct ArchiveIdentity {
    std::int64_t sourceId = 0;
    QString dataId;
    friend bool operator==(const ArchiveIdentity&, const ArchiveIdentity&) = default;
};
inline size_t qHash(const ArchiveIdentity& identity, size_t seed = 0) {
    return qHashMulti(seed, identity.sourceId, identity.dataId);
}
using ArchiveIdentities = QSet<ArchiveIdentity>;

// The identity by which a result row is looked up in the library; none without a "dataId". An
// archive row's archive number is that of its source bit (`sourceIdFromImageSearchType`); a
// library row's is its own master's.
std::optional<ArchiveIdentity> libraryIdentityOfRow(const ArchiveRow& row);
// The rows as shown: an image imported from an archive is found twice, as the archive's row and as
// the library's version; it shows once, as the archive's row (which links to the library). A
// library row whose archive row is not among the rows stays.
std::vector<ArchiveRow> withoutLibraryCopies(const std::vector<ArchiveRow>& rows);
// The archive identities the library's masters carry, kept between reloads: one fetch of the
// masters with a dataId (their identity values only are kept), made again only when the
// context's objects changed since (its change count: inserts, edits, deletes, undo and what
// children save into it) or after `refresh()`. On the context's queue.
class LibraryIdentities {
public:
    const ArchiveIdentities& of(const graph::ContextPtr& context);
    // The next `of` fetches again (after a download, whatever the change count says).
    void refresh() { m_fetched = false; }

private:
    std::weak_ptr<graph::Context> m_context;
    std::uint64_t m_changeCount = 0;
    bool m_fetched = false;
    ArchiveIdentities m_identities;
};
// The short name of an archive number ("Library", "DSS", …, from `ImageSearchSources.h`); empty
// for 1, negative numbers and numbers above 15.
QString stringFromSourceId(std::int64_t sourceId);

class ArchiveResultModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Roles beyond Qt's: whether the row is in the library (bool), the row's uuid.
    enum Role { InLibraryRole = Qt::UserRole + 1, UUIDRole };

    explicit ArchiveResultModel(QObject* parent = nullptr);

    static const QStringList& columnIdentifiers();
    static int columnOfIdentifier(const QString& identifier); // -1 when unknown

    // Replaces the rows and the library's identities (a reset).
    void setRows(std::vector<ArchiveRow> rows, ArchiveIdentities library);
    // Replaces only the identities (cells repaint; no reset).
    void setLibraryIdentities(ArchiveIdentities library);
    const std::vector<ArchiveRow>& rows() const { return m_rows; }
    const ArchiveRow& row(int index) const { return m_rows[std::size_t(index)]; }
    bool existsInLibrary(int index) const { return m_inLibrary[std::size_t(index)]; }
    // Whether the data identifier of DSS rows is shown (an alternate launch).
    void setShowsDSSDataId(bool shows) { m_showsDSSDataId = shows; }

    // The text of a cell (what the table shows).
    QString text(int row, int column) const;
    // The shown texts of a row, case and diacritics folded, for the filter (made once per row).
    const QString& foldedText(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void computeMembership();

    std::vector<ArchiveRow> m_rows;
    std::vector<bool> m_inLibrary;
    mutable std::vector<QString> m_folded;
    mutable std::vector<bool> m_hasFolded;
    ArchiveIdentities m_library;
    bool m_showsDSSDataId = false;
    QIcon m_libraryIcon, m_previewIcon;
};

// Case and diacritics folded: "Andrómeda" and "ANDROMEDA" fold alike.
QString foldForFilter(const QString& text);

class ArchiveResultProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ArchiveResultProxy(ArchiveResultModel* model, QObject* parent = nullptr);

    // The sort column's identifier and direction (true: ascending); re-sorts.
    void setSort(const QString& columnIdentifier, bool ascending);
    const QString& sortColumnIdentifier() const { return m_column; }
    bool sortAscending() const { return m_ascending; }
    // The filter text (empty: every row); re-filters.
    void setFilterText(const QString& text);
    const QString& filterText() const { return m_filter; }

    // Whether the row a sorts before the row b under the column (its index) and direction.
    static bool rowLessThan(const ArchiveRow& a, const ArchiveRow& b, int column, bool ascending);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    ArchiveResultModel* m_model;
    QString m_column = QStringLiteral("date");
    int m_columnIndex = 4;
    bool m_ascending = false;
    QString m_filter; // folded
};

} // namespace nl::archive
