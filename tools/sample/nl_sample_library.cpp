// nl-sample-library PATH [COUNT]
//   Makes a new library package at PATH (which must not exist) holding COUNT (6) synthetic star
//   fields, for a first start of the program.

#include "SampleLibrary.h"

#include <cstdio>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2 || arguments.size() > 3) {
        std::fputs("usage: nl-sample-library PATH [COUNT]\n", stderr);
        return 2;
    }
    int count = 6;
    if (arguments.size() == 3) {
        bool ok = false;
        count = arguments.at(2).toInt(&ok);
        if (!ok || count < 1 || count > 100) {
            std::fputs("COUNT must be a whole number from 1 to 100\n", stderr);
            return 2;
        }
    }
    if (auto made = nl::samplelibrary::createSampleLibrary(arguments.at(1), count); !made) {
        std::fputs((made.error().localizedDescription() + u'\n').toLocal8Bit().constData(), stderr);
        return 1;
    }
    return 0;
}
