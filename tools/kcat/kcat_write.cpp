// kcat-write: turns JSON lines into a catalog container file.
//
//   kcat-write [INPUT.jsonl] -o OUTPUT.kcat
//
// Reads standard input when no input is named. The line format is that of
// nl::kcat::fileFromJsonLines (KcatWriter.h): a {"catalog": {...}} line starts a catalog chunk,
// the object lines after it are its rows.

#include "KcatWriter.h"

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString input, output;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("-o") && i + 1 < args.size())
            output = args[++i];
        else if (input.isEmpty() && !args[i].startsWith(QLatin1Char('-')))
            input = args[i];
        else {
            std::fprintf(stderr, "usage: kcat-write [INPUT.jsonl] -o OUTPUT.kcat\n");
            return 2;
        }
    }
    if (output.isEmpty()) {
        std::fprintf(stderr, "usage: kcat-write [INPUT.jsonl] -o OUTPUT.kcat\n");
        return 2;
    }
    QFile in;
    const bool opened = input.isEmpty() ? in.open(stdin, QIODevice::ReadOnly)
                                        : (in.setFileName(input), in.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "kcat-write: cannot read %s\n", qPrintable(input));
        return 1;
    }
    auto bytes = nl::kcat::fileFromJsonLines(in.readAll());
    if (!bytes) {
        std::fprintf(stderr, "kcat-write: %s\n", qPrintable(bytes.error().localizedDescription()));
        return 1;
    }
    if (auto written = nl::kcat::writeFile(output, *bytes); !written) {
        std::fprintf(stderr, "kcat-write: %s\n", qPrintable(written.error().localizedDescription()));
        return 1;
    }
    return 0;
}
