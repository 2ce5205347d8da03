// The Open With menu and the starting of applications, from a private set of desktop entries.

#include "widgets/OpenWith.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::openwith;

// Points the XDG folders at a temporary tree for one test and puts them back afterwards.
class XdgSandbox {
public:
    // The old values are saved before anything is changed. The code under test reads these
    // variables from the process environment, so the sandbox must exist before the first lookup in
    // a test.
    XdgSandbox() {
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                                 "XDG_CURRENT_DESKTOP"}) {
            // qgetenv returns an empty array for both an unset and an empty variable, so the flag
            // records which it was.
            saved_.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
        }
        QDir(root_.path()).mkpath("data/applications");
        QDir(root_.path()).mkpath("config");
        // The system's MIME database stays visible; its applications do not.
        QDir(root_.path()).mkpath("system");
        QFile::link(QStringLiteral("/usr/share/mime"), root_.filePath("system/mime"));
        qputenv("XDG_DATA_HOME", (root_.path() + "/data").toLocal8Bit());
        qputenv("XDG_DATA_DIRS", (root_.path() + "/system").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (root_.path() + "/config").toLocal8Bit());
        // This folder is never created, so no system-wide mimeapps.list can add defaults.
        qputenv("XDG_CONFIG_DIRS", (root_.path() + "/none").toLocal8Bit());
        // A desktop name would let desktop-specific lists such as gnome-mimeapps.list take part in
        // choosing the default.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }
    // The destructor also runs when a failed ASSERT leaves the test early. Its body runs before
    // the members are destroyed, so the environment is back in place before the temporary tree is
    // removed.
    ~XdgSandbox() {
        for (const auto& [name, value, set] : saved_) {
            if (set) {
                qputenv(name, value);
            } else {
                qunsetenv(name);
            }
        }
    }
    QString path(const QString& relative) const { return root_.filePath(relative); }
    void write(const QString& relative, const QByteArray& text) const {
        // The parent folder is made first, which lets an id such as "Xcode/tool.desktop" create
        // its own sub-folder.
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        // A failed ASSERT leaves only this function; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // Writes a minimal desktop entry. The German name is there to be ignored: a reader that let
    // the last Name line win would return "Anders". The three values go into one arg call, which
    // replaces all markers in a single pass, so a percent sign inside exec is not taken for
    // another marker.
    void application(const QString& id, const QString& name, const QString& exec, const QString& types) const {
        write("data/applications/" + id,
              QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nName[de]=Anders\nExec=%2\nMimeType=%3\n")
                  .arg(name, exec, types)
                  .toUtf8());
    }

private:
    QTemporaryDir root_;
    // Holds the name, old value and whether it was set, for each variable. The names are string
    // literals, so keeping bare pointers to them is sound.
    std::vector<std::tuple<const char*, QByteArray, bool>> saved_;
};

TEST(OpenWith, MenuListsTheDefaultFirstThenTheOthersByName) {
    XdgSandbox xdg;
    xdg.application("viewer.desktop", "Viewer", "viewer %F", "image/png;");
    xdg.application("zeta-paint.desktop", "zeta Paint", "paint %f", "image/png;image/jpeg;");
    xdg.application("alpha-edit.desktop", "Alpha Edit", "edit %U", "image/png;");
    xdg.application("Xcode/tool.desktop", "Tool", "tool %f", "image/png;"); // id "Xcode-tool.desktop"
    xdg.application("text.desktop", "Text", "text %f", "text/plain;");
    // The first default for PNG names an entry that does not exist, so the choice must move on to
    // viewer.desktop.
    xdg.write("config/mimeapps.list", "[Default Applications]\nimage/png=missing.desktop;viewer.desktop;\n"
                                      "text/plain=text.desktop\n");
    QTemporaryDir files;
    // None of these files is created, so their types have to come from the file names.
    const QUrl png = QUrl::fromLocalFile(files.filePath("a.png"));
    const QUrl other = QUrl::fromLocalFile(files.filePath("b.png"));
    const QUrl txt = QUrl::fromLocalFile(files.filePath("c.txt"));

    QMenu menu;
    ASSERT_TRUE(prepareOpenWithMenu(menu, {png, other}, [](const auto&, const auto&) {}));
    QStringList titles;
    for (QAction* action : menu.actions()) {
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    // Sorted ignoring case; an entry in a sub-folder counts like any other.
    EXPECT_EQ(titles.first(), QStringLiteral("Viewer (default)"));
    EXPECT_EQ(titles[1], QStringLiteral("-"));
    // Viewer is not repeated among the others, and Text is absent because it does not handle PNG.
    EXPECT_EQ(titles.mid(2), QStringList({"Alpha Edit", "Tool", "zeta Paint"}));

    // Files with different defaults: no default item, just the candidates.
    ASSERT_TRUE(prepareOpenWithMenu(menu, {png, txt}, [](const auto&, const auto&) {}));
    EXPECT_FALSE(menu.actions().first()->text().endsWith("(default)"));

    // A file without a default application: an empty menu and false.
    const QUrl unknown = QUrl::fromLocalFile(files.filePath("d.fits"));
    // One file without a default is enough to refuse the whole selection, although the PNG beside
    // it has one.
    EXPECT_FALSE(prepareOpenWithMenu(menu, {png, unknown}, [](const auto&, const auto&) {}));
    EXPECT_TRUE(menu.actions().isEmpty());
    EXPECT_FALSE(prepareOpenWithMenu(menu, {}, [](const auto&, const auto&) {}));
}

// The outer list in want holds one entry per command to start, the inner list the arguments of
// that command.
struct ExecCase {
    const char* exec;
    int files;
    std::vector<std::vector<std::string>> want; // "<f0>", "<f1>", "<u0>" stand for the files
};

TEST(OpenWith, ExecLinesExpandFieldCodesIntoSeparateArguments) {
    QTemporaryDir dir;
    const QList<QUrl> files{QUrl::fromLocalFile(dir.filePath("one file.fits")),
                            QUrl::fromLocalFile(dir.filePath("two;$(rm -rf ~)'\".fits"))};
    // Turns a placeholder into the real path or encoded URL, since the temporary folder is known
    // only at run time. Other words stand for themselves.
    auto resolve = [&](const std::string& s) -> QString {
        if (s == "<f0>") return files[0].toLocalFile();
        if (s == "<f1>") return files[1].toLocalFile();
        if (s == "<u0>") return QString::fromUtf8(files[0].toEncoded());
        return QString::fromStdString(s);
    };
    // %F puts all files into one command, while %f starts one command per file. %i becomes two
    // arguments, --icon and the icon name, %c the application's name, %% a single percent sign,
    // and %d disappears. Without a field code the files are not passed on, and %f with no files
    // still gives one command.
    const ExecCase cases[] = {
        {"viewer %F", 2, {{"viewer", "<f0>", "<f1>"}}},
        {"viewer --single %f", 2, {{"viewer", "--single", "<f0>"}, {"viewer", "--single", "<f1>"}}},
        {"viewer %u", 1, {{"viewer", "<u0>"}}},
        {"\"/opt/My App/run\" --title \"a \\\"quoted\\\" name\" %F", 1, {{"/opt/My App/run", "--title", "a \"quoted\" name", "<f0>"}}},
        {"viewer %i %c %% %d %F", 1, {{"viewer", "--icon", "img", "Name", "%", "<f0>"}}},
        {"viewer", 2, {{"viewer"}}},
        {"viewer %f", 0, {{"viewer"}}},
    };
    for (const ExecCase& c : cases) {
        DesktopApplication application{"x.desktop", "/apps/x.desktop", "Name", c.exec, "img", {}};
        auto lines = commandLines(application, files.mid(0, c.files));
        // The message is built only when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(lines) << c.exec << ": " << lines.error().debugDescription().toStdString();
        // This has to be an ASSERT, because the loop below indexes lines by the expected count.
        ASSERT_EQ(lines->size(), static_cast<qsizetype>(c.want.size())) << c.exec;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            QStringList want;
            for (const auto& s : c.want[i]) {
                want << resolve(s);
            }
            EXPECT_EQ((*lines)[static_cast<qsizetype>(i)], want) << c.exec;
        }
    }
    // A quote that is never closed makes the whole line an error; no partial command is returned.
    DesktopApplication broken{"x.desktop", "/apps/x.desktop", "Name", "viewer \"unterminated %F", {}, {}};
    EXPECT_FALSE(commandLines(broken, files));
}

// The application really starts, and a file name full of shell syntax arrives as one argument.
TEST(OpenWith, StartsTheApplicationWithTheFileAsOneArgument) {
    XdgSandbox xdg;
    const QString record = xdg.path("argv.txt");
    const QString fake = xdg.path("fake-app.sh");
    // The script writes each argument on its own line into a temporary file and then renames it.
    // The record therefore appears only when complete, and the wait below cannot read half of it.
    xdg.write("fake-app.sh", QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1.tmp\"\n"
                                            "mv \"%1.tmp\" \"%1\"\n")
                                 .arg(record)
                                 .toUtf8());
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QTemporaryDir files;
    // If a shell ever read this name, the semicolon would end the command and the substitution
    // would create a file called pwned.
    const QString hostile = files.filePath("M31; $(touch pwned) 'quoted\" name.png");
    QFile(hostile).open(QIODevice::WriteOnly);
    xdg.application("fake.desktop", "Fake", "\"" + fake + "\" --open %F", "image/png;");

    const auto application = readDesktopEntry(xdg.path("data/applications/fake.desktop"), "fake.desktop");
    ASSERT_TRUE(application);
    EXPECT_EQ(application->name, QStringLiteral("Fake")); // the localized variant is not taken
    ASSERT_TRUE(openFiles(*application, {QUrl::fromLocalFile(hostile)}));

    QElapsedTimer clock;
    clock.start();
    // The application runs as a separate process, so its record is polled every 20 ms for at most
    // 10 seconds.
    while (!QFile::exists(record) && clock.elapsed() < 10000) {
        QThread::msleep(20);
    }
    QFile out(record);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << "the application did not run";
    // Skipping empty parts drops the piece after the final newline.
    const QStringList argv = QString::fromUtf8(out.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(argv, QStringList({"--open", hostile}));
    // The file could land beside the image or in the working directory, so both places are
    // checked.
    EXPECT_FALSE(QFile::exists(files.filePath("pwned")));
    EXPECT_FALSE(QFile::exists(QDir::current().filePath("pwned")));
}

} // namespace
} // namespace nl
