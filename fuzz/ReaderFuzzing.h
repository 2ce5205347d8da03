#pragma once

// The body shared by the fuzz targets of the block-based image readers: the input bytes become a
// file, the reader opens it and reads every image the header declares (at most four). The reader
// must refuse what it cannot read with a "corrupt file" error and never read, write or allocate
// beyond what the file justifies; anything else aborts. The size limit is lowered so that
// legitimate-looking declarations stay small.

#include "Fuzzing.h"
#include "image/MOImage.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace nl::fuzzing {

// Feeds `data` to a fresh `Reader` as the file "<name>.<extension>" of the input folder.
template <class Reader>
int readAsFile(const std::uint8_t* data, std::size_t size, const char* name, const char* extension) {
    const QString path = writeFile(data, size, name, extension);
    Reader reader;
    reader.setMaximumImageDimension(512);
    if (reader.openURL(QUrl::fromLocalFile(path))) {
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

} // namespace nl::fuzzing
