/*
 * Builds the application texts from three small getters, reads a build number back out of such a
 * text, and asks Qt and the account database for the system and the user. creatorApplication()
 * composes what buildNumberOf() parses, so the two must change together.
 */
#include "image/kxif/CreatorInfo.h"

#include "foundation/text/NumberScanner.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSysInfo>

namespace nl::creatorinfo {

QString applicationName() {
    return QStringLiteral("Nightloom");
}

QString shortVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0.1.0") : version;
}

QString buildVersion() {
    return QStringLiteral("100");
}

QString creatorApplication() {
    return QStringLiteral("%1 %2 (%3)").arg(applicationName(), shortVersion(), buildVersion());
}

std::optional<std::int64_t> buildNumberOf(const QString& creatorApplication) {
    // The pattern has no end anchor, so text after the closing parenthesis is accepted. The
    // capture between name and parenthesis may be blank, which the test below rejects.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*Nightloom([^(]*)\(\s*([+-]?\d+)\s*\))"));
    const auto match = pattern.match(creatorApplication);
    if (!match.hasMatch() || match.captured(1).trimmed().isEmpty())
        return std::nullopt;
    NumberScanner scanner(match.capturedView(2));
    std::int64_t build = 0;
    if (!scanner.scanInt64(build))
        return std::nullopt;
    return build;
}

QString operatingSystemVersion() {
    return QSysInfo::prettyProductName();
}

QString userFullName() {
    // The strings in the account record point into this buffer, so it must outlive their use. If
    // the record does not fit, the lookup fails and the USER variable is used.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
        // The name field may carry further comma-separated fields (room, telephone).
        const QString gecos = QString::fromLocal8Bit(result->pw_gecos ? result->pw_gecos : "");
        const QString fullName = gecos.section(u',', 0, 0).trimmed();
        if (!fullName.isEmpty())
            return fullName;
        if (result->pw_name && *result->pw_name)
            return QString::fromLocal8Bit(result->pw_name);
    }
    return qEnvironmentVariable("USER");
}

} // namespace nl::creatorinfo
