#pragma once

// The smart-album and search editor above the browser. It edits a smart album's criteria, and it
// filters the browser while the user searches: the trimmed text of the window's search field (by
// the kind chosen in its menu, SearchPredicate.h) AND the editor's rows, in that order, posted
// with the context folder as DidUpdatePredicateNotification.
//
// - Two modes: editing an album (the album's name shown, its stored editor predicate as rows, the
//   whole library as context) and searching (no album, the context offered by the window's
//   selected folder unless that is a smart album). Every hiding of the pane returns to searching.
// - Keystrokes in a criteria text field post after a pause of 200 ms (each one restarts the
//   wait); Return, the search field's action, pop-ups, numbers, dates and rows added or removed
//   post at once. Nothing is posted while the pane is hidden (the context buttons excepted).
// - Save stores the predicate in the edited album (a null one leaves the stored one alone), or
//   sends "newSmartAlbum" with it up the window's responder chain; then the pane hides and the
//   search field is cleared. Save is off while the library is locked, and for an album that is
//   locked or lies in a locked folder.
// - A smart album of the user without criteria opens the editor when it is selected.
//
// Main thread only.

#include "app/Panes.h"
#include "navigators/SearchPredicate.h"

#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;

namespace nl {
class MOFolder;
class MOSmartAlbum;
} // namespace nl

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::app {}

namespace nl::navigators {

class CriteriaEditor;

class SmartAlbumViewController : public app::SmartAlbumPane {
    Q_OBJECT
public:
    // The pause after a keystroke in a criteria field before the predicate is posted.
    static constexpr int typingPauseMilliseconds = 200;

    explicit SmartAlbumViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~SmartAlbumViewController() override;

    // Replaces the catalog designations of search text and criteria (tests give their own).
    void setNameNormalizer(NameNormalizer normalize);

    const std::shared_ptr<MOSmartAlbum>& smartAlbum() const { return m_smartAlbum; }
    // Loads the controls for editing the album, or for searching with null.
    void setSmartAlbum(const std::shared_ptr<MOSmartAlbum>& album);
    bool isEditingCriteria() const override;

    // The search text's predicate AND the rows' predicate; either alone; null with neither.
    graph::PredicatePtr predicate() const;
    // Null in the all context or when the window's selected folder is a smart album; else that
    // folder.
    std::shared_ptr<MOFolder> contextFolder() const;
    // Clears the rows; posts the predicate the search text still gives, or else the window's
    // folder selection, which returns the browser to it without a filter.
    void reset() override;

    // ---- Actions ----
    Q_INVOKABLE void editPredicate(QVariant sender);
    Q_INVOKABLE void searchImages(QVariant sender);
    Q_INVOKABLE void changeContext(QVariant sender);
    Q_INVOKABLE void addCriteria(QVariant sender);
    Q_INVOKABLE void save(QVariant sender);
    Q_INVOKABLE void newSmartImageSearch(QVariant sender);
    Q_INVOKABLE void gotoSearchField(QVariant sender);

    // ---- Controls ----
    CriteriaEditor* predicateEditor() const { return m_editor; }
    QToolButton* allContextButton() const { return m_all; }
    QToolButton* hereContextButton() const { return m_here; }
    QLabel* titleLabel() const { return m_title; }
    QPushButton* saveButton() const { return m_save; }
    QToolButton* addCriteriaButton() const { return m_addCriteria; }
    // The height the rows get: the row height times the number of rows, at most 10.
    int predicateEditorHeight() const;
    bool isTypingPausePending() const;

    void removeObservers() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void rowsDidChange();
    void postPredicate();
    bool isShown() const;
    void didSelectFolder(const std::shared_ptr<MOFolder>& folder);
    void hidePane();
    void clearSearchField();
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }

    std::weak_ptr<document::LibraryDocument> m_document;
    std::shared_ptr<MOSmartAlbum> m_smartAlbum;
    NameNormalizer m_normalize;
    CriteriaEditor* m_editor = nullptr;
    QScrollArea* m_rowsArea = nullptr;
    QToolButton* m_all = nullptr;
    QToolButton* m_here = nullptr;
    QLabel* m_title = nullptr;
    QPushButton* m_save = nullptr;
    QToolButton* m_addCriteria = nullptr;
    QTimer* m_typingPause = nullptr;
};

} // namespace nl::navigators
