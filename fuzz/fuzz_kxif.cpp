// Feeds arbitrary bytes to the KXIF reader as a file: opening parses the signature and the XML
// header, and every image the header declares is read. The reader must refuse what it cannot
// read with an error and never read, write or allocate beyond what the file justifies. The size
// limit is lowered so that legitimate-looking declarations stay small.

#include "image/MOImage.h"
#include "image/kxif/KXIFReaderEngine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <QtGlobal>

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

QString inputPath() {
    static const QString path =
        QDir::temp().filePath(QStringLiteral("fuzz_kxif_%1.kxif").arg(QCoreApplication::applicationPid()));
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile file(inputPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    nl::KXIFReaderEngine reader;
    reader.setMaximumImageDimension(512);
    if (reader.openURL(QUrl::fromLocalFile(inputPath()))) {
        const std::uint64_t images = std::min<std::uint64_t>(reader.numberOfImages(), 4);
        for (std::uint64_t i = 0; i < images; ++i) {
            auto image = reader.readImageAtIndex(i);
            if (!image && image.error().code() != nl::Error::fileReadCorruptFile)
                std::abort();
        }
        (void)reader.close();
    }
    return 0;
}
