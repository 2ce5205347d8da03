// nl-sample-library PATH [COUNT]
//   Makes a new library package at PATH (which must not exist) of real star fields: a series of
//   COUNT (8) dithered lights of the Pleiades, a solved light of the Andromeda Galaxy, a colour
//   light of the Orion Nebula and calibration masters (SampleLibrary.h), for a first start of the
//   program.
// nl-sample-library --frames FOLDER [COUNT]
//   Writes only the first COUNT (8) lights of the series, as FITS files, into FOLDER (made when
//   missing): a folder to import.
// The stars come from the bundle's catalogs (NIGHTLOOM_RESOURCES/Catalogs, built by the
// catalog_data target).

#include "SampleLibrary.h"

#include <cstdio>
#include <optional>

#include <QCoreApplication>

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
    int count = 8;
    if (arguments.size() == 3) {
        bool ok = false;
        count = arguments.at(2).toInt(&ok);
        if (!ok || count < 1 || count > 100) {
            std::fputs("COUNT must be a whole number from 1 to 100\n", stderr);
            return 2;
        }
    }
    const auto& catalogs = nl::samplelibrary::bundleCatalogs();
    std::optional<nl::Error> failure;
    if (framesOnly) {
        if (auto written = nl::samplelibrary::writeLights(arguments.at(1), catalogs, count); !written)
            failure = written.error();
    } else if (auto made = nl::samplelibrary::createSampleLibrary(arguments.at(1), catalogs, count); !made) {
        failure = made.error();
    }
    if (failure) {
        std::fputs((failure->localizedDescription() + u'\n').toLocal8Bit().constData(), stderr);
        return 1;
    }
    return 0;
}
