// nl-sample-library PATH [COUNT]
//   Makes a new library package at PATH (which must not exist) holding COUNT (6) synthetic star
//   fields, for a first start of the program.
// nl-sample-library --frames FOLDER [COUNT]
//   Writes only the COUNT (6) frames, as FITS files, into FOLDER (made when missing): a folder to
//   import.

#include "SampleLibrary.h"

#include <cstdio>

#include <QCoreApplication>
#include <QDir>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const bool framesOnly = arguments.size() > 1 && arguments.at(1) == QStringLiteral("--frames");
    if (framesOnly)
        arguments.removeAt(1);
    if (arguments.size() < 2 || arguments.size() > 3) {
        std::fputs("usage: nl-sample-library [--frames] PATH [COUNT]\n", stderr);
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
    if (framesOnly) {
        if (!QDir().mkpath(arguments.at(1))) {
            std::fputs("the folder cannot be made\n", stderr);
            return 1;
        }
        if (auto written = nl::samplelibrary::writeFrames(arguments.at(1), count, 640, 480); !written) {
            std::fputs((written.error().localizedDescription() + u'\n').toLocal8Bit().constData(), stderr);
            return 1;
        }
        return 0;
    }
    if (auto made = nl::samplelibrary::createSampleLibrary(arguments.at(1), count); !made) {
        std::fputs((made.error().localizedDescription() + u'\n').toLocal8Bit().constData(), stderr);
        return 1;
    }
    return 0;
}
