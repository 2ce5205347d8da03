/*
 * Finds the desktop applications that can open given files, fills a menu with them and starts the
 * chosen one. A file's MIME type and its ancestors are matched against the desktop entries and the
 * mimeapps.list files in the XDG folders. Those folders are listed most important first, and the
 * order decides which entry or default wins. Nothing is cached, so each query reads the disk again
 * and sees newly installed applications. To open files, commandLines turns the Exec value into
 * argument lists, which openFiles hands to detached processes without a shell.
 */
#include "widgets/OpenWith.h"

#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QMimeDatabase>
#include <QProcess>
#include <QSet>

#include <algorithm>

namespace nl::openwith {

namespace {

// Relative and empty parts are dropped, so "/opt/share:rel::/usr/share" gives two folders. The
// fallback is used when nothing remains, which covers an unset variable as well.
QStringList splitPathList(const QByteArray& value, const QStringList& fallback) {
    QStringList dirs;
    for (const QString& dir : QString::fromLocal8Bit(value).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir)) {
            dirs << dir;
        }
    }
    return dirs.isEmpty() ? fallback : dirs;
}

// An unset, empty or relative value counts as missing, and the fallback is then appended to the
// home folder; it must start with a slash.
QString homeDir(const char* variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable);
    return QDir::isAbsolutePath(value) ? value : QDir::homePath() + fallback;
}

// The application folders, most important first.
QStringList applicationDirs() {
    QStringList dirs{homeDir("XDG_DATA_HOME", QStringLiteral("/.local/share")) + QStringLiteral("/applications")};
    for (const QString& dir : splitPathList(qgetenv("XDG_DATA_DIRS"), {QStringLiteral("/usr/local/share"),
                                                                      QStringLiteral("/usr/share")})) {
        dirs << dir + QStringLiteral("/applications");
    }
    return dirs;
}

// The mimeapps.list files, most important first.
QStringList mimeAppsLists() {
    // A value of "A:B" makes each folder offer a-mimeapps.list, b-mimeapps.list and then the plain
    // mimeapps.list, so a desktop's own file comes before the general one.
    QStringList desktops;
    for (const QString& name : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        desktops << name.toLower();
    }
    QStringList configDirs{homeDir("XDG_CONFIG_HOME", QStringLiteral("/.config"))};
    configDirs << splitPathList(qgetenv("XDG_CONFIG_DIRS"), {QStringLiteral("/etc/xdg")});
    QStringList files;
    auto addFolder = [&](const QString& dir) {
        for (const QString& desktop : desktops) {
            files << dir + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list");
        }
        files << dir + QStringLiteral("/mimeapps.list");
    };
    // All configuration folders come before the application folders, so the user's choices outrank
    // what packages install.
    for (const QString& dir : configDirs) {
        addFolder(dir);
    }
    for (const QString& dir : applicationDirs()) {
        addFolder(dir);
    }
    return files;
}

// Works in one pass from the left, so an escaped backslash followed by n becomes a backslash and
// an n, not a line break. Unknown escapes and a single backslash at the end are kept as they are.
QString unescapeString(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar n = value[++i];
        switch (n.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += QLatin1Char('\\'); out += n; break;
        }
    }
    return out;
}

// Splits before unescaping, so that an escaped semicolon stays inside its item: "a\;b;c;" gives
// "a;b" and "c". Empty items are dropped, including the one after a closing semicolon.
QStringList splitList(const QString& value) {
    QStringList items;
    QString current;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size() && value[i + 1] == QLatin1Char(';')) {
            current += QLatin1Char(';');
            ++i;
        } else if (value[i] == QLatin1Char(';')) {
            if (!current.isEmpty()) {
                items << unescapeString(current);
            }
            current.clear();
        } else {
            current += value[i];
        }
    }
    if (!current.isEmpty()) {
        items << unescapeString(current);
    }
    return items;
}

// The groups of an INI-like desktop file: group → key → raw value (locale variants skipped).
QHash<QString, QHash<QString, QString>> readKeyFile(const QString& path) {
    QHash<QString, QHash<QString, QString>> groups;
    QFile file(path);
    // A file that can't be opened or is larger than 1 MiB yields no groups, which callers see as
    // an empty file.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20)) {
        return groups;
    }
    QString group;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines without a key, and entries before the first group header, are ignored.
        if (eq <= 0 || group.isEmpty()) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        // Skipping keys such as Name[de] means that names are shown untranslated.
        if (key.contains(QLatin1Char('['))) {
            continue;
        }
        auto& entries = groups[group];
        // The first of duplicate keys wins, also when a group appears twice, since both parts
        // share one table.
        if (!entries.contains(key)) {
            entries.insert(key, line.mid(eq + 1).trimmed());
        }
    }
    return groups;
}

// Every installed application by desktop file id; the first folder that has an id wins.
QList<DesktopApplication> installedApplications() {
    QList<DesktopApplication> applications;
    QSet<QString> seen;
    for (const QString& dir : applicationDirs()) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The id is the path below the folder with dashes for slashes: sub/app.desktop becomes
            // sub-app.desktop. The mimeapps.list files refer to applications by this form.
            QString id = QDir(dir).relativeFilePath(path);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (seen.contains(id)) {
                continue;
            }
            // Marked before the entry is read, so a hidden or unusable entry in an earlier folder
            // also masks the one with the same id in a later folder. That is how a user can hide
            // an installed application.
            seen.insert(id);
            if (auto application = readDesktopEntry(path, id)) {
                applications << *application;
            }
        }
    }
    return applications;
}

QStringList typeAndAncestors(const QString& mimeType) {
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(mimeType);
    QStringList names{mimeType};
    if (type.isValid()) {
        // Entries may name a type by an alias, so aliases are included with the ancestors. The
        // given name stays first, and a type unknown to the database is still looked up under that
        // name alone.
        names << type.name() << type.aliases() << type.allAncestors();
    }
    names.removeDuplicates();
    return names;
}

// Maps each MIME type to desktop file ids. Defaults and additions are lists because their order
// carries priority; removals are a set because only membership counts.
struct Associations {
    QHash<QString, QStringList> defaults, added;
    QHash<QString, QSet<QString>> removed;
};

Associations readAssociations() {
    Associations associations;
    for (const QString& path : mimeAppsLists()) {
        const auto groups = readKeyFile(path);
        for (auto [group, target] : {std::pair{QStringLiteral("Default Applications"), &associations.defaults},
                                     std::pair{QStringLiteral("Added Associations"), &associations.added}}) {
            const auto entries = groups.value(group);
            // Appending keeps the ids of more important files in front, which
            // defaultApplicationForMimeType relies on.
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
                (*target)[it.key()] << splitList(it.value());
            }
        }
        const auto removed = groups.value(QStringLiteral("Removed Associations"));
        for (auto it = removed.cbegin(); it != removed.cend(); ++it) {
            // Removals from all files are merged, whichever file they come from.
            for (const QString& id : splitList(it.value())) {
                associations.removed[it.key()].insert(id);
            }
        }
    }
    return associations;
}

void sortByName(QList<DesktopApplication>& applications) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    std::stable_sort(applications.begin(), applications.end(), [&](const auto& a, const auto& b) {
        const int order = collator.compare(a.name, b.name);
        // Equal names are ordered by id, which keeps the menu the same from one call to the next
        // although the callers may gather applications in varying order.
        return order != 0 ? order < 0 : a.id < b.id;
    });
}

QIcon iconOf(const DesktopApplication& application) {
    QIcon icon;
    if (QDir::isAbsolutePath(application.icon)) {
        icon = QIcon(application.icon);
    } else if (!application.icon.isEmpty()) {
        icon = QIcon::fromTheme(application.icon);
    }
    // A name that the icon theme lacks gives a null icon; the generic file icon stands in, so the
    // menu's entries stay aligned.
    return icon.isNull() ? QFileIconProvider().icon(QFileIconProvider::File) : icon;
}

// Splits an Exec value (already unescaped as a string) into arguments by its quoting rules.
Expected<QStringList> splitExec(const QString& exec) {
    QStringList arguments;
    QString current;
    // inArgument is kept apart from the text so that an empty pair of quotes still makes an
    // argument: app "my file" "" gives three, the last one empty.
    bool inArgument = false, quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            // A backslash escapes only inside quotes, and only before a quote, a backtick, a
            // dollar sign or another backslash; anywhere else it is ordinary text.
            if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
                QStringLiteral("\"`$\\").contains(exec[i + 1])) {
                current += exec[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inArgument = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArgument) {
                arguments << current;
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) {
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The command line “%1” has an unterminated quote.").arg(exec)));
    }
    if (inArgument) {
        arguments << current;
    }
    if (arguments.isEmpty()) {
        return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The application has no command line.")));
    }
    return arguments;
}

QString fileArgument(const QUrl& url, bool asUrl) {
    // The URL form is percent-encoded, whereas the local path keeps spaces as they are. A URL that
    // isn't a local file has an empty path.
    return asUrl ? QString::fromUtf8(url.toEncoded()) : url.toLocalFile();
}

} // namespace

std::optional<DesktopApplication> readDesktopEntry(const QString& path, const QString& id) {
    const auto groups = readKeyFile(path);
    const auto entry = groups.value(QStringLiteral("Desktop Entry"));
    auto isTrue = [&](const char* key) { return entry.value(QLatin1String(key)) == QStringLiteral("true"); };
    // An unreadable file or one without a Desktop Entry group has no Type and is rejected here as
    // well.
    if (entry.value(QStringLiteral("Type")) != QStringLiteral("Application") || isTrue("Hidden")) {
        return std::nullopt;
    }
    DesktopApplication application;
    application.id = id;
    application.path = path;
    application.name = unescapeString(entry.value(QStringLiteral("Name")));
    // Only the string escapes are resolved here; quotes and percent codes stay in place for
    // commandLines.
    application.exec = unescapeString(entry.value(QStringLiteral("Exec")));
    application.icon = unescapeString(entry.value(QStringLiteral("Icon")));
    application.mimeTypes = splitList(entry.value(QStringLiteral("MimeType")));
    if (application.exec.isEmpty()) {
        return std::nullopt;
    }
    if (application.name.isEmpty()) {
        // Strips only the last suffix, so org.example.desktop is shown as org.example.
        application.name = QFileInfo(path).completeBaseName();
    }
    return application;
}

QString mimeTypeForFile(const QUrl& file) {
    return QMimeDatabase().mimeTypeForFile(file.toLocalFile()).name();
}

QList<DesktopApplication> applicationsForMimeType(const QString& mimeType) {
    const QStringList types = typeAndAncestors(mimeType);
    const Associations associations = readAssociations();
    QSet<QString> removed;
    QSet<QString> added;
    for (const QString& type : types) {
        // Both sets cover the whole family of types, so removing an application from an ancestor
        // type also removes it from the types derived from it.
        removed.unite(associations.removed.value(type));
        for (const QString& id : associations.added.value(type)) {
            added.insert(id);
        }
    }
    QList<DesktopApplication> result;
    for (const DesktopApplication& application : installedApplications()) {
        // Tested before the declared and added types, so a removal outweighs both.
        if (removed.contains(application.id)) {
            continue;
        }
        const bool declares = std::any_of(types.cbegin(), types.cend(),
                                          [&](const QString& type) { return application.mimeTypes.contains(type); });
        if (declares || added.contains(application.id)) {
            result << application;
        }
    }
    sortByName(result);
    return result;
}

std::optional<DesktopApplication> defaultApplicationForMimeType(const QString& mimeType) {
    const Associations associations = readAssociations();
    const QList<DesktopApplication> installed = installedApplications();
    // The type itself first, then the types it inherits from.
    for (const QString& type : typeAndAncestors(mimeType)) {
        // An id that isn't installed is passed over and the next one tried. Only configured
        // defaults count: without one the result is empty, even if some application declares the
        // type.
        for (const QString& id : associations.defaults.value(type)) {
            for (const DesktopApplication& application : installed) {
                if (application.id == id) {
                    return application;
                }
            }
        }
    }
    return std::nullopt;
}

// Gives the distinct defaults of the files' types. Without files, or as soon as one type has no
// default, there is no result at all rather than a partial list.
std::optional<QList<DesktopApplication>> defaultApplicationsForFiles(const QList<QUrl>& files) {
    if (files.isEmpty()) {
        return std::nullopt;
    }
    QList<DesktopApplication> defaults;
    // The desktop's entries are read once per type, not once per file.
    QSet<QString> types;
    for (const QUrl& file : files) {
        types.insert(mimeTypeForFile(file));
    }
    for (const QString& type : types) {
        const auto application = defaultApplicationForMimeType(type);
        if (!application) {
            return std::nullopt;
        }
        if (!defaults.contains(*application)) {
            defaults << *application;
        }
    }
    return defaults;
}

QList<DesktopApplication> applicationsForFiles(const QList<QUrl>& files) {
    QList<DesktopApplication> all;
    QSet<QString> types;
    for (const QUrl& file : files) {
        types.insert(mimeTypeForFile(file));
    }
    // This is a union: an application that handles only one of the selected types is listed too.
    // The set has no fixed order, hence the sort at the end.
    for (const QString& type : types) {
        for (const DesktopApplication& application : applicationsForMimeType(type)) {
            if (!all.contains(application)) {
                all << application;
            }
        }
    }
    sortByName(all);
    return all;
}

bool prepareOpenWithMenu(QMenu& menu, const QList<QUrl>& files, const OpenAction& action) {
    // Cleared before anything can fail, so a false return leaves an empty menu and not the entries
    // of an earlier selection.
    menu.clear();
    const auto defaults = defaultApplicationsForFiles(files);
    if (!defaults) {
        return false;
    }
    std::optional<DesktopApplication> shared;
    // Only a default shared by all types is put on top. If text and image files have different
    // defaults, both appear in the plain list below without a mark.
    if (defaults->size() == 1) {
        shared = defaults->first();
        QAction* item = menu.addAction(iconOf(*shared), QObject::tr("%1 (default)").arg(shared->name));
        item->setData(shared->path);
        // The action, application and files are captured by value because the item is triggered
        // after this function has returned. With the menu as context, the connection ends when the
        // menu does.
        QObject::connect(item, &QAction::triggered, &menu, [action, application = *shared, files] {
            action(application, files);
        });
        menu.addSeparator();
    }
    for (const DesktopApplication& application : applicationsForFiles(files)) {
        if (shared && application == *shared) {
            continue;
        }
        QAction* item = menu.addAction(iconOf(application), application.name);
        item->setData(application.path);
        QObject::connect(item, &QAction::triggered, &menu, [action, application, files] { action(application, files); });
    }
    return true;
}

Expected<QList<QStringList>> commandLines(const DesktopApplication& application, const QList<QUrl>& files) {
    auto split = splitExec(application.exec);
    if (!split) {
        return fail(split.error());
    }
    bool multiple = false, single = false;
    for (const QString& argument : *split) {
        // The list codes count only as whole arguments, while %f and %u may also sit inside one,
        // as in --file=%f.
        multiple = multiple || argument == QStringLiteral("%F") || argument == QStringLiteral("%U");
        single = single || argument.contains(QStringLiteral("%f")) || argument.contains(QStringLiteral("%u"));
    }
    // One process for all files, one per file, or one without files.
    QList<QList<QUrl>> runs;
    // For three files, "app %F" gives one run with all three and "app %f" gives three runs. A
    // command without file codes runs once and isn't passed the files. If both kinds occur there
    // is one run, and %f takes its first file.
    if (multiple || files.isEmpty() || !single) {
        runs << files;
    } else {
        for (const QUrl& file : files) {
            runs << QList<QUrl>{file};
        }
    }
    QList<QStringList> lines;
    for (const QList<QUrl>& run : runs) {
        QStringList argv;
        // Codes are expanded after splitting, so a path or name with spaces remains one argument.
        for (const QString& argument : *split) {
            if (argument == QStringLiteral("%F") || argument == QStringLiteral("%U")) {
                for (const QUrl& file : run) {
                    argv << fileArgument(file, argument == QStringLiteral("%U"));
                }
                continue;
            }
            // On its own this code becomes two arguments, or none without an icon. Inside a longer
            // argument it expands to nothing.
            if (argument == QStringLiteral("%i")) {
                if (!application.icon.isEmpty()) {
                    argv << QStringLiteral("--icon") << application.icon;
                }
                continue;
            }
            QString expanded;
            bool dropped = false;
            for (qsizetype i = 0; i < argument.size(); ++i) {
                // A percent sign at the very end has no code after it and is kept as text.
                if (argument[i] != QLatin1Char('%') || i + 1 == argument.size()) {
                    expanded += argument[i];
                    continue;
                }
                const QChar code = argument[++i];
                switch (code.unicode()) {
                case '%': expanded += QLatin1Char('%'); break;
                case 'f':
                case 'u':
                    if (run.isEmpty()) {
                        dropped = true;
                    } else {
                        expanded += fileArgument(run.first(), code == QLatin1Char('u'));
                    }
                    break;
                case 'c': expanded += application.name; break;
                case 'k': expanded += application.path; break;
                default: break; // deprecated and unknown codes expand to nothing
                }
            }
            // An argument that expanded to nothing is left out, so the program doesn't receive an
            // empty file name. One that was written empty in the Exec value is kept, as is text
            // around a missing file: --file=%f becomes --file= when there are no files.
            if (!(dropped && expanded.isEmpty()) && !(expanded.isEmpty() && argument != expanded)) {
                argv << expanded;
            }
        }
        // The first argument is the program, so a line whose first argument is empty can't be
        // started.
        if (argv.isEmpty() || argv.first().isEmpty()) {
            return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The application has no command line.")));
        }
        lines << argv;
    }
    return lines;
}

Expected<void> openFiles(const DesktopApplication& application, const QList<QUrl>& files) {
    // All lines are built before the first process starts, so a malformed Exec value starts
    // nothing.
    auto lines = commandLines(application, files);
    if (!lines) {
        return fail(lines.error());
    }
    for (const QStringList& argv : *lines) {
        // Stops at the first program that can't be started; those already started keep running, so
        // an error may follow a partial success. The arguments are passed as a list and need no
        // quoting.
        if (!QProcess::startDetached(argv.first(), argv.mid(1))) {
            return fail(Error::cocoa(Error::fileReadCorruptFile,
                                     QStringLiteral("The application “%1” could not be started.").arg(application.name)));
        }
    }
    return {};
}

} // namespace nl::openwith
