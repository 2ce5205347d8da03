#pragma once

// A test over a new library in a temporary folder: the document double with a render engine
// double, the document's main context and a builder on that context.

#include "LibraryBuilder.h"
#include "TestLibraryDocument.h"

#include <memory>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_engine = std::make_shared<TestRenderEngine>();
        m_document->m_renderEngine = m_engine;
        m_context = m_document->context();
        m_build = std::make_unique<LibraryBuilder>(m_context);
    }
    LibraryBuilder& build() { return *m_build; }

    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    std::shared_ptr<TestRenderEngine> m_engine;
    graph::ContextPtr m_context;
    std::unique_ptr<LibraryBuilder> m_build;
};

} // namespace nl::test
