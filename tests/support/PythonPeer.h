#pragma once

// Runs independent reference programs written in Python (numpy, astropy, scipy and the like) from
// tests. Debian's own interpreter comes first: a python3 elsewhere on the PATH (pyenv, a virtual
// environment) does not see the modules Debian installs. Tests skip cleanly when no interpreter
// has the modules they need.

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nl::test {

// The first interpreter (Debian's /usr/bin/python3, then python3 on the PATH) that imports every
// module named, or nothing. Answers are cached per module list for the life of the process.
std::optional<QString> pythonWithModules(const QStringList& modules);

struct PythonRun {
    bool started = false;   // the interpreter ran and ended normally within the time-out
    int exitCode = -1;
    QByteArray output;      // standard output
    QByteArray errorOutput; // standard error
};

// Runs `python -c code args…` (or a script file when `code` names an existing .py file), writing
// `input` to its standard input. Waits at most `timeoutMs`.
PythonRun runPython(const QString& python, const QString& code, const QStringList& args = {},
                    const QByteArray& input = {}, int timeoutMs = 300000);

} // namespace nl::test
