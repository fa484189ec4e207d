// The one seam behind every host service. PluginInterface, Logger and Tools
// forward each call to the process-wide backend, so a host program (or a unit
// test) decides what the services do by installing its own backend.
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include "records.h"

namespace neb {

class HostBackend {
public:
    virtual ~HostBackend();

    virtual quint32 pluginId();
    virtual QString logSource();

    virtual bool initPlugin(const QString &name, int number,
                            const QList<DatabaseColumnStructure> &columns1,
                            const QList<DatabaseColumnStructure> &columns2,
                            const QList<DatabaseColumnStructure> &columns3,
                            const QList<DatabaseColumnStructure> &columns4, bool flag1, bool flag2,
                            bool flag3, int number2);
    virtual QList<DeviceInstancePlugin> getPluginDevices();
    virtual QString getSetting(const QString &key);
    virtual bool setSetting(const QString &key, const QString &value);
    virtual bool addPluginItem(ItemInstancePlugin *item);
    virtual QList<FileInstancePlugin> getPluginFiles(const QString &pluginName, bool flag1,
                                                     bool flag2);
    virtual bool addPluginFile(FileInstancePlugin *file);
    virtual bool deletePluginFile(FileInstancePlugin *file);
    virtual bool setDeviceError(DeviceInstancePlugin &device, const QString &text);
    virtual QString getUuid();

    virtual void logDebug(const QString &source, const QString &message);
    virtual void logInfo(const QString &source, const QString &message);
    virtual void logWarning(const QString &message);
    virtual void logError(const QString &message);

    virtual QString executeShellCommand(const QString &command, bool flag);
    virtual bool fileExists(const QString &path);
    virtual QString getDefaultDeviceName();

protected:
    // In-memory host state of the default backend.
    QMutex m_mutex;
    QMap<QString, QString> m_settings;
    QList<FileInstancePlugin> m_files;
    int m_nextItemId = 1000;
    int m_nextFileId = 1;
};

// The backend in use. Never null: a default backend (real commands, state in
// memory, log lines on standard error) serves until another is installed.
HostBackend *backend();

// Installs a backend for the whole process; nullptr restores the default.
// The caller keeps ownership.
void setBackend(HostBackend *backend);

struct ShellResult {
    QByteArray output; // standard output
    int exitCode = -1; // -1 when the shell could not be started
};

// Runs `command` with /bin/sh -c through posix_spawn (no copy of the caller's
// memory), collects its standard output and waits for it. Standard input and
// standard error are /dev/null. Thread safe.
ShellResult runShell(const QString &command);

} // namespace neb
