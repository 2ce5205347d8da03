/*
 * Renders an error and its chain of underlying errors as text, outermost first.
 */
#include "platform/Error.h"

namespace nl {

QString Error::debugDescription() const {
    QString text = QStringLiteral("%1 %2: %3").arg(m_domain).arg(m_code).arg(m_description);
    if (!m_recoverySuggestion.isEmpty())
        text += QStringLiteral(" (%1)").arg(m_recoverySuggestion);
    // Recurses down to the innermost error, giving for example "A 1: x <- B 2: y".
    if (m_underlying)
        text += QStringLiteral(" <- ") + m_underlying->debugDescription();
    return text;
}

} // namespace nl
