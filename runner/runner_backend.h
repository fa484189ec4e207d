// The runner's host backend: host services read and change the HostState,
// log calls become JSON lines, and commands run for real through
// neb::runShell, optionally traced with their output and duration.
#pragma once

#include "host_state.h"
#include "line_sink.h"

#include "neb/hostbackend.h"

namespace runner {

class RunnerBackend : public neb::HostBackend {
public:
    // `trace` may be null (no command trace). Neither is owned.
    RunnerBackend(HostState *state, LineSink *log, LineSink *trace);

    quint32 pluginId() override;
    QString logSource() override;

    bool initPlugin(const QString &name, int number, const QList<DatabaseColumnStructure> &columns1,
                    const QList<DatabaseColumnStructure> &columns2,
                    const QList<DatabaseColumnStructure> &columns3,
                    const QList<DatabaseColumnStructure> &columns4, bool flag1, bool flag2,
                    bool flag3, int number2) override;
    QList<DeviceInstancePlugin> getPluginDevices() override;
    QString getSetting(const QString &key) override;
    bool setSetting(const QString &key, const QString &value) override;
    bool addPluginItem(ItemInstancePlugin *item) override;
    QList<FileInstancePlugin> getPluginFiles(const QString &pluginName, bool flag1,
                                             bool flag2) override;
    bool addPluginFile(FileInstancePlugin *file) override;
    bool deletePluginFile(FileInstancePlugin *file) override;
    bool setDeviceError(DeviceInstancePlugin &device, const QString &text) override;
    QString getUuid() override;

    void logDebug(const QString &source, const QString &message) override;
    void logInfo(const QString &source, const QString &message) override;
    void logWarning(const QString &message) override;
    void logError(const QString &message) override;

    QString executeShellCommand(const QString &command, bool flag) override;
    QString getDefaultDeviceName() override;

private:
    void log(const char *level, const QString *source, const QString &message);

    HostState *m_state;
    LineSink *m_log;
    LineSink *m_trace;
};

} // namespace runner
