#include "browser/AlbumMenuBuilder.h"

#include "model/MOAlbum.h"

#include <algorithm>

#include <QAction>
#include <QCollator>
#include <QMenu>

namespace nl::browser {

namespace {

constexpr int LibraryState = 1;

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

} // namespace

void AlbumMenuBuilder::populateMenuWithAlbums(QMenu* menu, const std::shared_ptr<graph::Context>& context,
                                              const ItemBlock& block) {
    if (!menu)
        return;
    menu->clear();
    if (!context)
        return;
    for (const auto& album : sortedByName(MOAlbum::albumsWithParent(nullptr, context)))
        if (QAction* item = createMenuItem(album, menu, block))
            menu->addAction(item);
}

QAction* AlbumMenuBuilder::createMenuItem(const std::shared_ptr<MOAlbum>& album, QMenu* parent,
                                          const ItemBlock& block) {
    if (!album || album->folderState() != LibraryState)
        return nullptr;
    auto* submenu = new QMenu(album->name(), parent);
    QAction* item = block ? block(album, parent) : nullptr;
    if (item) {
        item->setData(album->uuid());
    } else {
        item = new QAction(album->name(), parent);
    }
    const auto context = album->managedObjectContext();
    for (const auto& child : sortedByName(MOAlbum::albumsWithParent(album, context)))
        if (QAction* childItem = createMenuItem(child, submenu, block))
            submenu->addAction(childItem);
    if (submenu->isEmpty()) {
        delete submenu;
        // Without a command and without albums below, the item leads nowhere.
        if (!item->data().isValid() && !item->menu())
            item->setEnabled(false);
    } else {
        item->setMenu(submenu);
    }
    return item;
}

} // namespace nl::browser
