#pragma once

// The modes of a library window besides its persona (document/LibraryDocumentWindowController.h):
// how the browser lists the versions, which navigator the sidebar shows and the window's look.
// Each is stored as its number (the restorable state, menu and toolbar tags, the user default
// "Appearance") and read back only through the checks below.

#include "document/LibraryDocumentWindowController.h"

#include <optional>

namespace nl::app {

// How the browser lists the versions.
enum class ViewType { Grid = 0, List = 1, Strip = 2 };
// The navigator the sidebar shows.
enum class NavigatorType { Library = 0, Tags = 1, SourceFolders = 2 };
// The window's look: the system's, or the program's own light or dark one.
enum class Appearance { System = 0, Light = 1, Dark = 2 };

// The value a stored number (the restorable state, a menu tag, a user default) names; none
// outside the enumeration's range.
template <typename E, E Last>
std::optional<E> enumFromInt(long long value) {
    if (value < 0 || value > static_cast<long long>(Last))
        return std::nullopt;
    return static_cast<E>(value);
}
inline std::optional<ViewType> viewTypeFromInt(long long value) {
    return enumFromInt<ViewType, ViewType::Strip>(value);
}
inline std::optional<NavigatorType> navigatorTypeFromInt(long long value) {
    return enumFromInt<NavigatorType, NavigatorType::SourceFolders>(value);
}
inline std::optional<Appearance> appearanceFromInt(long long value) {
    return enumFromInt<Appearance, Appearance::Dark>(value);
}

} // namespace nl::app
