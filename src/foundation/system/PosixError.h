#pragma once

// Errors made from a system error number, for the file operations of this library.

#include "platform/Error.h"

#include <cerrno>
#include <cstring>

#include <QString>

namespace nl {

inline const QString posixErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// The system's text for an error number ("No such file or directory").
inline QString posixErrorText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// An error of the POSIX domain with the system's text.
inline Error posixError(int err) {
    return Error(posixErrorDomain, err, posixErrorText(err));
}

// A Cocoa-domain file error with the description and the system error beneath it.
inline Error fileError(long cocoaCode, const QString& description, int err) {
    Error error =
        Error::cocoa(cocoaCode, description + QStringLiteral(" (") + posixErrorText(err) + QLatin1Char(')'));
    error.setUnderlyingError(posixError(err));
    return error;
}

// The Cocoa code of a failed read or inspection for a system error number.
inline long cocoaReadCode(int err) {
    if (err == ENOENT || err == ENOTDIR)
        return Error::fileReadNoSuchFile;
    if (err == EACCES || err == EPERM)
        return Error::fileReadNoPermission;
    return Error::fileReadUnknown;
}

// The Cocoa code of a failed write for a system error number.
inline long cocoaWriteCode(int err) {
    return err == EACCES || err == EPERM ? Error::fileWriteNoPermission : long(Error::fileWriteUnknown);
}

} // namespace nl
