// The host services a plug-in reaches: the PluginInterface object it owns and
// the static Logger and Tools facilities. Every call is forwarded to the
// process-wide host backend (hostbackend.h).
#pragma once

#include <QList>
#include <QString>

#include "records.h"

class PluginInterface {
public:
    // Reads the plug-in id and the log source from the host.
    PluginInterface();

    // Registers the plug-in and its setting columns. Called once from init().
    // The columns of the third list come back as per-device settings.
    bool initPlugin(const QString &name, int number, const QList<DatabaseColumnStructure> &columns1,
                    const QList<DatabaseColumnStructure> &columns2,
                    const QList<DatabaseColumnStructure> &columns3,
                    const QList<DatabaseColumnStructure> &columns4, bool flag1, bool flag2,
                    bool flag3, int number2);

    // Copies of the configured device instances of this plug-in.
    QList<DeviceInstancePlugin> getPluginDevices();

    // Host settings; an unset key reads as the empty text.
    QString getSetting(const QString &key);
    bool setSetting(const QString &key, const QString &value);

    // Creates an item for item->deviceId. The host assigns the id.
    bool addPluginItem(ItemInstancePlugin *item);

    // Files the host offers for download on behalf of the plug-in.
    QList<FileInstancePlugin> getPluginFiles(const QString &pluginName, bool flag1, bool flag2);
    bool addPluginFile(FileInstancePlugin *file);
    bool deletePluginFile(FileInstancePlugin *file);

    // Stores the device's error text; false when the host did not store it.
    bool setDeviceError(DeviceInstancePlugin &device, const QString &text);

    // The host's unique id; empty when unavailable.
    QString getUuid();

    void logWarning(const QString &message);
    void logError(const QString &message);

    const quint32 pluginId;
    const QString logSource;
};

class Logger {
public:
    static void logDebug(const QString &source, const QString &message);
    static void logInfo(const QString &source, const QString &message);
};

class Tools {
public:
    // Runs the line with /bin/sh -c, waits for it and returns its standard
    // output. No exit status is reported. Safe to call from several threads.
    static QString executeShellCommand(const QString &command, bool flag);
    static bool fileExists(const QString &path);
    static QString getDefaultDeviceName();
};
