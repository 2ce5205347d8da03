/*
 * Logs one begin and one end line around an operation, the destructor supplying the end if none
 * was reported.
 */
#include "image/engine/NLIEngineInterval.h"

namespace nl {

// Both C strings are kept as bare pointers and read again at the end, so they must outlive the
// interval.
NLIEngineInterval::NLIEngineInterval(const char* engineClass, const char* name, const QUrl& url)
    : m_engineClass(engineClass), m_name(name), m_signpost(devlog::Subsystem::ImageIO, engineClass, name) {
    devlog::debug(devlog::Subsystem::ImageIO, m_engineClass,
                  QStringLiteral("%1 begin: %2").arg(QLatin1String(m_name), url.fileName()));
}

NLIEngineInterval::~NLIEngineInterval() {
    if (!m_ended)
        end(QStringLiteral("error"));
}

void NLIEngineInterval::end(const QString& message) {
    // The first outcome wins: failWith() after succeed() logs nothing.
    if (m_ended)
        return;
    m_ended = true;
    devlog::debug(devlog::Subsystem::ImageIO, m_engineClass,
                  QStringLiteral("%1 end: %2").arg(QLatin1String(m_name), message));
}

} // namespace nl
