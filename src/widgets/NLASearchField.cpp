/*
 * Keeps a list of recent search texts and offers it in a menu under the field's icon. The menu
 * exists twice: a template whose items carry tags, and a short-lived copy that populateSearchMenu
 * fills from the template and the current list at each click. Choosing a text puts it back in the
 * field and emits returnPressed, just as typing it would. The field doesn't record searches by
 * itself; updateRecentSearches has to be called for that.
 */
#include "widgets/NLASearchField.h"

#include <QAction>
#include <QMenu>
#include <QStyle>

namespace nl {

NLASearchField::NLASearchField(QWidget* parent) : QLineEdit(parent) {
    setClearButtonEnabled(true);
    setPlaceholderText(tr("Search"));
}

void NLASearchField::setRecentSearches(const QStringList& searches) {
    m_recentSearches = searches;
    emit recentSearchesChanged(m_recentSearches);
}

void NLASearchField::insertRecentSearchesMenuTemplate(QMenu& menu, int index) {
    const QList<QAction*> existing = menu.actions();
    // An index outside the menu leaves this null, and insertAction then appends at the end.
    QAction* before = index >= 0 && index < existing.size() ? existing[index] : nullptr;
    auto add = [&](const QString& title, int tag) {
        auto* action = new QAction(title, &menu);
        action->setData(tag);
        menu.insertAction(before, action);
    };
    add(tr("No Recent Searches"), NoRecentsTag);
    add(tr("Recent Searches"), RecentsTitleTag);
    add(tr("Recents"), RecentItemsTag);
    auto* separator = new QAction(&menu);
    separator->setSeparator(true);
    menu.insertAction(before, separator);
    add(tr("Clear"), ClearTag);
}

void NLASearchField::setupRecentSearchesMenu() {
    delete m_searchMenu;
    m_searchMenu = new QMenu(tr("Recent Searches"), this);
    insertRecentSearchesMenuTemplate(*m_searchMenu, 0);
    auto* icon =
        addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::LeadingPosition);
    connect(icon, &QAction::triggered, this, [this] {
        // Built at click time so that it shows the list as it is now; exec blocks until the menu
        // closes, so a local menu is enough.
        QMenu shown(this);
        populateSearchMenu(shown);
        shown.exec(mapToGlobal(QPoint(0, height())));
    });
}

void NLASearchField::populateSearchMenu(QMenu& shown) const {
    if (!m_searchMenu) {
        return;
    }
    const bool none = m_recentSearches.isEmpty();
    for (QAction* item : m_searchMenu->actions()) {
        // Items without a tag, such as the separator, count as 0 and reach the default case.
        const int tag = item->data().isValid() ? item->data().toInt() : 0;
        switch (tag) {
        case NoRecentsTag:
            if (none) {
                shown.addAction(item->text())->setEnabled(false);
            }
            break;
        case RecentsTitleTag:
            if (!none) {
                shown.addSection(item->text());
            }
            break;
        case RecentItemsTag:
            for (const QString& text : m_recentSearches) {
                auto* recent = shown.addAction(text);
                auto* field = const_cast<NLASearchField*>(this);
                // The text is captured by value because a slot on returnPressed may replace the
                // list it came from.
                connect(recent, &QAction::triggered, field, [field, text] {
                    field->setText(text);
                    emit field->returnPressed();
                });
            }
            break;
        case ClearTag:
            if (!none) {
                auto* field = const_cast<NLASearchField*>(this);
                connect(shown.addAction(item->text()), &QAction::triggered, field,
                        [field] { field->setRecentSearches({}); });
            }
            break;
        default:
            if (item->isSeparator()) {
                if (!none) {
                    shown.addSeparator();
                }
            } else {
                // An untagged template item is shared with the shown menu, not copied, so it
                // survives when that menu is destroyed.
                shown.addAction(item);
            }
        }
    }
}

void NLASearchField::updateRecentSearches() {
    const QString current = text();
    if (current.isEmpty()) {
        return;
    }
    QStringList searches = m_recentSearches;
    searches.removeAll(current);
    searches.prepend(current);
    // A maximum of 0 or less means no limit. With 10, a new text on a full list makes 11 and the
    // oldest is dropped.
    while (m_maximumRecents > 0 && searches.size() > m_maximumRecents) {
        searches.removeLast();
    }
    setRecentSearches(searches);
}

} // namespace nl
