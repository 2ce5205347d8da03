#pragma once

// Menus that offer the library's albums as targets: the album tree as nested submenus, each
// level in name order (the locale's collation, ignoring case). Only albums in the library's own
// state (folder state 1) are offered: a favourite, archived or trashed album is left out with
// everything below it. The caller's block decides which albums are actionable items: it answers
// an action (parented to the given menu) or null; the builder then sets the action's data() to
// the album's UUID. An album the block refuses still shows as a plain item without data when it
// leads to acceptable albums below it, or alone (disabled) when nothing lies below.
//
// Main thread.

#include "model/MOObject.h"

#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace nl::browser {

class AlbumMenuBuilder {
public:
    using ItemBlock = std::function<QAction*(const std::shared_ptr<MOAlbum>& album, QMenu* parent)>;

    // Replaces the menu's items with the albums of the context, root albums first level.
    static void populateMenuWithAlbums(QMenu* menu, const std::shared_ptr<graph::Context>& context,
                                       const ItemBlock& block);
    // The item of one album with its submenu (parented to `parent`); null for an album that is not
    // in the library's own state.
    static QAction* createMenuItem(const std::shared_ptr<MOAlbum>& album, QMenu* parent,
                                   const ItemBlock& block);
};

} // namespace nl::browser
