#pragma once

// AttributesMarkerExchange: how a section hands its data source to the canvas in the marker
// notifications. The canvas keeps what it is given as a shared marker provider or consumer, while
// the source belongs to its inspector; the exchange holds the source by QPointer and forwards to it
// when the source is itself a document::MarkerProvider or MarkerConsumer (the measuring tools'
// sources are). A source that is gone, or that exchanges no markers, provides none and takes none.
//
// Main thread only.

#include "attributes/AttributesDataSource.h"
#include "document/DocumentNotifications.h"

#include <QPointer>

namespace nl {

class AttributesMarkerExchange final : public document::MarkerProvider, public document::MarkerConsumer {
public:
    explicit AttributesMarkerExchange(AttributesDataSource* source) : m_source(source) {}

    AttributesDataSource* source() const { return m_source; }

    void enumerateMarkers(const MarkerBlock& block) const override {
        if (const auto* provider = dynamic_cast<const document::MarkerProvider*>(m_source.data()))
            provider->enumerateMarkers(block);
    }
    void updateMarkers(const document::MarkerProvider& provider,
                       const std::shared_ptr<MOImage>& image) override {
        if (auto* consumer = dynamic_cast<document::MarkerConsumer*>(m_source.data()))
            consumer->updateMarkers(provider, image);
    }

private:
    QPointer<AttributesDataSource> m_source;
};

} // namespace nl
