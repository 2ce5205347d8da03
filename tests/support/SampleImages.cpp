#include "support/SampleImages.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace nl::test {

namespace {

bool run(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The file at `relative` inside the unpacked package, fetched when missing.
QString packageFile(const QString& package, const QString& relative) {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = QDir::homePath() + QStringLiteral("/.cache");
    const QString folder = cache + QStringLiteral("/nightloom-testdata/") + package;
    const QString file = folder + QStringLiteral("/x/") + relative;
    if (QFileInfo::exists(file))
        return file;
    if (!QDir().mkpath(folder) || QStandardPaths::findExecutable(QStringLiteral("apt-get")).isEmpty())
        return {};
    QTemporaryDir work(folder + QStringLiteral("/fetch-XXXXXX"));
    if (!work.isValid() ||
        !run(QStringLiteral("apt-get"), {QStringLiteral("download"), package}, work.path()))
        return {};
    QDirIterator debs(work.path(), {package + QStringLiteral("_*.deb")}, QDir::Files);
    if (!debs.hasNext() || !run(QStringLiteral("dpkg-deb"),
                                {QStringLiteral("-x"), debs.next(), QStringLiteral("x")}, work.path()))
        return {};
    // Another program may have put the tree in place meanwhile; its copy serves as well.
    QDir().rename(work.path() + QStringLiteral("/x"), folder + QStringLiteral("/x"));
    return QFileInfo::exists(file) ? file : QString();
}

} // namespace

QString ngc1316SampleImage() {
    return packageFile(QStringLiteral("ftools-fv"),
                       QStringLiteral("usr/share/doc/ftools-fv/examples/sample_data/ngc1316o.fit"));
}

} // namespace nl::test
