// A host backend for unit tests: command outputs are scripted by pattern, and
// every command line, log line and host call is recorded. Thread safe, since
// the plug-in runs commands from worker threads and the event loop too.
#pragma once

#include "neb/hostbackend.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace testsupport {

struct LogEntry {
    QString level; // debug, info, warning, error
    QString source;
    QString message;
};

struct CommandCall {
    QString command; // as the plug-in built it, without the time limit around it
    bool flag = false;
    // The most seconds the line as run can take (its limit and the kill
    // grace, or curl's own limit); -1 when it carries none.
    int boundSeconds = -1;
};

// The command the plug-in built, from the line the host runs (the plug-in's
// "timeout" wrapper taken off), and the most seconds the line can take: the
// limit and the kill grace, curl's own limit, mosquitto_pub's keepalive bound,
// 0 for a line of shell builtins; -1 when it carries none.
int commandLineBoundSeconds(const QString &line, QString *command = nullptr);

struct InitPluginCall {
    QString name;
    int number = 0;
    QList<DatabaseColumnStructure> columns[4];
    bool flags[3] = {false, false, false};
    int number2 = 0;
};

class ScriptedBackend : public neb::HostBackend {
public:
    ScriptedBackend();

    // --- Scripting command outputs. The most recently added matching rule
    // answers; a command no rule matches prints nothing.
    // Exact command line.
    void onCommand(const QString &command, const QString &output);
    // Whole-line regular expression match (anchored at both ends).
    void onCommandMatching(const QString &pattern, const QString &output);
    // Successive outputs for successive matching calls; the last one repeats.
    void onCommandSequence(const QString &pattern, const QStringList &outputs);
    // Computed output (runs under no lock; may call back into the backend).
    void onCommandCall(const QString &pattern, std::function<QString(const QString &)> handler);
    // The command hangs until its time limit cuts it off: it prints what a cut
    // off command prints (the marker alone).
    void onCommandHanging(const QString &pattern);
    // The command answers with the output after that many seconds, as the
    // plug-in's command clock sees it; under the plug-in's "timeout" one past
    // its limit is cut off instead.
    void onCommandTaking(const QString &pattern, int seconds, const QString &output);
    void clearCommandRules();

    // --- What happened.
    QList<CommandCall> commandCalls() const;
    QStringList commands() const;
    // Commands matching the regular expression (unanchored search).
    QStringList commandsMatching(const QString &pattern) const;
    int countCommands(const QString &exact) const;
    QList<LogEntry> logs() const;
    QStringList logMessages(const QString &level = QString()) const;
    bool hasLog(const QString &level, const QString &message) const;
    QStringList calls() const; // "initPlugin", "addPluginItem 5_ALARM", ...
    // Commands run and log lines written since the last clearRecords, kept or not.
    long commandCount() const;
    long logCount(const QString &level) const;
    void clearRecords();
    // With recording off nothing of the above is kept but the counts, nor are
    // the host calls below: a long run then measures the plug-in rather than
    // this record, and its memory stays flat. On by default.
    void setRecording(bool on);

    // --- Host state, set up by the test before the plug-in runs.
    QList<DeviceInstancePlugin> devices;
    QMap<QString, QString> settings;
    QList<FileInstancePlugin> files;
    QString uuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
    QString defaultDeviceName = QStringLiteral("neb-gateway");
    quint32 pluginIdValue = 7;
    QString logSourceValue = QStringLiteral("cumulocity");
    bool setDeviceErrorResult = true;
    // Paths Tools::fileExists reports; when not set, the real file system
    // (private to the test) answers.
    std::optional<QSet<QString>> existingFiles;

    // --- Recorded host calls.
    std::optional<InitPluginCall> initPluginCall;
    QList<ItemInstancePlugin> addedItems;
    QList<FileInstancePlugin> addedFiles;
    QList<FileInstancePlugin> deletedFiles;
    QList<QPair<int, QString>> deviceErrors; // device id, text
    QMap<QString, QString> settingsWritten; // last value per key

    // HostBackend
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
    bool fileExists(const QString &path) override;
    QString getDefaultDeviceName() override;

private:
    struct Rule {
        QRegularExpression pattern;
        QStringList outputs;
        int next = 0;
        std::function<QString(const QString &)> handler;
        bool hangs = false;
        int takesSeconds = 0;
    };
    void addRule(Rule rule);
    void record(const QString &call);
    void addLog(const QString &level, const QString &source, const QString &message);

    mutable QMutex m_lock;
    QList<Rule> m_rules;
    bool m_recording = true;
    QList<CommandCall> m_commands;
    QList<LogEntry> m_logs;
    QStringList m_calls;
    long m_commandCount = 0;
    QMap<QString, long> m_logCounts;
};

// Installs a backend for the life of the scope and restores the default.
class ScopedBackend {
public:
    explicit ScopedBackend(neb::HostBackend *backend) { neb::setBackend(backend); }
    ~ScopedBackend() { neb::setBackend(nullptr); }
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;
};

// Renders recorded commands and logs for failure messages.
QString describe(const ScriptedBackend &backend);

} // namespace testsupport
