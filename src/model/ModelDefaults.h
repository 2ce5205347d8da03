#pragma once

// The user defaults that the library model reads, with the values they have until the user sets
// one. The application registers them once at start (registerModelDefaults), beside its other
// application-wide defaults.

#include <memory>

#include <QString>

namespace nl {

class UserDefaults;

namespace modeldefaults {

// The faintest magnitude of catalog objects that become automatic tags of a plate-solved version
// (a double).
inline const QString tagMagnitudeLimitKey = QStringLiteral("TagMagnitudeLimit");
inline constexpr double defaultTagMagnitudeLimit = 17;

// Whether a stored plate solution plays a short system sound (a bool).
inline const QString soundEffectsKey = QStringLiteral("soundEffects");
inline constexpr bool defaultSoundEffects = true;

// The user default "soundEffects", or its default while it has no value.
bool soundEffects();

} // namespace modeldefaults

// Registers the model's defaults in the store (the standard one when not given).
void registerModelDefaults();
void registerModelDefaults(UserDefaults& defaults);

} // namespace nl
