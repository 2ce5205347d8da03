#pragma once

// VOSearchViewController: the centre pane of the library window's image-search persona. From a
// typed object name or position (the hints list under the search field, the SIMBAD and NED
// look-ups) or a plate-solved version it searches the library and the archives around one sky
// position through `ImageSearch`, shows the rows as a sortable, filterable table, tells the
// window which rows are selected (DidSelectImageSearchItemsNotification, in table order) and which
// preview to show (WillPreviewURLNotification, keyed by the SHA-1 of the row's archive identity),
// jumps to a row the library already holds, and hands the selected rows to the import.
//
// - The hints list and the SIMBAD and NED look-ups are the pane's `HintsController`; which rows
//   the library holds, and the version a row links to, its `LibraryMembership`.
// - Threads: hints are parsed on a serial queue, look-ups and sources answer on their network
//   threads; every answer hops to the main queue, which alone touches the pane (each batch of
//   rows is merged there, so none is lost). An answer of an earlier search or text is dropped.
// - Library membership: the (sourceId, dataId) identities of the library's masters, kept until
//   the library changes or a DidDownloadURLNotification arrives.
// - Import: the Import button is enabled while the library is unlocked and rows are selected of
//   which none is in the library (after a selection change and after each reload alike);
//   `importImages` hands the rows, the search text and the target album to the installed import.
// - Restorable state under "VOSearchViewController": archive mask, radius, sort column and
//   direction; restored values are checked (a bad one keeps the default); restoring searches
//   nothing.
//
// Main thread only.

#include "app/Panes.h"
#include "app/QuickLook.h"
#include "archive/ImageSearch.h"
#include "archive/ui/ArchiveResultModel.h"
#include "archive/ui/HintsController.h"
#include "archive/ui/LibraryMembership.h"
#include "platform/Dispatch.h"
#include "platform/graph/Context.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

namespace nl {
class DetachablePopover;
class MOFolder;
class TableView;
} // namespace nl

namespace nl::archive {

class VOArchiveViewController;
class VOSearchViewController;

// What the import is handed: the selected rows in table order, the search text at the time, the
// album the new versions go to (its UUID; empty: none) and the pane's folder (its UUID, named by
// the update at the batch's end; empty: none).
struct ArchiveImportRequest {
    std::vector<ArchiveRow> rows;
    QString searchText;
    QString albumUUID;
    QString folderUUID;
};

struct VOSearchOptions {
    // Makes the pane's image search over the document's main context (default: every source).
    std::function<std::unique_ptr<ImageSearch>(const graph::ContextPtr& context)> makeImageSearch;
    // The catalogs hints are parsed with (null: the program's).
    const CatalogContainer::ContainerList* catalogs = nullptr;
    // Downloads and imports the rows; calls pane.importFinished() on the main queue when the batch
    // ends. Without one the Import button does nothing.
    std::function<void(VOSearchViewController& pane, ArchiveImportRequest request)> importImages;
};

class VOSearchViewController : public app::DocumentPane, public app::ArchiveSearchQuickLookSender {
    Q_OBJECT
public:
    static constexpr std::uint64_t defaultImageSearchType = defaultImageSearchTypes();
    static constexpr double defaultRadius = 10; // arc minutes

    explicit VOSearchViewController(const app::PaneContext& context, VOSearchOptions options = {},
                                    QObject* parent = nullptr);
    ~VOSearchViewController() override;

    // ---- Actions (the sender travels in the QVariant) ----
    Q_INVOKABLE void searchHints(QVariant sender = {});
    Q_INVOKABLE void searchSIMBAD(QVariant sender = {});
    Q_INVOKABLE void searchNED(QVariant sender = {});
    // With a version (std::shared_ptr<MOVersion>): around its position; otherwise around the
    // selected hint, or nothing without one.
    Q_INVOKABLE void searchArchives(QVariant sender = {});
    Q_INVOKABLE void searchRadius(QVariant sender = {});
    Q_INVOKABLE void cancelSearch(QVariant sender = {});
    Q_INVOKABLE void showWarnings(QVariant sender = {});
    // The sender is the shown row's index.
    Q_INVOKABLE void showImageInLibrary(QVariant sender);
    Q_INVOKABLE void importImages(QVariant sender = {});
    // The end of an import batch: progress hidden, the Import button follows the selection.
    void importFinished();

    // The chooser's change: stores the mask, searches again, marks the state for saving.
    void changedImageSearchType(std::uint64_t mask);
    std::uint64_t imageSearchType() const { return m_imageSearchType; }

    // The image search (made the first time the pane is shown, or on demand).
    ImageSearch* imageSearch();
    const std::vector<WCSHint>& hints() const { return m_hintsController->hints(); }
    const std::vector<ArchiveRow>& results() const { return m_results; }
    // The shown rows, filtered and sorted.
    std::vector<ArchiveRow> filteredResults() const;
    const QString& warningMessage() const { return m_warningMessage; }
    QString sortColumnIdentifier() const;
    bool sortDirection() const;
    // Sorting as a click on the column's header does.
    void clickColumn(const QString& identifier);
    void setFilterText(const QString& text);

    // The SHA-1 hex text of a row's archive identity: the key of its cached preview.
    static QString previewKey(const ArchiveRow& row);

    // Views, named as the tests find them.
    SearchField* searchField() const { return m_searchField; }
    QLineEdit* radiusTextField() const { return m_radius; }
    TableView* tableView() const { return m_table; }
    QTableWidget* hintsTableView() const { return m_hintsController->hintsTable(); }
    HintsView* hintsView() const { return m_hintsController->hintsView(); }
    QLineEdit* filterField() const { return m_filterField; }
    QPushButton* searchButton() const { return m_searchButton; }
    QPushButton* simbadButton() const { return m_hintsController->simbadButton(); }
    QPushButton* nedButton() const { return m_hintsController->nedButton(); }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* importButton() const { return m_importButton; }
    QToolButton* warningButton() const { return m_warningButton; }
    QToolButton* archiveButton() const { return m_archiveButton; }
    QCheckBox* addToAlbum() const { return m_addToAlbum; }
    QLabel* selectionLabel() const { return m_selectionLabel; }
    // Names the archives that are off and the settings that turn them on.
    QLabel* archivesOffLabel() const { return m_archivesOff; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QProgressBar* hintsProgressIndicator() const { return m_hintsController->progressIndicator(); }
    ArchiveResultModel* resultModel() const { return m_model; }
    // The archive chooser (made with the pane; shown by the archive button).
    VOArchiveViewController* archiveViewController() const { return m_chooser; }
    void showArchiveChooser();

    void removeObservers() override;

protected:
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct SearchCentre {
        std::optional<double> rightAscension, declination;
        std::optional<QString> name;
    };
    void buildView();
    void viewWillAppear();
    void searchArchivesWithCentre(const SearchCentre& centre);
    void received(std::uint64_t generation, std::vector<ArchiveRow> batch);
    void completed(std::uint64_t generation, std::vector<ArchiveRow> rows, std::optional<Error> error);
    void reloadData();
    void noteSelectionAndPosition();
    void restoreSelectionAndPosition();
    void tableViewSelectionDidChange();
    QSet<QString> selectedRowUUIDs() const;
    void selectRowUUIDs(const QSet<QString>& uuids);
    std::vector<int> selectedSourceRows() const;
    std::optional<QString> uuidOfFirstVisibleRow() const;
    void scrollUUIDToVisible(const QString& uuid);
    void postSelection(const std::vector<int>& rows);
    // WillPreviewURLNotification for the selected rows, when it would change what is shown.
    void postPreview(const std::vector<int>& rows);
    void updateImportButton();
    void updateLabel();
    void updateTableViewSortIndicator();
    void updateAddToAlbumButton();
    std::shared_ptr<MOFolder> folder() const;
    void didDownloadURL();
    void setSearching(bool searching);
    void track(const QString& action, const std::optional<QString>& name = std::nullopt) const;
    bool isLibraryLocked() const;
    // Ends the look-ups and the image search for good (teardown).
    void endSearches();

    VOSearchOptions m_options;
    // The hints and look-ups, and which rows the library holds.
    std::unique_ptr<HintsController> m_hintsController;
    std::unique_ptr<LibraryMembership> m_membership;
    std::unique_ptr<ImageSearch> m_imageSearch;
    std::vector<ArchiveRow> m_results;
    std::uint64_t m_imageSearchType = defaultImageSearchType;
    QString m_warningMessage;
    QString m_folderUUID;
    std::uint64_t m_searchGeneration = 0;
    bool m_importing = false;
    bool m_searching = false;
    bool m_ended = false;
    bool m_selecting = false;
    bool m_viewShown = false;
    std::optional<QString> m_notedFirstRow;
    std::optional<std::pair<QString, QUrl>> m_postedPreview; // none: nothing posted yet
    QSet<QString> m_notedSelection;

    ArchiveResultModel* m_model = nullptr;
    ArchiveResultProxy* m_proxy = nullptr;
    VOArchiveViewController* m_chooser = nullptr;
    std::unique_ptr<DetachablePopover> m_chooserPopover;
    SearchField* m_searchField = nullptr;
    QLineEdit* m_radius = nullptr;
    QToolButton* m_archiveButton = nullptr;
    QPushButton* m_searchButton = nullptr;
    TableView* m_table = nullptr;
    QLineEdit* m_filterField = nullptr;
    QProgressBar* m_progress = nullptr;
    QToolButton* m_warningButton = nullptr;
    QLabel* m_selectionLabel = nullptr;
    QLabel* m_archivesOff = nullptr; // shown when no archive is configured
    QCheckBox* m_addToAlbum = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_importButton = nullptr;
};

} // namespace nl::archive
