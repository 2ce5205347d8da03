#pragma once

// What the KXIF and XISF writers record about who wrote a file: the application's name, short
// version and build number, the operating system and the user's full name.
//
// Plain functions; any thread.

#include <cstdint>
#include <optional>

#include <QString>

namespace nl::creatorinfo {

// "Nightloom".
QString applicationName();
// The application version set on the QCoreApplication, else the program's own version.
QString shortVersion();
// The build number. Readers treat KXIF files of builds below 10 as legacy files whose attachment
// offsets cannot be trusted, so this is never below 10.
QString buildVersion();
// "Nightloom 0.1.0 (100)": the three above in the form the file descriptions use.
QString creatorApplication();
// The build number of a creator application text of this program: "Nightloom", some version text
// without "(" that is not only white space, then a decimal integer (optionally signed) in
// parentheses, white space allowed between the parts ("Nightloom 1.0 (9)" gives 9). Nothing for
// other texts ("Other 1.0 (9)", "Nightloom (9)").
std::optional<std::int64_t> buildNumberOf(const QString& creatorApplication);
// The operating system's name and version ("Debian GNU/Linux 12 (bookworm)").
QString operatingSystemVersion();
// The full name of the user running the program (the account's name field), else the login
// name; empty when neither is known.
QString userFullName();

} // namespace nl::creatorinfo
