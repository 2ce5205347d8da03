/*
 * Keeps a text's attribute runs sorted, apart and merged. Construction has two paths: runs that
 * arrive in order are copied in one pass, while others are clipped to the text and handed one by
 * one to addAttributes. That method rebuilds the whole run list on each call, so a later run
 * overrides an earlier one where names clash. Since both paths end in the same normal form, the
 * defaulted comparison in the header works on the runs directly.
 */
#include "foundation/text/AttributedString.h"

#include "platform/DeveloperLog.h"

#include <algorithm>
#include <limits>

namespace nl {

AttributedString::AttributedString(QString text, const QList<AttributeRun>& runs) : m_text(std::move(text)) {
    // Sorted runs that lie apart inside the text need no cutting: keep the non-empty ones and join
    // equal neighbours.
    bool ordered = true;
    // Starting at 0 makes the first comparison below reject a negative start too.
    qsizetype previousEnd = 0;
    for (const AttributeRun& run : runs) {
        if (run.start < previousEnd || run.length < 0 || run.length > m_text.size() - run.start) {
            ordered = false;
            break;
        }
        previousEnd = run.start + run.length;
    }
    if (ordered) {
        for (const AttributeRun& run : runs) {
            if (run.length == 0 || run.attributes.isEmpty())
                continue;
            if (!m_runs.isEmpty() && m_runs.last().start + m_runs.last().length == run.start &&
                m_runs.last().attributes == run.attributes)
                m_runs.last().length += run.length;
            else
                m_runs.append(run);
        }
        return;
    }
    for (const AttributeRun& run : runs) {
        qsizetype end = 0;
        // A negative length counts as empty, and a sum past the integer range is pinned to the
        // maximum before clipping. A run at -2 of length 5 ends at 3 and so covers characters 0 to
        // 2.
        if (__builtin_add_overflow(run.start, std::max<qsizetype>(run.length, 0), &end))
            end = std::numeric_limits<qsizetype>::max();
        const qsizetype start = std::clamp<qsizetype>(run.start, 0, m_text.size());
        end = std::clamp<qsizetype>(end, start, m_text.size());
        if (end > start)
            (void)addAttributes(run.attributes, start, end - start);
    }
}

AttributedString AttributedString::hyperlinkFromString(const QString& text, const QUrl& url) {
    AttributedString result(text);
    const QVariantMap attributes{
        {linkAttribute, url.toString(QUrl::FullyEncoded)},
        {foregroundColorAttribute, systemLinkColor},
        {underlineStyleAttribute, 1},
    };
    (void)result.addAttributes(attributes, 0, text.size());
    return result;
}

bool AttributedString::addAttributes(const QVariantMap& attributes, qsizetype start, qsizetype length) {
    // Comparing length with the room left after start avoids computing start + length, which could
    // overflow.
    if (start < 0 || length < 0 || start > m_text.size() || length > m_text.size() - start) {
        devlog::error(QStringLiteral("Attribute range outside the attributed string"));
        return false;
    }
    if (length == 0 || attributes.isEmpty())
        return true;
    const qsizetype end = start + length;

    // Cut the text at every run boundary and at the new range, give each piece its attributes,
    // then join neighbours with equal attributes.
    QList<qsizetype> cuts{start, end};
    for (const AttributeRun& run : std::as_const(m_runs)) {
        cuts.append(run.start);
        cuts.append(run.start + run.length);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    QList<AttributeRun> pieces;
    qsizetype runIndex = 0;
    for (qsizetype i = 0; i + 1 < cuts.size(); ++i) {
        const qsizetype pieceStart = cuts[i];
        const qsizetype pieceEnd = cuts[i + 1];
        // Cuts and runs both ascend, so the index only moves forward.
        while (runIndex < m_runs.size() && m_runs[runIndex].start + m_runs[runIndex].length <= pieceStart)
            ++runIndex;
        QVariantMap pieceAttributes;
        if (runIndex < m_runs.size() && m_runs[runIndex].start <= pieceStart)
            pieceAttributes = m_runs[runIndex].attributes;
        // Both ends of the new range are cuts, so a piece lies wholly inside it or wholly outside.
        if (pieceStart >= start && pieceEnd <= end) {
            for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
                pieceAttributes.insert(it.key(), it.value());
        }
        // This is a gap between runs; storing it would break the rule that runs have attributes.
        if (pieceAttributes.isEmpty())
            continue;
        if (!pieces.isEmpty() && pieces.last().start + pieces.last().length == pieceStart &&
            pieces.last().attributes == pieceAttributes) {
            pieces.last().length += pieceEnd - pieceStart;
        } else {
            pieces.append(AttributeRun{pieceStart, pieceEnd - pieceStart, pieceAttributes});
        }
    }
    m_runs = std::move(pieces);
    return true;
}

QVariantMap AttributedString::attributesAtIndex(qsizetype index) const {
    for (const AttributeRun& run : m_runs) {
        if (index >= run.start && index < run.start + run.length)
            return run.attributes;
    }
    return {};
}

} // namespace nl
