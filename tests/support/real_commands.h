// Real commands inside a unit test: a scripted backend rule that runs the
// command line for real through the host's shell, stand-in programs in a
// private directory put first on PATH, and background processes with a chosen
// command line. Only for tests under edge/isolate (private /tmp, own PID
// namespace), so nothing reaches the machine.
#pragma once

#include "neb/hostbackend.h"
#include "scripted_backend.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <vector>

namespace testsupport {

// Commands matching `pattern` (whole line) run for real; their standard output
// is the answer. Rules added later still take precedence. The time they take
// is added to `shellNs` when given.
inline void runForReal(ScriptedBackend &host, const QString &pattern = QStringLiteral(".*"),
                       std::atomic<qint64> *shellNs = nullptr)
{
    host.onCommandCall(pattern, [shellNs](const QString &command) {
        QElapsedTimer timer;
        timer.start();
        const QString output = QString::fromLocal8Bit(neb::runShell(command).output);
        if (shellNs)
            shellNs->fetch_add(timer.nsecsElapsed(), std::memory_order_relaxed);
        return output;
    });
}

// A private directory of stand-in programs, first on PATH while it lives.
class StandInPath {
public:
    StandInPath()
        : m_oldPath(qgetenv("PATH"))
    {
        qputenv("PATH", m_dir.path().toLocal8Bit() + ':' + m_oldPath);
    }
    ~StandInPath() { qputenv("PATH", m_oldPath); }
    StandInPath(const StandInPath &) = delete;
    StandInPath &operator=(const StandInPath &) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

    // Writes an executable script named `name`; returns its path.
    QString addScript(const QString &name, const QByteArray &body) const
    {
        const QString target = file(name);
        QFile script(target);
        if (script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            script.write(body);
            script.close();
        }
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                              | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                              | QFileDevice::ExeGroup | QFileDevice::ReadOther
                              | QFileDevice::ExeOther);
        return target;
    }

    // A program that sleeps until killed, with no child process of its own,
    // so its command line is the one it was started with.
    QString addSleeper(const QString &name) const
    {
        return addScript(name, "#!/usr/bin/python3\nimport time\ntime.sleep(600)\n");
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

// Background processes killed and reaped when the set goes away.
class ProcessSet {
public:
    ~ProcessSet() { stopAll(); }

    // Starts `program` with `arguments`; false when it did not start.
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return false;
        m_processes.push_back(std::move(process));
        return true;
    }

    qint64 lastPid() const { return m_processes.empty() ? -1 : m_processes.back()->processId(); }

    void stopAll()
    {
        for (auto &process : m_processes) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_processes.clear();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

} // namespace testsupport
