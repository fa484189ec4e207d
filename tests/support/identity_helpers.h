// Helpers for the identity, certificate, shim and daemon tests: file set-up on
// the private paths of edge/isolate, real command runs, stand-in daemons and
// their processes.
#pragma once

#include "expected_commands.h"
#include "neb/hostbackend.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {
namespace identity {

// The shared names these tests use, for `using namespace testsupport::identity`.
using testsupport::kBridgeConfigPath;
using testsupport::kCertPathQuery;
using testsupport::kDisconnectCommand;
using testsupport::kKeyPathQuery;
using testsupport::kProfile;
using testsupport::kWritableItemsPath;
using testsupport::readFile;
using testsupport::writeFile;

inline const QString kUuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
inline const QString kCertPath = QStringLiteral(
    "/opt/NEB/web/files/fleet_device_certs/"
    "neb-connect-cumulocity-certificate-11111111-2222-3333-4444-555555555555-vozarozavo_connector.pem");
inline const QString kKeyPath = QStringLiteral(
    "/etc/tedge/device-certs/"
    "neb-connect-cumulocity-key-11111111-2222-3333-4444-555555555555-vozarozavo_connector.pem");
inline const QString kModePath =
    QStringLiteral("/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-onboarding-mode");
inline const QString kIdentityPath =
    QStringLiteral("/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-identity.json");
inline const QString kExportDir = QStringLiteral("/opt/NEB/plugins/cumulocity/files");
inline const QString kExportName =
    QStringLiteral("neb-connect-certificate-11111111-2222-3333-4444-555555555555.pem");
inline const QString kExportPath = kExportDir + QLatin1Char('/') + kExportName;

// True only inside edge/isolate: this process is PID 1 of its own namespace
// and the fixed system paths are private tmpfs mounts.
inline bool isolated()
{
    if (getpid() != 1)
        return false;
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(mounts.readAll());
    for (const char *path : {"/etc/tedge", "/opt/NEB", "/usr/local/bin", "/tmp", "/var/tmp"}) {
        if (!text.contains(QStringLiteral("tmpfs %1 tmpfs").arg(QLatin1String(path))))
            return false;
    }
    return true;
}

// Empties the private system paths between tests (only ever under isolate).
inline void wipePrivatePaths()
{
    for (const QString &root :
         {QStringLiteral("/etc/tedge"), QStringLiteral("/opt/NEB"),
          QStringLiteral("/usr/local/bin"), QStringLiteral("/etc/mosquitto")}) {
        QDir dir(root);
        const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden
                                                        | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries)
            removePath(entry.absoluteFilePath());
    }
    QFile::remove(kWritableItemsPath);
}

inline bool writeExecutable(const QString &path, const QByteArray &content)
{
    if (!writeFile(path, content))
        return false;
    return QFile::setPermissions(path,
                                 QFile::permissions(path) | QFileDevice::ExeOwner
                                     | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

inline bool exists(const QString &path)
{
    return QFileInfo::exists(path);
}

// Puts a non-empty directory at the path, which no file removal can delete.
inline void blockWithDirectory(const QString &path)
{
    QDir().mkpath(path);
    writeFile(path + QStringLiteral("/keep"), "x");
}

// Runs a line with /bin/sh for real; output and exit code.
inline neb::ShellResult shell(const QString &command)
{
    return neb::runShell(command);
}

inline QString shellOutput(const QString &command)
{
    return QString::fromLocal8Bit(neb::runShell(command).output);
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

inline QString procText(qint64 pid, const char *entry)
{
    return QString::fromLocal8Bit(
        readFile(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry))));
}

inline QString commandLine(qint64 pid)
{
    QByteArray raw = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    raw.replace('\0', ' ');
    return QString::fromLocal8Bit(raw).trimmed();
}

inline QChar processState(qint64 pid)
{
    const QString stat = procText(pid, "stat");
    const int close = stat.lastIndexOf(QLatin1Char(')'));
    if (close < 0 || close + 2 >= stat.size())
        return QChar();
    return stat.at(close + 2);
}

// Stand-in processes whose parent exited end up as children of this process
// (PID 1 of the namespace); their zombies are collected here. Only names this
// test suite starts itself are touched, so the waits of the host's command
// runner and of QProcess keep their own children.
inline void reapStandIns()
{
    // Process names are cut to 15 characters by the kernel.
    static const QSet<QString> names = {
        QStringLiteral("tedge-mapper"), QStringLiteral("mosquitto"),
        QStringLiteral("tedge-agent"),  QStringLiteral("tedge-mapper-c8"),
        QStringLiteral("sleep"),        QStringLiteral("nohup"),
        QStringLiteral("tail"),         QStringLiteral("env")};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || processState(pid) != QLatin1Char('Z'))
            continue;
        if (!names.contains(procText(pid, "comm").trimmed()))
            continue;
        const QString status = procText(pid, "status");
        if (!status.contains(QStringLiteral("\nPPid:\t%1\n").arg(getpid())))
            continue;
        waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    }
}

inline bool alive(qint64 pid)
{
    const QChar state = processState(pid);
    return !state.isNull() && state != QLatin1Char('Z') && state != QLatin1Char('X');
}

// Every live process but this one, after collecting the stand-ins that ended.
inline QList<qint64> otherLiveProcesses()
{
    reapStandIns();
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && pid != getpid() && alive(pid))
            pids.append(pid);
    }
    return pids;
}

// Live processes whose command line contains the text.
inline QList<qint64> processesWith(const QString &text)
{
    QList<qint64> pids;
    for (const qint64 pid : otherLiveProcesses()) {
        if (commandLine(pid).contains(text))
            pids.append(pid);
    }
    return pids;
}

// Processes of the stand-in with that name (its process name), with their
// command lines; one that is still exiting has an empty command line.
inline QList<QPair<qint64, QString>> standIns(const QString &name)
{
    QList<QPair<qint64, QString>> found;
    for (const qint64 pid : otherLiveProcesses()) {
        if (procText(pid, "comm").trimmed() == name.left(15))
            found.append(qMakePair(pid, commandLine(pid)));
    }
    return found;
}

inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        reapStandIns();
        if (condition()) {
            // A stand-in that ended during the check is collected before
            // the caller's next probe can see its zombie.
            reapStandIns();
            return true;
        }
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

// Directory of the stand-in daemons; put first on PATH by the tests.
inline const QString kStandInBin = QStringLiteral("/tmp/standin/bin");
inline const QString kStandInLog = QStringLiteral("/tmp/standin/log");

// A stand-in daemon: records its start with its arguments, hang-ups and
// terminations in /tmp/standin/log/<name>, prints one line to its standard
// output and runs until it is terminated. Python, because a shell script
// started under nohup cannot trap the hang-up that nohup ignores.
inline void installStandIn(const QString &name)
{
    QDir().mkpath(kStandInLog);
    const QByteArray script = "#!/usr/bin/python3\n"
                              "import os, signal, sys, time\n"
                              "log = '/tmp/standin/log/"
        + name.toUtf8()
        + "'\n"
          "def record(text):\n"
          "    with open(log, 'a') as f:\n"
          "        f.write(text + '\\n')\n"
          "def term(signum, frame):\n"
          "    record('term %d' % os.getpid())\n"
          "    sys.exit(0)\n"
          "signal.signal(signal.SIGHUP, lambda signum, frame: record('hup %d' % os.getpid()))\n"
          "signal.signal(signal.SIGTERM, term)\n"
          "record(('start %d ' % os.getpid()) + ' '.join(sys.argv[1:]))\n"
          "print('"
        + name.toUtf8()
        + " output of %d' % os.getpid(), flush=True)\n"
          "while True:\n"
          "    time.sleep(1)\n";
    writeExecutable(kStandInBin + QLatin1Char('/') + name, script);
}

inline QStringList standInLog(const QString &name)
{
    return QString::fromUtf8(readFile(kStandInLog + QLatin1Char('/') + name))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Starts the command line in the background with the stand-ins first on
// PATH and returns the PID it runs under (nohup and env exec in place).
inline qint64 startBackground(const QString &commandLine)
{
    const QString output =
        shellOutput(QStringLiteral("PATH=") + kStandInBin + QStringLiteral(":$PATH; export PATH; ")
                    + commandLine + QStringLiteral(" >/dev/null 2>&1 & echo $!"));
    return output.trimmed().toLongLong();
}

// Waits until the process runs the stand-in (its command line names it).
inline bool waitForStandIn(qint64 pid, const QString &name)
{
    return waitUntil([&]() {
        return alive(pid) && commandLine(pid).contains(kStandInBin + QLatin1Char('/') + name);
    });
}

// Terminates every stand-in still running and collects it.
// Ends every stand-in daemon, including one that a background start is still
// bringing up ("nohup tedge-mapper ..." before it runs the stand-in): such a
// late starter would otherwise count as a running daemon in the next test.
inline void stopStandIns()
{
    const auto leftovers = []() {
        QList<qint64> pids = processesWith(kStandInBin);
        for (const QString &name : {QStringLiteral("tedge-mapper"), QStringLiteral("tedge-agent"),
                                    QStringLiteral("mosquitto")}) {
            for (const qint64 pid : processesWith(QStringLiteral("nohup ") + name))
                pids.append(pid);
        }
        return pids;
    };
    int quietChecks = 0;
    QElapsedTimer timer;
    timer.start();
    while (quietChecks < 2 && timer.elapsed() < 10000) {
        const QList<qint64> pids = leftovers();
        for (const qint64 pid : pids)
            kill(static_cast<pid_t>(pid), SIGKILL);
        quietChecks = pids.isEmpty() ? quietChecks + 1 : 0;
        QThread::msleep(100);
    }
    waitUntil([&]() { return leftovers().isEmpty(); });
}

} // namespace identity
} // namespace testsupport
