// nl-sample-library PATH [COUNT]      (--help: the usage)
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
    const auto parsed = nl::samplelibrary::parseToolArguments(QCoreApplication::arguments().mid(1));
    if (parsed.help) {
        std::fputs(nl::samplelibrary::toolUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parsed.arguments) {
        std::fputs(QStringLiteral("nl-sample-library: %1\n").arg(parsed.error).toLocal8Bit().constData(),
                   stderr);
        std::fputs(nl::samplelibrary::toolUsage().toLocal8Bit().constData(), stderr);
        return 2;
    }
    const auto& wanted = *parsed.arguments;
    const auto& catalogs = nl::samplelibrary::bundleCatalogs();
    std::optional<nl::Error> failure;
    if (wanted.framesOnly) {
        if (auto written = nl::samplelibrary::writeLights(wanted.path, catalogs, wanted.count); !written)
            failure = written.error();
    } else if (auto made = nl::samplelibrary::createSampleLibrary(wanted.path, catalogs, wanted.count);
               !made) {
        failure = made.error();
    }
    if (failure) {
        std::fputs((failure->localizedDescription() + u'\n').toLocal8Bit().constData(), stderr);
        return 1;
    }
    return 0;
}
