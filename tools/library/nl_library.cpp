// nl-library create|info|check PATH
//   create: a new, empty library package at PATH (which must not exist)
//   info:   the store's metadata, the lock holder and the objects per entity
//   check:  the layout, the names of managed files, the items no record of the store names any
//           more (a render folder, note or copy left behind) and the store's integrity; exit
//           status 1 and one line per problem when anything is wrong

#include "LibraryTool.h"

#include <cstdio>

#include <QCoreApplication>

namespace {

int usage() {
    std::fputs("usage: nl-library create|info|check PATH\n", stderr);
    return 2;
}

void print(FILE* file, const QString& line) {
    std::fputs((line + u'\n').toLocal8Bit().constData(), file);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return usage();
    const QString command = arguments.at(1);
    const QString path = arguments.at(2);
    if (command == QStringLiteral("create")) {
        if (auto created = nl::librarytool::createLibrary(path); !created) {
            print(stderr, created.error().localizedDescription());
            return 1;
        }
        return 0;
    }
    if (command == QStringLiteral("info")) {
        auto lines = nl::librarytool::describeLibrary(path);
        if (!lines) {
            print(stderr, lines.error().localizedDescription());
            return 1;
        }
        for (const QString& line : *lines)
            print(stdout, line);
        return 0;
    }
    if (command == QStringLiteral("check")) {
        const QStringList problems = nl::librarytool::checkLibrary(path);
        for (const QString& problem : problems)
            print(stdout, problem);
        if (problems.isEmpty())
            print(stdout, QStringLiteral("ok"));
        return problems.isEmpty() ? 0 : 1;
    }
    return usage();
}
