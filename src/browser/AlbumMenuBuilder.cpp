/*
 * Turns the album tree into nested menus by depth-first recursion. Both entry points end in
 * menuItem, which makes the item of one album, calls itself for the albums below it and keeps the
 * submenu only if something was put in it. For a whole menu the albums are fetched once and
 * grouped by parent, and the recursion looks each level up in that map; for a single item there is
 * no map and each level is queried on its own.
 */
#include "browser/AlbumMenuBuilder.h"

#include "model/ContextOperations.h"
#include "model/MOAlbum.h"

#include <algorithm>
#include <unordered_map>

#include <QAction>
#include <QCollator>
#include <QMenu>

namespace nl::browser {

namespace {

constexpr int LibraryState = 1;

// Reads each name once up front, so that the comparisons work on stored strings. The sort is
// stable: names the collator holds equal, such as "m31" and "M31", keep their incoming order.
MOAlbum::Albums sortedByName(MOAlbum::Albums albums) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QString, std::shared_ptr<MOAlbum>>> named;
    named.reserve(albums.size());
    for (auto& album : albums)
        named.emplace_back(album->name(), std::move(album));
    std::stable_sort(named.begin(), named.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    MOAlbum::Albums result;
    result.reserve(named.size());
    for (auto& [name, album] : named)
        result.push_back(std::move(album));
    return result;
}

// The albums of the context by parent (null: the root level), from one fetch.
using AlbumsByParent = std::unordered_map<graph::ObjectID, MOAlbum::Albums>;

AlbumsByParent albumsByParent(const std::shared_ptr<graph::Context>& context) {
    AlbumsByParent byParent;
    for (const auto& album : contextops::fetchObjectsForEntity<MOAlbum>(
             context, QStringLiteral("%K == %@"), {MOFolder::Key::folderType.name(), 1}))
        byParent[album->objectID(MOFolder::Key::parent)].push_back(album);
    return byParent;
}

// If the block accepts only M31 below Galaxies, Galaxies becomes a plain item without data but
// stays enabled, since its submenu holds M31. If M31 is refused too, it is added disabled, and
// Galaxies still opens onto it.
QAction* menuItem(const std::shared_ptr<MOAlbum>& album, QMenu* parent,
                  const AlbumMenuBuilder::ItemBlock& block, const AlbumsByParent* byParent) {
    if (!album || album->folderState() != LibraryState)
        return nullptr;
    auto* submenu = new QMenu(album->name(), parent);
    QAction* item = block ? block(album, parent) : nullptr;
    if (item) {
        item->setData(album->uuid());
    } else {
        item = new QAction(album->name(), parent);
    }
    MOAlbum::Albums children;
    if (!byParent) {
        children = MOAlbum::albumsWithParent(album, album->managedObjectContext());
    } else if (const auto found = byParent->find(album->objectID()); found != byParent->end()) {
        children = found->second;
    }
    for (const auto& child : sortedByName(std::move(children)))
        if (QAction* childItem = menuItem(child, submenu, block, byParent))
            submenu->addAction(childItem);
    if (submenu->isEmpty()) {
        delete submenu;
        // Without a command and without albums below, the item leads nowhere.
        if (!item->data().isValid() && !item->menu())
            item->setEnabled(false);
    } else {
        // The action does not take ownership of the menu; the submenu belongs to `parent`.
        item->setMenu(submenu);
    }
    return item;
}

} // namespace

void AlbumMenuBuilder::populateMenuWithAlbums(QMenu* menu, const std::shared_ptr<graph::Context>& context,
                                              const ItemBlock& block) {
    if (!menu)
        return;
    menu->clear();
    if (!context)
        return;
    // One fetch for the whole tree instead of one per album.
    const AlbumsByParent byParent = albumsByParent(context);
    // Root albums have no parent, so they are grouped under the default-constructed ID.
    const auto roots = byParent.find(graph::ObjectID());
    if (roots == byParent.end())
        return;
    for (const auto& album : sortedByName(roots->second))
        if (QAction* item = menuItem(album, menu, block, &byParent))
            menu->addAction(item);
}

QAction* AlbumMenuBuilder::createMenuItem(const std::shared_ptr<MOAlbum>& album, QMenu* parent,
                                          const ItemBlock& block) {
    return menuItem(album, parent, block, nullptr);
}

} // namespace nl::browser
