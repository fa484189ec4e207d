// Runs a script against the loaded plug-in: the calls of each op run on the
// calling thread (those of a parallel op on one extra thread per list, like
// a host with several calling threads), while creating and destroying the
// plug-in object and draining deferred jobs happen on the application thread.
#pragma once

#include "host_state.h"
#include "line_sink.h"
#include "script_ops.h"

#include "neb/nebinterface.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QJsonObject>
#include <QPluginLoader>
#include <QPointer>
#include <QString>

namespace runner {

class PluginHost {
public:
    // `application` is null when the runner runs without one.
    PluginHost(QPluginLoader *loader, const QString &path, QCoreApplication *application);

    // The plug-in object, created through the loader when there is none
    // (first use, or after destroy()). Null with an error text on failure.
    NEBInterface *plugin(QString *error);
    // Destroys the plug-in object, if any.
    void destroy();
    // Returns once every job queued on the application object before the
    // call has run.
    void drain();

private:
    // Runs `work` on the application thread and waits for it.
    template <typename Work> void onApplicationThread(Work work);

    QPluginLoader *m_loader;
    QString m_path;
    QCoreApplication *m_application;
    QPointer<QObject> m_instance;
};

class ScriptRunner {
public:
    ScriptRunner(HostState *state, PluginHost *host, LineSink *output);

    // Runs every line of the script; returns the process exit code. Bad input
    // stops the script with one error line on standard error.
    int run(QIODevice *script, const QString &scriptName);

private:
    // Runs one op and fills in its output line; false with an error text when
    // the op cannot run (bad input). Callable from several threads at once:
    // everything it reaches is thread safe, and it saves nothing itself.
    bool execute(const ScriptOp &op, QJsonObject *result, QString *error);
    bool runWriteOrRead(const ScriptOp &op, QJsonObject *result, QString *error);
    // Runs each list of a parallel op on its own thread and waits for all.
    bool runParallel(const ScriptOp &op, QJsonObject *result, QString *error);

    HostState *m_state;
    PluginHost *m_host;
    LineSink *m_output;
};

// Prints "neb-host: " + text as one line on standard error.
void reportError(const QString &text);

} // namespace runner
