#pragma once

// Unpacker: the packed archive downloads (gzip, bzip2 and Unix compress), unpacked in this
// process. The format comes from the file's first bytes (1F 8B gzip, 42 5A 68 bzip2, 1F 9D
// compress), never from its name or from a name stored in the stream: the output goes to the
// path the caller gives, so a download can never name the file it becomes. A file of any other
// kind is left alone for the caller to import as it is.
//
// Decompression streams in fixed-size chunks (memory stays flat whatever the file's size) and
// stops with an error once the output would pass the cap, so a small download cannot fill the
// disk. Concatenated gzip or bzip2 members are unpacked one after the other, as the command-line
// tools do. A failure leaves no output file behind.
//
// Any thread; an Unpacker holds only its cap.

#include "platform/Error.h"

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace nl::archive {

class Unpacker {
public:
    enum class Format { plain, gzip, bzip2, compress };

    static constexpr std::uint64_t defaultOutputCap = std::uint64_t(4) << 30;

    explicit Unpacker(std::uint64_t outputCap = defaultOutputCap) : m_outputCap(outputCap) {}

    // The format of a file starting with `head` (at least three bytes tell).
    static Format sniff(const QByteArray& head);
    // The format of the file at `path`.
    [[nodiscard]] static Expected<Format> sniffFile(const QString& path);

    // Unpacks the packed file at `input` into `output` (replaced when it exists) and answers
    // `output`; a file that is not packed answers `input` and nothing is written. `input` is never
    // changed.
    [[nodiscard]] Expected<QString> unpack(const QString& input, const QString& output) const;

    std::uint64_t outputCap() const { return m_outputCap; }

private:
    std::uint64_t m_outputCap;
};

} // namespace nl::archive
