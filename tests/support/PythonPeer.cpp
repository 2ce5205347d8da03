#include "PythonPeer.h"

#include <map>
#include <mutex>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace nl::test {

std::optional<QString> pythonWithModules(const QStringList& modules) {
    static std::mutex lock;
    static std::map<QString, std::optional<QString>> answers;
    const QString key = modules.join(QLatin1Char(','));
    std::lock_guard guard(lock);
    if (auto found = answers.find(key); found != answers.end())
        return found->second;

    QString imports = QStringLiteral("import sys\n");
    for (const QString& module : modules)
        imports += QStringLiteral("import %1\n").arg(module);
    std::optional<QString> answer;
    for (const QString& candidate :
         {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable(QStringLiteral("python3"))}) {
        if (candidate.isEmpty() || !QFileInfo(candidate).isExecutable())
            continue;
        QProcess process;
        process.start(candidate, {QStringLiteral("-c"), imports});
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
            process.exitCode() == 0) {
            answer = candidate;
            break;
        }
    }
    answers.emplace(key, answer);
    return answer;
}

PythonRun runPython(const QString& python, const QString& code, const QStringList& args,
                    const QByteArray& input, int timeoutMs) {
    QStringList arguments;
    if (code.endsWith(QLatin1String(".py")) && QFileInfo(code).isFile())
        arguments << code;
    else
        arguments << QStringLiteral("-c") << code;
    arguments << args;

    QProcess process;
    process.start(python, arguments);
    PythonRun run;
    if (!process.waitForStarted(30000))
        return run;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.started = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errorOutput = process.readAllStandardError();
    return run;
}

} // namespace nl::test
