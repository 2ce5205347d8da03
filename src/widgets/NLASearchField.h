#pragma once

// A search field with a menu of recent searches: the line edit shows a search icon whose menu
// lists the recent texts (newest first), "No Recent Searches" when there are none, and "Clear".
// Main thread only.

#include <QLineEdit>
#include <QStringList>

class QMenu;

namespace nl {

class NLASearchField : public QLineEdit {
    Q_OBJECT
public:
    // The tags of the menu's template items (kept as each action's data).
    enum RecentsTag { RecentsTitleTag = 1000, RecentItemsTag = 1001, ClearTag = 1002, NoRecentsTag = 1003 };

    explicit NLASearchField(QWidget* parent = nullptr);

    const QStringList& recentSearches() const { return m_recentSearches; }
    void setRecentSearches(const QStringList& searches);
    int maximumRecents() const { return m_maximumRecents; }
    void setMaximumRecents(int count) { m_maximumRecents = count; }

    // Makes the "Recent Searches" menu and installs it as the field's search menu.
    void setupRecentSearchesMenu();
    // Inserts the five template items at index: no recents, the title, the recent items, a
    // separator and "Clear".
    static void insertRecentSearchesMenuTemplate(QMenu& menu, int index);
    // Moves a non-empty text to the front of the recent searches, without duplicates.
    void updateRecentSearches();

    // The menu as it would show now: template items resolved against the recent searches.
    QMenu* searchMenu() const { return m_searchMenu; }
    void populateSearchMenu(QMenu& shown) const;

signals:
    void recentSearchesChanged(const QStringList& searches);

private:
    QStringList m_recentSearches;
    int m_maximumRecents = 10;
    QMenu* m_searchMenu = nullptr;
};

} // namespace nl
