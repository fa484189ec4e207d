#include "neb/hostbackend.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSysInfo>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace neb {

namespace {

HostBackend &defaultBackend()
{
    // Built on first use; the language makes concurrent first calls construct it only once.
    static HostBackend instance;
    return instance;
}

// Null stands for the default backend. Replacing the pointer deletes nothing, so an installed
// backend must outlive every call still running on it.
std::atomic<HostBackend *> installedBackend{nullptr};

void writeLogLine(const char *level, const QString &source, const QString &message)
{
    // The four-argument arg() fills all markers in one pass, so a "%1" inside a message stays as
    // it is; chained calls would substitute into it.
    const QByteArray line = QStringLiteral("%1 [%2] %3: %4\n")
                                .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                     QString::fromLatin1(level), source, message)
                                .toUtf8();
    // A single write per line keeps lines from different threads whole, since stdio locks the
    // stream for each call.
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

} // namespace

HostBackend::~HostBackend() = default;

quint32 HostBackend::pluginId()
{
    return 1;
}

QString HostBackend::logSource()
{
    return QStringLiteral("cumulocity");
}

bool HostBackend::initPlugin(const QString &, int, const QList<DatabaseColumnStructure> &,
                             const QList<DatabaseColumnStructure> &,
                             const QList<DatabaseColumnStructure> &,
                             const QList<DatabaseColumnStructure> &, bool, bool, bool, int)
{
    return true;
}

QList<DeviceInstancePlugin> HostBackend::getPluginDevices()
{
    return {};
}

QString HostBackend::getSetting(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    // value() does not insert a missing key, as operator[] would.
    return m_settings.value(key);
}

bool HostBackend::setSetting(const QString &key, const QString &value)
{
    QMutexLocker lock(&m_mutex);
    m_settings.insert(key, value);
    return true;
}

bool HostBackend::addPluginItem(ItemInstancePlugin *item)
{
    if (!item)
        return false;
    QMutexLocker lock(&m_mutex);
    // Only the id is handed back; the item itself is not stored. The first item gets 1000, the
    // next 1001.
    item->id = m_nextItemId++;
    return true;
}

QList<FileInstancePlugin> HostBackend::getPluginFiles(const QString &, bool, bool)
{
    QMutexLocker lock(&m_mutex);
    // The list is copied under the lock, so later additions or deletions do not change what the
    // caller holds. Name and flags do not filter it.
    return m_files;
}

bool HostBackend::addPluginFile(FileInstancePlugin *file)
{
    if (!file)
        return false;
    QMutexLocker lock(&m_mutex);
    FileInstancePlugin stored = *file;
    // The id goes into the copy before it is stored and then back to the caller, whose record can
    // then be matched by deletePluginFile.
    stored.id = m_nextFileId++;
    m_files.append(stored);
    file->id = stored.id;
    return true;
}

bool HostBackend::deletePluginFile(FileInstancePlugin *file)
{
    if (!file)
        return false;
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_files.size(); ++i) {
        // Id and file name must both match, so a record renamed after it was added is not found
        // and the call returns false.
        if (m_files.at(i).id == file->id && m_files.at(i).fileName == file->fileName) {
            m_files.removeAt(i);
            return true;
        }
    }
    return false;
}

bool HostBackend::setDeviceError(DeviceInstancePlugin &device, const QString &text)
{
    // Needs no lock: it touches only the caller's record, not the shared state.
    device.lastError = text;
    return true;
}

QString HostBackend::getUuid()
{
    const QByteArray fromEnv = qgetenv("NEB_UUID");
    // An unset and an empty variable look the same here; both fall through to the machine id file.
    if (!fromEnv.isEmpty())
        return QString::fromUtf8(fromEnv).trimmed();
    QFile machineId(QStringLiteral("/etc/machine-id"));
    if (machineId.open(QIODevice::ReadOnly))
        return QString::fromUtf8(machineId.readAll()).trimmed();
    return QString();
}

void HostBackend::logDebug(const QString &source, const QString &message)
{
    writeLogLine("debug", source, message);
}

void HostBackend::logInfo(const QString &source, const QString &message)
{
    writeLogLine("info", source, message);
}

void HostBackend::logWarning(const QString &message)
{
    // logSource() is virtual, so a backend that overrides it also changes the source shown here.
    writeLogLine("warning", logSource(), message);
}

void HostBackend::logError(const QString &message)
{
    writeLogLine("error", logSource(), message);
}

QString HostBackend::executeShellCommand(const QString &command, bool)
{
    return QString::fromLocal8Bit(runShell(command).output);
}

bool HostBackend::fileExists(const QString &path)
{
    return QFileInfo::exists(path);
}

QString HostBackend::getDefaultDeviceName()
{
    return QSysInfo::machineHostName();
}

HostBackend *backend()
{
    // Pairs with the release store in setBackend: a thread that sees the new pointer also sees the
    // object as it was before installation.
    HostBackend *current = installedBackend.load(std::memory_order_acquire);
    return current ? current : &defaultBackend();
}

void setBackend(HostBackend *backend)
{
    installedBackend.store(backend, std::memory_order_release);
}

ShellResult runShell(const QString &command)
{
    ShellResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The host may block or ignore signals on its threads; commands start clean.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    sigfillset(&defaultSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray line = command.toLocal8Bit();
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(line.constData()), nullptr};

    pid_t pid = -1;
    // glibc's posix_spawn uses clone(CLONE_VM | CLONE_VFORK): no copy of the
    // host's address space, however large it is.
    const int spawnError = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    if (spawnError != 0) {
        close(pipeFds[0]);
        return result;
    }

    char buffer[65536];
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<int>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace neb
