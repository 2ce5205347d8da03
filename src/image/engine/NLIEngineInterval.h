#pragma once

// The logging convention of the engines: one signpost interval per read ("readImageAtIndex") or
// write ("writeImage") under the subsystem "com.quillfern.NLImageIO" with the engine's class
// name as category. The interval begins with a message carrying the file's last path component
// and ends with an empty message on success, "error" (or the message given) otherwise; an
// interval never ended explicitly ends as a failure.
//
// Owned by the operation that opens it, on the stack; one thread.

#include "platform/DeveloperLog.h"

#include <optional>

#include <QString>
#include <QUrl>

namespace nl {

class NLIEngineInterval {
public:
    NLIEngineInterval(const char* engineClass, const char* name, const QUrl& url);
    ~NLIEngineInterval();
    NLIEngineInterval(const NLIEngineInterval&) = delete;
    NLIEngineInterval& operator=(const NLIEngineInterval&) = delete;

    void succeed() { end(QString()); }
    void failWith(const QString& message = QStringLiteral("error")) { end(message); }

private:
    void end(const QString& message);

    const char* m_engineClass;
    const char* m_name;
    devlog::Signpost m_signpost;
    bool m_ended = false;
};

} // namespace nl
