#pragma once

// Helpers of the SBIG tests: header text made from lines, and files written from bytes.

#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace nl::test {

// The first line and the key lines, each ended by LF CR, zero-padded to 2048 bytes.
inline QByteArray sbigHeader(const QByteArray& first, const std::vector<const char*>& lines) {
    QByteArray text = first + "\n\r";
    for (const char* line : lines)
        text += QByteArray(line) + "\n\r";
    if (text.size() < 2048)
        text.append(2048 - text.size(), '\0');
    return text;
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace nl::test
