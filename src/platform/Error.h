#pragma once

// Error values of the whole program: a domain, a code, a user-readable description, an optional
// recovery suggestion and an optional underlying error. Operations that can fail return
// std::expected<T, Error>.

#include <expected>
#include <memory>

#include <QString>

namespace nl {

class Error {
public:
    // The program's own domain and its codes.
    static inline const QString nightloomDomain = QStringLiteral("com.quillfern.Nightloom.ErrorDomain");
    enum NightloomCode : long {
        internalError = 101,   // a version, image, master, stack or calibration image unavailable
        adjustmentError = 102, // an adjustment step failed or cannot run on the pixel format
        previewError = 103,    // preview or thumbnail creation failed
    };

    // The Cocoa domain and the codes the program uses from it.
    static inline const QString cocoaDomain = QStringLiteral("NSCocoaErrorDomain");
    enum CocoaCode : long {
        fileNoSuchFile = 4,             // a file or folder that does not resolve
        fileReadUnknown = 256,          // a read failed, or there is nothing to read from
        fileReadNoPermission = 257,     // reading was refused
        fileReadInvalidFileName = 258,  // a name that cannot be read
        fileReadCorruptFile = 259,      // unreadable or malformed file or reply
        fileReadNoSuchFile = 260,       // the file to read does not exist
        fileReadTooLarge = 263,         // image larger than supported
        fileWriteUnknown = 512,         // a write failed
        fileWriteNoPermission = 513,    // writing was refused
        fileWriteInvalidFileName = 514, // a name that cannot be written
        fileWriteFileExists = 516,      // the target exists already
        userCancelled = 3072,           // cancelled; callers stay silent
        featureUnsupported = 3328,      // the format cannot hold what was asked
    };

    // The URL-loading domain and the codes the program uses from it.
    static inline const QString urlDomain = QStringLiteral("NSURLErrorDomain");
    enum URLCode : long {
        timedOut = -1001,
        cannotConnectToHost = -1004,
        resourceUnavailable = -1008, // a source that is gone or cannot be reached
        badServerResponse = -1011,
        cannotLoadFromNetwork = -1013, // the service refused the request
    };

    Error() = default;
    Error(QString domain, long code, QString description, QString recoverySuggestion = {})
        : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)),
          m_recoverySuggestion(std::move(recoverySuggestion)) {}

    // Shorthands for the domains above.
    static Error nightloom(long code, QString description, QString recovery = {}) {
        return Error(nightloomDomain, code, std::move(description), std::move(recovery));
    }
    static Error cocoa(long code, QString description, QString recovery = {}) {
        return Error(cocoaDomain, code, std::move(description), std::move(recovery));
    }
    static Error url(long code, QString description, QString recovery = {}) {
        return Error(urlDomain, code, std::move(description), std::move(recovery));
    }
    static Error cancelled() { return cocoa(userCancelled, QStringLiteral("The operation was cancelled.")); }

    const QString& domain() const { return m_domain; }
    long code() const { return m_code; }
    const QString& localizedDescription() const { return m_description; }
    const QString& localizedRecoverySuggestion() const { return m_recoverySuggestion; }
    const Error* underlyingError() const { return m_underlying.get(); }

    Error& setRecoverySuggestion(QString text) {
        m_recoverySuggestion = std::move(text);
        return *this;
    }
    Error& setUnderlyingError(const Error& underlying) {
        m_underlying = std::make_shared<const Error>(underlying);
        return *this;
    }

    bool is(const QString& domain, long code) const { return m_code == code && m_domain == domain; }
    bool isCancelled() const { return is(cocoaDomain, userCancelled); }

    // "domain code: description" for logs and test messages.
    QString debugDescription() const;

private:
    QString m_domain;
    long m_code = 0;
    QString m_description;
    QString m_recoverySuggestion;
    std::shared_ptr<const Error> m_underlying;
};

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

} // namespace nl
