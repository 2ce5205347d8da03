/*
 * Opens and parses block files and runs the reading of one image in a fixed order: plan the
 * elements, load their stored bytes, build the image, drop the bytes. The blocks named by the plan
 * are the shared state: loading puts compressed bytes into them, the build step finds them there,
 * and dropping empties them again. Refusals while loading go through ImageRead, which logs them,
 * ends the interval as failed and makes the error.
 */
#include "image/kxif/BlockFileReading.h"

#include "foundation/system/NativeNames.h"
#include "image/MOImage.h"
#include "image/engine/NLIEngineInterval.h"
#include "platform/DeveloperLog.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <utility>

namespace nl::blockfile {

Expected<std::unique_ptr<QFile>> openForReading(const QUrl& url, const char* format) {
    const QString path = url.toLocalFile();
    auto file = std::make_unique<QFile>();
    // toLocalFile() gives an empty path for a URL that is not a local file.
    if (path.isEmpty()) {
        devlog::error(QStringLiteral("Error while opening %1 file '%2' for reading: not a local file")
                          .arg(QString::fromLatin1(format), url.toString()));
        return fail(Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The file “%1” could not be opened: not a local file.").arg(url.fileName())));
    }
    // The qualifier is needed: inside this namespace the bare name finds the function being
    // defined here, which takes a URL.
    if (auto opened = nl::openForReading(*file, path); !opened) {
        devlog::error(
            QStringLiteral("Error while opening %1 file '%2' for reading: %3")
                .arg(QString::fromLatin1(format), url.toString(), opened.error().localizedDescription()));
        return fail(opened.error());
    }
    return file;
}

Expected<headerxml::XmlDocument> parseHeader(const QByteArray& header, const char* format) {
    // Some writers count padding after the document in the header's length: zero bytes (or white
    // space) that would otherwise be taken for content after the root element.
    qsizetype length = header.size();
    // Counts back from the end: `<a/>` followed by a line feed and two zero bytes is 7 bytes long
    // and is parsed as 4. A header of nothing but padding reaches the parser as 0 bytes.
    while (length > 0) {
        const char c = header.at(length - 1);
        if (c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        --length;
    }
    auto document = headerxml::XmlDocument::parse(QByteArrayView(header.constData(), length));
    if (!document)
        devlog::error(QStringLiteral("Error while parsing %1 header: %2")
                          .arg(QString::fromLatin1(format), document.error().localizedDescription()));
    return document;
}

Error imageReadError(const char* format, std::uint64_t index, const QUrl& url, NLIEngineInterval& interval,
                     const QString& detail) {
    const QString name = QString::fromLatin1(format);
    // The format name is joined in before the arg() calls and the detail goes in last, so a
    // percent sign in the detail is not taken for a placeholder.
    devlog::error((QStringLiteral("Error while reading image %1 from ") + name + QStringLiteral(" file: %2"))
                      .arg(index)
                      .arg(detail));
    interval.failWith(QStringLiteral("error: %1").arg(detail));
    // One arg() call with both texts fills the places in a single pass, so a file name that
    // contains "%2" stays as it is.
    return Error::cocoa(Error::fileReadCorruptFile,
                        (QStringLiteral("The ") + name + QStringLiteral(" file “%1” is damaged: %2."))
                            .arg(url.fileName(), detail));
}

// Const although it ends the interval: the interval is held by reference, so the steps can refuse
// through the const ImageRead they are given.
Error ImageRead::refuse(const QString& detail) const {
    return imageReadError(m_source.format, m_index, m_source.url, m_interval, detail);
}

void ImageRead::failInterval(const QString& message) const {
    m_interval.failWith(message);
}

namespace {

void dropLoaded(const std::vector<StoredElement>& elements) {
    for (const StoredElement& element : elements) {
        for (const auto& block : element.blocks) {
            if (block)
                block->setCompressedData(QByteArray());
        }
    }
}

// The stored bytes of every element into its blocks; a refusal when they lie outside the data
// area, overlap, or cannot be read whole. Large amounts are read into one block of the storage
// pool (`storage`, which the caller keeps until the blocks are dropped), rounded up to 32 MiB so
// that the next image of a similar size finds its pages touched already; the blocks then show
// their part of it without a copy.
Expected<void> loadElements(const ImageRead& read, const std::vector<StoredElement>& elements,
                            device::StorageBlock& storage) {
    const ImageSource& source = read.source();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const StoredElement& element : elements) {
        if (element.inHeader) {
            if (element.storedLength != std::uint64_t(element.inHeader->size()))
                return fail(
                    read.refuse(QStringLiteral("the data held in the header does not match its sub-blocks")));
            continue;
        }
        // Compares by subtraction, once storedLength is known not to exceed fileSize, so that huge
        // values cannot wrap around. With fileSize 1000 and storedLength 300, start 700 passes and
        // 701 is refused.
        if (element.start < source.dataStart || element.storedLength > source.fileSize ||
            element.start > source.fileSize - element.storedLength)
            return fail(read.refuse(source.outside));
        ranges.emplace_back(element.start, element.start + element.storedLength);
    }
    // Elements are packed back to back; ranges that overlap would let a small file declare any
    // amount of data.
    std::sort(ranges.begin(), ranges.end());
    // After sorting by start it is enough to compare neighbours. Ranges that touch pass: 100 to
    // 200 and 200 to 300 share no byte, as the end is exclusive.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            return fail(read.refuse(QStringLiteral("channel attachments overlap")));
    }
    std::uint64_t fileBytes = 0;
    for (const StoredElement& element : elements)
        fileBytes += element.inHeader ? 0 : element.storedLength;
    constexpr std::uint64_t pooled = std::uint64_t(16) << 20, rounding = std::uint64_t(32) << 20;
    // The pool is used from 16 MiB on: 16 MiB asks for a block of 32 MiB, 40 MiB for one of 64
    // MiB. Below that `storage` stays empty and each block gets a QByteArray of its own.
    if (fileBytes >= pooled)
        storage =
            device::StoragePool::shared().take(std::size_t((fileBytes + rounding - 1) / rounding * rounding));
    char* place = storage ? reinterpret_cast<char*>(storage.data()) : nullptr;
    for (const StoredElement& element : elements) {
        std::uint64_t offset = 0;
        if (!element.inHeader && !source.file->seek(qint64(element.start)))
            return fail(
                read.refuse(QStringLiteral("the file cannot be positioned at offset %1").arg(element.start)));
        for (const auto& block : element.blocks) {
            const std::uint64_t length = block->compressedLength();
            QByteArray bytes;
            if (element.inHeader) {
                bytes = element.inHeader->mid(qsizetype(offset), qsizetype(length));
            } else if (place) {
                // fromRawData() does not copy: the block's bytes are those in `storage`. After a
                // short read `bytes` stays empty, and the length test below refuses the image.
                if (source.file->read(place, qint64(length)) == qint64(length))
                    bytes = QByteArray::fromRawData(place, qsizetype(length));
                place += length;
            } else {
                bytes = source.file->read(qint64(length));
            }
            if (std::uint64_t(bytes.size()) != length)
                return fail(read.refuse(source.cutShort.arg(element.start)));
            block->setCompressedData(std::move(bytes));
            offset += length;
        }
    }
    return {};
}

} // namespace

Expected<std::shared_ptr<MOImage>> readImage(const ImageSource& source, std::uint64_t index,
                                             const ImageReadSteps& steps) {
    const QString format = QString::fromLatin1(source.format);
    if (!steps.exists) {
        devlog::error(format + QStringLiteral(" image not read because the index is out of range"));
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The file has no image %1.").arg(index)));
    }
    if (!source.file) {
        devlog::error(format + QStringLiteral(" image not read because the file is not open"));
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The %1 file is not open.").arg(format)));
    }
    NLIEngineInterval interval(source.engineName, "readImageAtIndex", source.url);
    const ImageRead read(source, index, interval);
    auto elements = steps.plan(read);
    if (!elements)
        return fail(elements.error());
    device::StorageBlock storage;
    // A lambda, so that a failed load and a failed build both come back here and reach
    // dropLoaded() below.
    Expected<std::shared_ptr<MOImage>> image = [&]() -> Expected<std::shared_ptr<MOImage>> {
        if (auto loaded = loadElements(read, *elements, storage); !loaded)
            return fail(loaded.error());
        return steps.build(read, *elements);
    }();
    // Must run before `storage` goes out of scope: the blocks are shared and may outlive this
    // call, and would then point into a storage block that is gone.
    dropLoaded(*elements);
    if (image)
        interval.succeed();
    return image;
}

} // namespace nl::blockfile
