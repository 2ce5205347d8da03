/*
 * Builds the entity model that the graph tests share and gives each test its own directory for
 * stores on disk. A test derives from GraphTest, opens a store with openStore(), which uses the
 * one shared testModel(), and works on it through contexts. makeTestModel() builds a fresh model
 * by version number for tests that need an older or newer store. TestVersion's lifecycle hooks add
 * to process-wide counters that no code here resets, so a test has to compare a value taken before
 * its work with one taken after.
 */
#pragma once

// A small library-like model for the object graph tests, and helpers around temporary stores.
//
//   Node (abstract)  name, created; parent <-> children (cascade)
//     Folder         locked
//       Album        rating; versions <-> Version.album
//   Version          title, number, size, weight, data, taken, flag, scratch (transient);
//                    album, master, tags <-> Tag.versions (many-to-many), lock
//   Master           path; versions <-> Version.master (cascade)
//   Tag              name; versions
//   Lock             name; holds <-> Version.lock (deny)

#include "platform/graph/Context.h"
#include "platform/graph/Model.h"
#include "platform/graph/Store.h"
#include "support/ExpectedAssertions.h"

#include <atomic>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::graph::test {

// Atomic, so that hooks running on different threads can bump the counters without a data race.
struct HookCounts {
    std::atomic<int> inserted = 0;
    std::atomic<int> fetched = 0;
    std::atomic<int> saved = 0;
    std::atomic<int> faulted = 0;
};

// The static local of an inline function is one object for the whole test binary, so all test
// files see the same counts.
inline HookCounts& hookCounts() {
    static HookCounts counts;
    return counts;
}

class TestVersion : public ManagedObject {
public:
    QString title() const { return value(QStringLiteral("title")).toString(); }
    void setTitle(const QString& title) { setValue(QStringLiteral("title"), title); }

protected:
    // Sets a title on insert, so a new Version has a non-null title although the model declares no
    // default for it.
    void awakeFromInsert() override {
        ++hookCounts().inserted;
        setValue(QStringLiteral("title"), QStringLiteral("untitled"));
    }
    void awakeFromFetch() override { ++hookCounts().fetched; }
    void willSave() override { ++hookCounts().saved; }
    void didTurnIntoFault() override { ++hookCounts().faulted; }
};

// Adds no behaviour; it gives the Album entity a class of its own, so the model mixes entities
// with and without one.
class TestAlbum : public ManagedObject {};

// Version 1 lacks Version.note and has Master.location where version 2 has Master.path.
inline std::shared_ptr<Model> makeTestModel(int version = 2) {
    auto model = std::make_shared<Model>(version);
    model->addEntity(QStringLiteral("Node"))
        .setAbstract(true)
        .addAttribute(QStringLiteral("name"), AttributeType::String, {.indexed = true})
        .addAttribute(QStringLiteral("created"), AttributeType::Date)
        .addRelationship(QStringLiteral("parent"), QStringLiteral("Node"), QStringLiteral("children"))
        .addRelationship(QStringLiteral("children"), QStringLiteral("Node"), QStringLiteral("parent"),
                         {.toMany = true, .deleteRule = DeleteRule::Cascade});
    model->addEntity(QStringLiteral("Folder"))
        .setParent(QStringLiteral("Node"))
        .addAttribute(QStringLiteral("locked"), AttributeType::Boolean, {.defaultValue = false});
    // The parent chain is Album, Folder, Node, so an album also has locked, name, created and the
    // parent and children links.
    model->addEntity(QStringLiteral("Album"))
        .setParent(QStringLiteral("Folder"))
        .setClass<TestAlbum>()
        .addAttribute(QStringLiteral("rating"), AttributeType::Integer16, {.defaultValue = 0})
        .addRelationship(QStringLiteral("versions"), QStringLiteral("Version"), QStringLiteral("album"),
                         {.toMany = true});
    // The reference is kept so that the note attribute can be added below for later versions.
    auto& v =
        model->addEntity(QStringLiteral("Version"))
            .setClass<TestVersion>()
            .addAttribute(QStringLiteral("title"), AttributeType::String)
            .addAttribute(QStringLiteral("number"), AttributeType::Integer32, {.defaultValue = 0})
            .addAttribute(QStringLiteral("size"), AttributeType::Integer64)
            .addAttribute(QStringLiteral("weight"), AttributeType::Double, {.defaultValue = 1.0})
            .addAttribute(QStringLiteral("data"), AttributeType::Binary)
            .addAttribute(QStringLiteral("taken"), AttributeType::Date)
            .addAttribute(QStringLiteral("flag"), AttributeType::Boolean)
            .addAttribute(QStringLiteral("scratch"), AttributeType::String, {.transient = true})
            .addRelationship(QStringLiteral("album"), QStringLiteral("Album"), QStringLiteral("versions"))
            .addRelationship(QStringLiteral("master"), QStringLiteral("Master"), QStringLiteral("versions"))
            .addRelationship(QStringLiteral("tags"), QStringLiteral("Tag"), QStringLiteral("versions"),
                             {.toMany = true})
            .addRelationship(QStringLiteral("lock"), QStringLiteral("Lock"), QStringLiteral("holds"))
            .addIndex({QStringLiteral("number"), QStringLiteral("title")});
    // The test is >= and not ==, so makeTestModel(3) has the same entities as version 2 and
    // differs in its number alone, which is what the newer-store tests rely on.
    if (version >= 2)
        v.addAttribute(QStringLiteral("note"), AttributeType::String,
                       {.defaultValue = QStringLiteral("none")});
    model->addEntity(QStringLiteral("Master"))
        .addAttribute(version >= 2 ? QStringLiteral("path") : QStringLiteral("location"),
                      AttributeType::String)
        .addRelationship(QStringLiteral("versions"), QStringLiteral("Version"), QStringLiteral("master"),
                         {.toMany = true, .deleteRule = DeleteRule::Cascade});
    model->addEntity(QStringLiteral("Tag"))
        .addAttribute(QStringLiteral("name"), AttributeType::String)
        .addRelationship(QStringLiteral("versions"), QStringLiteral("Version"), QStringLiteral("tags"),
                         {.toMany = true});
    model->addEntity(QStringLiteral("Lock"))
        .addAttribute(QStringLiteral("name"), AttributeType::String)
        .addRelationship(QStringLiteral("holds"), QStringLiteral("Version"), QStringLiteral("lock"),
                         {.toMany = true, .deleteRule = DeleteRule::Deny});
    // A failure here is recorded but the model is still returned, so the tests that use it go on.
    // The ternary reads error() only when there is one.
    auto finalized = model->finalize();
    EXPECT_OK(finalized) << (finalized ? "" : finalized.error().debugDescription().toStdString());
    return model;
}

// Built once on first use and shared as const, so stores opened in different tests of one process
// use the same model instance.
inline std::shared_ptr<const Model> testModel() {
    static std::shared_ptr<const Model> model = makeTestModel();
    return model;
}

class GraphTest : public ::testing::Test {
protected:
    QString storePath(const QString& name = QStringLiteral("persistentStore")) const {
        return m_dir.filePath(name);
    }
    // Returns null after recording the failure, so a caller that may meet a bad store must check
    // the pointer before using it.
    std::shared_ptr<Store> openStore(const QString& name = QStringLiteral("persistentStore")) {
        auto store = Store::open(storePath(name), testModel());
        EXPECT_OK(store) << (store ? "" : store.error().debugDescription().toStdString());
        return store ? *store : nullptr;
    }
    // Removed with the fixture. The test body's stores and contexts are locals and are gone by
    // then.
    QTemporaryDir m_dir;
};

inline std::int64_t countOf(const ContextPtr& context, const QString& entity, bool subentities = false) {
    // -1 stands for a failed count, since no real count can equal it.
    std::int64_t n = -1;
    context->performAndWait([&] {
        auto c = context->count(FetchRequest::forEntity(entity, subentities));
        EXPECT_OK(c);
        n = c ? *c : -1;
    });
    return n;
}

} // namespace nl::graph::test
