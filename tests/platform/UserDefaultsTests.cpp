/*
 * Tests a settings store that answers a key with its set value or, failing that, with a registered
 * default. Values go in as QVariants, are brought to a small set of property-list types, and come
 * out through typed getters that convert. A store lives in memory or is backed by a text file with
 * one key=value line for each entry, which synchronize writes and also rereads. Observers are
 * called with the key when the effective value changes. The file tests work in a temporary folder,
 * and the test of the shared standard store uses stores in memory.
 */
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QPointF>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Answers an empty array when the file cannot be opened, so a caller can poll for text in a file
// that does not exist yet.
QByteArray fileText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces the whole content. The text may sit in QFile's buffer until the destructor closes the
// file, so it can be relied on only after the return. A failed ASSERT leaves this helper but not
// the test that called it.
void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

TEST(UserDefaults, EffectiveValueIsSetValueThenRegisteredDefault) {
    auto defaults = UserDefaults::makeInMemory();
    defaults->registerDefaults({{QStringLiteral("cores"), 0}, {QStringLiteral("soundEffects"), true}});
    // Registered values are normalized too: the int 0 comes back as a qint64. A registered key has
    // a value and yet does not count as set.
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("cores")), QVariant(qint64(0)));
    EXPECT_FALSE(defaults->isSet(QStringLiteral("cores")));
    EXPECT_FALSE(defaults->objectForKey(QStringLiteral("missing")).isValid());

    defaults->setInteger(6, QStringLiteral("cores"));
    EXPECT_TRUE(defaults->isSet(QStringLiteral("cores")));
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("cores")), 6);

    // Setting the registered value still counts as set; removing falls back to the default.
    defaults->setBool(true, QStringLiteral("soundEffects"));
    EXPECT_TRUE(defaults->isSet(QStringLiteral("soundEffects")));
    defaults->removeObjectForKey(QStringLiteral("cores"));
    EXPECT_FALSE(defaults->isSet(QStringLiteral("cores")));
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("cores")), 0);

    // An invalid value removes; a later registration wins over an earlier one.
    defaults->setObject(QVariant(), QStringLiteral("soundEffects"));
    EXPECT_FALSE(defaults->isSet(QStringLiteral("soundEffects")));
    // Registering is a merge by key. This call names only cores, so soundEffects keeps its earlier
    // default of true, as the dictionary below shows.
    defaults->registerDefaults({{QStringLiteral("cores"), 2}});
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("cores")), 2);

    // Nothing is set at this point, so both entries come from the registered defaults.
    const QVariantMap all = defaults->dictionaryRepresentation();
    EXPECT_EQ(all.value(QStringLiteral("cores")), QVariant(qint64(2)));
    EXPECT_EQ(all.value(QStringLiteral("soundEffects")), QVariant(true));
}

// One stored value and what each typed getter must answer for it. A null string stands for a value
// that has no text form.
struct ConversionCase {
    const char* name;
    QVariant value;
    QString string;
    qint64 integer;
    double real;
    bool boolean;
};

TEST(UserDefaults, TypedGettersConvertLikeThePlatform) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The getters parse a string separately, each as far as it can: -3.5e2x is -3 as an integer,
    // which stops at the point, but -350 as a real, which takes the exponent too. Reals lose their
    // fraction toward zero, so -2.75 gives -2, and 1e300 clamps to the largest qint64. The boolean
    // does not follow the integer: YES is true although its number is 0, and 007 is true because a
    // nonzero digit follows the zeros. Lists and data convert to nothing.
    const std::vector<ConversionCase> cases = {
        {"bool true", true, "1", 1, 1.0, true},
        {"bool false", false, "0", 0, 0.0, false},
        {"integer", 42, "42", 42, 42.0, true},
        {"zero", 0, "0", 0, 0.0, false},
        {"negative integer", -7, "-7", -7, -7.0, true},
        {"real", 2.75, "2.75", 2, 2.75, true},
        {"negative real truncates", -2.75, "-2.75", -2, -2.75, true},
        {"huge real clamps", 1e300, "1e+300", std::numeric_limits<qint64>::max(), 1e300, true},
        {"nan", nan, "nan", 0, nan, true},
        {"YES", QStringLiteral("YES"), "YES", 0, 0.0, true},
        {"yes", QStringLiteral("yes"), "yes", 0, 0.0, true},
        {"true", QStringLiteral("true"), "true", 0, 0.0, true},
        {"NO", QStringLiteral("NO"), "NO", 0, 0.0, false},
        {"false", QStringLiteral("false"), "false", 0, 0.0, false},
        {"string 1", QStringLiteral("1"), "1", 1, 1.0, true},
        {"string 0", QStringLiteral("0"), "0", 0, 0.0, false},
        {"zeros then digit", QStringLiteral("007"), "007", 7, 7.0, true},
        {"leading number", QStringLiteral(" 12abc"), " 12abc", 12, 12.0, true},
        {"signed exponent", QStringLiteral("-3.5e2x"), "-3.5e2x", -3, -350.0, true},
        {"plus sign", QStringLiteral("+5"), "+5", 5, 5.0, true},
        {"text", QStringLiteral("abc"), "abc", 0, 0.0, false},
        {"integer overflow clamps", QStringLiteral("99999999999999999999"), "99999999999999999999",
         std::numeric_limits<qint64>::max(), 1e20, true},
        {"array", QVariantList{1, 2}, QString(), 0, 0.0, false},
        {"data", QByteArray("\x01\x02", 2), QString(), 0, 0.0, false},
    };
    auto defaults = UserDefaults::makeInMemory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same key serves every row, so each value replaces the one before, whatever its type.
        defaults->setObject(c.value, QStringLiteral("k"));
        // A null and an empty QString compare equal, so the rows without text do not tell the two
        // apart. The check on the absent key below asks for null itself.
        EXPECT_EQ(defaults->stringForKey(QStringLiteral("k")), c.string);
        EXPECT_EQ(defaults->integerForKey(QStringLiteral("k")), c.integer);
        const double real = defaults->doubleForKey(QStringLiteral("k"));
        // NaN is not equal to itself, so it needs a check of its own.
        if (std::isnan(c.real))
            EXPECT_TRUE(std::isnan(real));
        else
            EXPECT_DOUBLE_EQ(real, c.real);
        EXPECT_EQ(defaults->boolForKey(QStringLiteral("k")), c.boolean);
    }
    // Absent keys.
    EXPECT_TRUE(defaults->stringForKey(QStringLiteral("absent")).isNull());
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("absent")), 0);
    EXPECT_FALSE(defaults->boolForKey(QStringLiteral("absent")));
}

TEST(UserDefaults, ContainerGettersOnlyAnswerTheirOwnType) {
    auto defaults = UserDefaults::makeInMemory();
    const QVariantList list{1, QStringLiteral("two")};
    const QVariantMap map{{QStringLiteral("x"), 1.5}};
    // The length is given because the data starts with a zero byte, which would otherwise end it
    // at once.
    const QByteArray data("\0\xff", 2);
    defaults->setObject(list, QStringLiteral("list"));
    defaults->setObject(map, QStringLiteral("map"));
    defaults->setObject(data, QStringLiteral("data"));
    defaults->setObject(QStringList{QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("strings"));

    // The list went in with an int 1 and is compared with a qint64 1, the type that integers are
    // stored as.
    EXPECT_TRUE(property_list::strictlyEqual(defaults->arrayForKey(QStringLiteral("list")),
                                            QVariantList{qint64(1), QStringLiteral("two")}));
    EXPECT_TRUE(property_list::strictlyEqual(defaults->dictionaryForKey(QStringLiteral("map")), map));
    EXPECT_EQ(defaults->dataForKey(QStringLiteral("data")), data);
    // A QStringList is stored as a general list, so arrayForKey can answer it.
    EXPECT_EQ(defaults->arrayForKey(QStringLiteral("strings")),
              (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    // A container of another type is not converted: the getter answers as if nothing were there.
    EXPECT_TRUE(defaults->arrayForKey(QStringLiteral("map")).isEmpty());
    EXPECT_TRUE(defaults->dictionaryForKey(QStringLiteral("list")).isEmpty());
    EXPECT_TRUE(defaults->dataForKey(QStringLiteral("list")).isNull());
}

TEST(UserDefaults, ValuesAreStoredWithTheirPropertyListTypes) {
    auto defaults = UserDefaults::makeInMemory();
    defaults->setObject(int(3), QStringLiteral("int"));
    defaults->setObject(float(0.5f), QStringLiteral("float"));
    defaults->setObject(uint(7), QStringLiteral("uint"));
    // Integers widen to 64 bits, signed or not, and float becomes double. Code that checks the
    // type of a stored value has to expect these types and not the ones it passed in.
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("int")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("float")).typeId(), QMetaType::Double);
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("uint")).typeId(), QMetaType::LongLong);

    // The capture has to exist before the rejected call, or its message would be missed.
    devlog::ScopedCapture capture;
    defaults->setObject(QPointF(1, 2), QStringLiteral("point"));
    EXPECT_FALSE(defaults->isSet(QStringLiteral("point")));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("User default not set: the value for point is no property-list value")));
    // One unsuitable element spoils the whole list; it is not stored with that element left out.
    defaults->setObject(QVariantList{1, QPointF(1, 2)}, QStringLiteral("point"));
    EXPECT_FALSE(defaults->isSet(QStringLiteral("point")));
}

TEST(UserDefaults, ObserversHearEffectiveChangesOnTheChangingThread) {
    auto defaults = UserDefaults::makeInMemory();
    defaults->registerDefaults({{QStringLiteral("STFType"), 0}});
    QStringList heard;
    std::vector<std::thread::id> threads;
    // The observer runs on whichever thread makes the change, and one change below comes from a
    // second thread, so the lists it fills are locked.
    std::mutex mutex;
    QVariant seenValue;
    const int id = defaults->addObserver([&](const QString& key) {
        std::lock_guard lock(mutex);
        heard.append(key);
        threads.push_back(std::this_thread::get_id());
        seenValue = defaults->objectForKey(key); // the change is visible, and reading does not deadlock
    });

    defaults->registerDefaults({{QStringLiteral("other"), 1}}); // not a change
    defaults->setInteger(0, QStringLiteral("STFType"));         // same as the default: not a change
    defaults->setInteger(2, QStringLiteral("STFType"));
    EXPECT_EQ(seenValue, QVariant(qint64(2)));
    defaults->setInteger(2, QStringLiteral("STFType"));  // unchanged
    defaults->setDouble(2.0, QStringLiteral("STFType")); // same number, other type: a change
    // Removing the set 2.0 brings back the registered 0, so this is an effective change. The join
    // makes sure the observer has finished before the main thread goes on.
    std::thread([&] { defaults->removeObjectForKey(QStringLiteral("STFType")); }).join();
    defaults->removeObjectForKey(QStringLiteral("STFType")); // nothing set any more
    defaults->setString(QStringLiteral("x"), QStringLiteral("name"));

    // The three STFType entries are the integer 2, the real 2.0 and the removal on the other
    // thread. Registering other, setting the default's own value, repeating 2 and removing twice
    // add nothing.
    EXPECT_EQ(heard, (QStringList{QStringLiteral("STFType"), QStringLiteral("STFType"),
                                  QStringLiteral("STFType"), QStringLiteral("name")}));
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    // Index 2 is the removal, the one change made on the second thread.
    EXPECT_NE(threads[2], std::this_thread::get_id());

    defaults->removeObserver(id);
    defaults->setString(QStringLiteral("y"), QStringLiteral("name"));
    // The count stays at 4 although name went from x to y, because the observer was removed first.
    EXPECT_EQ(heard.size(), 4);
}

TEST(UserDefaults, ConcurrentWritersAndReadersStayConsistent) {
    auto defaults = UserDefaults::makeInMemory();
    std::atomic<int> notifications = 0;
    // Atomic, since the eight writers call the observer at the same time.
    defaults->addObserver([&](const QString&) { ++notifications; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop moves on while the thread still runs. Each
        // thread writes its own key and reads its neighbour's, so reads and writes overlap, yet
        // every key has a single writer and must end at 500.
        threads.emplace_back([&, t] {
            const QString key = QStringLiteral("key%1").arg(t);
            for (int i = 1; i <= 500; ++i) {
                defaults->setInteger(i, key);
                (void)defaults->integerForKey(QStringLiteral("key%1").arg((t + 1) % 8));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(defaults->integerForKey(QStringLiteral("key%1").arg(t)), 500);
    // Each write changes the value, from unset to 1 and on to 500, so 8 * 500 = 4000 calls are
    // due. A lost, merged or doubled notification would show in the total.
    EXPECT_EQ(notifications.load(), 8 * 500);
}

// Every type, nested, with the texts that a line-based file could mangle.
QVariantMap richTree() {
    // The data holds a zero byte, line ends, a backslash and the signs @ and =, and the date has a
    // part of 250 ms that must not be rounded away. The last entry is a string that reads like a
    // typed value, and must come back as a string and not as the number 5.
    QVariantMap inner{{QStringLiteral("date"), QDateTime::fromMSecsSinceEpoch(1714599000250, Qt::UTC)},
                      {QStringLiteral("data"), QByteArray("\0\n\r\\@=", 6)},
                      {QStringLiteral("empty list"), QVariantList()},
                      {QStringLiteral("empty map"), QVariantMap()},
                      {QStringLiteral("@at key"), QStringLiteral("@Integer(5)")}};
    // -9007199254740993 is one step beyond 2^53 in size, so passing through a double would change
    // its last digit. The unsigned maximum does not fit a qint64, and 5e-324 is the smallest
    // positive double.
    return QVariantMap{
        {QStringLiteral("bool"), true},
        {QStringLiteral("integer"), qint64(-9007199254740993)},
        {QStringLiteral("unsigned"), std::numeric_limits<quint64>::max()},
        {QStringLiteral("real"), 0.1},
        {QStringLiteral("tiny"), 5e-324},
        {QStringLiteral("text"), QStringLiteral("line one\nline two\t\\ \"quoted\" ; # [x] = é 😀")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("list"), QVariantList{1, 2.5, QStringLiteral("@"), false, QVariantList{inner}}},
        {QStringLiteral("inner"), inner},
    };
}

TEST(UserDefaults, FileRoundTripKeepsEveryTypeAndNesting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folder in this path does not exist in the fresh temporary folder, so the store has to
    // create it before it can write.
    const QString path = dir.filePath(QStringLiteral("quillfern/Nightloom.conf"));
    const QVariantMap tree = richTree();
    // Each of these keys holds something that a line-based format could take for syntax or lose:
    // separators, outer spaces, a section head, a backslash, a line break. Every key is stored
    // with itself as the value, so the same text is tried on both sides of the equals sign.
    const QStringList awkwardKeys = {QStringLiteral("a/b"),      QStringLiteral("x=y"),
                                     QStringLiteral(" spaced "), QStringLiteral("[section]"),
                                     QStringLiteral("100%"),     QStringLiteral("back\\slash"),
                                     QStringLiteral("ключ"),     QStringLiteral("line\nbreak")};
    {
        // This store ends with the block, so what is read further down comes from the file and not
        // from its memory.
        auto defaults = UserDefaults::makeWithFile(path);
        EXPECT_EQ(defaults->filePath(), path);
        defaults->registerDefaults({{QStringLiteral("registeredOnly"), 17}});
        for (auto it = tree.begin(); it != tree.end(); ++it)
            defaults->setObject(it.value(), it.key());
        for (const QString& key : awkwardKeys)
            defaults->setString(key, key);
        defaults->setObject(-0.0, QStringLiteral("negative zero"));
        defaults->setObject(-std::numeric_limits<double>::infinity(), QStringLiteral("minus infinity"));
        ASSERT_TRUE(defaults->synchronize());
    }
    const QByteArray text = fileText(path);
    EXPECT_FALSE(text.contains("registeredOnly")) << "registered defaults are never written";
    EXPECT_TRUE(text.contains("bool=@Bool(true)\n"));
    EXPECT_TRUE(text.contains("integer=@Integer(-9007199254740993)\n"));

    auto reopened = UserDefaults::makeWithFile(path);
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        // The tree still holds plain ints, while the store answers normalized types, so the
        // expected value is normalized as well. Dereferencing the result relies on every entry of
        // the tree being a valid property-list value.
        const QVariant expected = *property_list::normalized(it.value());
        EXPECT_TRUE(property_list::strictlyEqual(reopened->objectForKey(it.key()), expected))
            << it.key().toStdString() << ": " << reopened->objectForKey(it.key()).typeName();
    }
    for (const QString& key : awkwardKeys)
        EXPECT_EQ(reopened->stringForKey(key), key) << key.toStdString();
    // -0.0 equals 0.0 in a comparison, so only the sign bit shows that it survived.
    EXPECT_TRUE(std::signbit(reopened->doubleForKey(QStringLiteral("negative zero"))));
    EXPECT_EQ(reopened->doubleForKey(QStringLiteral("minus infinity")),
              -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(reopened->objectForKey(QStringLiteral("registeredOnly")).isValid());
    // The 2 are the negative zero and the minus infinity. With 9 tree entries and 8 awkward keys
    // that makes 19, so no key was split, merged or added on the way through the file.
    EXPECT_EQ(reopened->dictionaryRepresentation().size(), tree.size() + awkwardKeys.size() + 2);
}

TEST(UserDefaults, ChangesReachTheFileWithoutAnExplicitSynchronize) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Nightloom.conf"));
    auto defaults = UserDefaults::makeWithFile(path);
    defaults->setBool(false, QStringLiteral("showWelcomeAtLaunch"));
    // Only setBool was called, so the store must write by itself. The wait ends as soon as the
    // text appears; 20 seconds is the limit for a slow machine.
    EXPECT_TRUE(
        nl::test::spinUntil([&] { return fileText(path).contains("showWelcomeAtLaunch=@Bool(false)"); },
                            std::chrono::seconds(20)));
}

TEST(UserDefaults, SynchronizePicksUpAnotherProcesssChanges) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Nightloom.conf"));
    auto defaults = UserDefaults::makeWithFile(path);
    defaults->setInteger(5, QStringLiteral("mine"));
    defaults->setInteger(7, QStringLiteral("theirs"));
    // Memory and file agree from here on, so the second synchronize has only the other side's
    // changes to take in. The observer is added after this so that it does not hear the two sets
    // above.
    ASSERT_TRUE(defaults->synchronize());
    QStringList heard;
    defaults->addObserver([&](const QString& key) { heard.append(key); });

    // Another process rewrites the file: adds a key and changes one.
    QByteArray text = fileText(path);
    text.replace("theirs=@Integer(7)", "theirs=@Integer(8)");
    // The added line relies on the store ending its last line with a line break; without one it
    // would run into the entry before it.
    writeText(path, text + "shared=@Integer(1)\n");
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("shared")), 1);
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("theirs")), 8);
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("mine")), 5);
    // Sorted because the order in which reread keys are announced is not part of what is tested.
    // mine kept its value and must not be heard.
    heard.sort();
    EXPECT_EQ(heard, (QStringList{QStringLiteral("shared"), QStringLiteral("theirs")}));
}

TEST(UserDefaults, HandEditedAndDamagedLinesReadSafely) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Nightloom.conf"));
    // Comments, the section head, the line without an equals sign and the line without a key yield
    // no entry. The other five lines do, including the two whose typed form cannot be read, which
    // is where the size of 5 below comes from.
    writeText(path, "; comment\n"
                    "# another\n"
                    "[General]\n"
                    "no equals sign here\n"
                    "=no key\n"
                    "count=5\r\n"
                    "name=plain text\n"
                    "broken=@Integer(abc)\n"
                    "unknown=@Thing(1)\n"
                    "json=@Json([1,\"two\",true,{\"a\":2.5}])\n");
    // Started before the store is made, because the malformed value is reported while the file is
    // read.
    devlog::ScopedCapture capture;
    auto defaults = UserDefaults::makeWithFile(path);
    // A value without a type mark is a string, and the carriage return before the line break is
    // not part of it. The integer getter then converts the text 5 to a number.
    EXPECT_EQ(defaults->objectForKey(QStringLiteral("count")), QVariant(QStringLiteral("5")));
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("count")), 5);
    EXPECT_EQ(defaults->stringForKey(QStringLiteral("name")), QStringLiteral("plain text"));
    EXPECT_EQ(defaults->stringForKey(QStringLiteral("broken")), QStringLiteral("@Integer(abc)"));
    EXPECT_EQ(defaults->stringForKey(QStringLiteral("unknown")), QStringLiteral("@Thing(1)"));
    EXPECT_TRUE(property_list::strictlyEqual(
        defaults->arrayForKey(QStringLiteral("json")),
        QVariantList{qint64(1), QStringLiteral("two"), true, QVariantMap{{QStringLiteral("a"), 2.5}}}));
    EXPECT_EQ(defaults->dictionaryRepresentation().size(), 5);
    EXPECT_TRUE(
        capture.contains(QStringLiteral("User defaults file holds a malformed value for the key broken")));

    // Writing keeps what could be read, the damaged values as their text.
    defaults->setInteger(1, QStringLiteral("new"));
    ASSERT_TRUE(defaults->synchronize());
    // The damaged text must be written so that it reads back as the same string, although it looks
    // like a typed value.
    auto reopened = UserDefaults::makeWithFile(path);
    EXPECT_EQ(reopened->stringForKey(QStringLiteral("broken")), QStringLiteral("@Integer(abc)"));
    EXPECT_EQ(reopened->integerForKey(QStringLiteral("count")), 5);
    EXPECT_EQ(reopened->integerForKey(QStringLiteral("new")), 1);
}

TEST(UserDefaults, UnwritableFileIsReportedNotFatal) {
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("not-a-folder"));
    // A plain file stands where the folder should be, so creating the path fails whatever rights
    // the user has. Removing write permission would not stop a test that runs as root.
    writeText(blocker, "x");
    devlog::ScopedCapture capture;
    auto defaults = UserDefaults::makeWithFile(blocker + QStringLiteral("/Nightloom.conf"));
    defaults->setInteger(3, QStringLiteral("cores"));
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("cores")), 3) << "the value stays in memory";
    EXPECT_FALSE(capture.messages().isEmpty());
}

TEST(UserDefaults, ScopedStandardInstallsAndRestores) {
    // Never opens the user's real settings file: a store in memory is the base.
    auto base = UserDefaults::makeInMemory();
    UserDefaults::setStandard(base);
    EXPECT_EQ(UserDefaults::standard(), base);
    {
        // Installs a fresh store in memory as the standard one and puts the former store back when
        // it goes out of scope. Scopes can therefore nest, as long as they end in reverse order.
        ScopedStandardUserDefaults scoped;
        auto outer = UserDefaults::standard();
        EXPECT_EQ(outer, scoped.defaults());
        EXPECT_NE(outer, base);
        EXPECT_TRUE(outer->filePath().isEmpty());
        outer->setInteger(4, QStringLiteral("cores"));
        {
            ScopedStandardUserDefaults nested;
            EXPECT_NE(UserDefaults::standard(), outer);
            // The nested store starts empty: the 4 set in the outer one does not show through, and
            // it is there again once the inner scope ends.
            EXPECT_FALSE(UserDefaults::standard()->isSet(QStringLiteral("cores")));
        }
        EXPECT_EQ(UserDefaults::standard(), outer);
        EXPECT_EQ(UserDefaults::standard()->integerForKey(QStringLiteral("cores")), 4);
    }
    EXPECT_EQ(UserDefaults::standard(), base);
    // What was set within the scope must not have leaked into the store underneath.
    EXPECT_FALSE(base->isSet(QStringLiteral("cores")));
    UserDefaults::setStandard(nullptr);
}

TEST(UserDefaults, StandardFileLivesInTheConfigurationFolder) {
    // Only the end of the path is checked, because the configuration folder before it depends on
    // the user and the environment.
    EXPECT_TRUE(UserDefaults::standardFilePath().endsWith(QStringLiteral("/quillfern/Nightloom.conf")));
}

} // namespace
} // namespace nl
