#include "scripted_backend.h"

#include "cumulocity_internal.h"

#include <QFileInfo>
#include <QMutexLocker>

namespace testsupport {

ScriptedBackend::ScriptedBackend() = default;

void ScriptedBackend::addRule(Rule rule)
{
    QMutexLocker lock(&m_lock);
    m_rules.append(std::move(rule));
}

void ScriptedBackend::onCommand(const QString &command, const QString &output)
{
    Rule rule;
    rule.pattern =
        QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(command)),
                           QRegularExpression::DotMatchesEverythingOption);
    rule.outputs = QStringList{output};
    addRule(std::move(rule));
}

void ScriptedBackend::onCommandMatching(const QString &pattern, const QString &output)
{
    onCommandSequence(pattern, QStringList{output});
}

void ScriptedBackend::onCommandSequence(const QString &pattern, const QStringList &outputs)
{
    Rule rule;
    rule.pattern = QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                      QRegularExpression::DotMatchesEverythingOption);
    Q_ASSERT(rule.pattern.isValid());
    rule.outputs = outputs.isEmpty() ? QStringList{QString()} : outputs;
    addRule(std::move(rule));
}

void ScriptedBackend::onCommandCall(const QString &pattern,
                                    std::function<QString(const QString &)> handler)
{
    Rule rule;
    rule.pattern = QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                      QRegularExpression::DotMatchesEverythingOption);
    rule.handler = std::move(handler);
    addRule(std::move(rule));
}

void ScriptedBackend::onCommandHanging(const QString &pattern)
{
    Rule rule;
    rule.pattern = QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                      QRegularExpression::DotMatchesEverythingOption);
    Q_ASSERT(rule.pattern.isValid());
    rule.hangs = true;
    addRule(std::move(rule));
}

void ScriptedBackend::onCommandTaking(const QString &pattern, int seconds, const QString &output)
{
    Rule rule;
    rule.pattern = QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                      QRegularExpression::DotMatchesEverythingOption);
    Q_ASSERT(rule.pattern.isValid());
    rule.outputs = QStringList{output};
    rule.takesSeconds = seconds;
    addRule(std::move(rule));
}

namespace {
// The plug-in's wrapper: the command under "timeout", the marker after it when
// it was cut off.
const QRegularExpression &boundedLine()
{
    static const QRegularExpression line(
        QStringLiteral(
            "^timeout -k ([0-9]+) ([0-9]+) sh -c '(.*)'; case \\$\\? in [0-9|]+\\) echo ")
            + CumulocityInternal::kCommandTimedOutMarker + QStringLiteral(";; esac$"),
        QRegularExpression::DotMatchesEverythingOption);
    return line;
}

// The publish's keepalive, which ends it by itself.
int publishKeepaliveSeconds(const QString &line)
{
    static const QRegularExpression keepalive(
        QStringLiteral("^mosquitto_pub (?:\\S+ )*?-k ([0-9]+) "));
    const QRegularExpressionMatch match = keepalive.match(line);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}
} // namespace

int commandLineBoundSeconds(const QString &line, QString *command)
{
    const QRegularExpressionMatch bounded = boundedLine().match(line);
    if (bounded.hasMatch()) {
        if (command) {
            QString inner = bounded.captured(3);
            *command = inner.replace(QStringLiteral("'\"'\"'"), QStringLiteral("'"));
        }
        return bounded.captured(1).toInt() + bounded.captured(2).toInt();
    }
    if (command)
        *command = line;
    static const QRegularExpression curlMaxTime(
        QStringLiteral("^(curl |sh -lc 'body=\\$\\(curl ).* --max-time ([0-9]+) "));
    const QRegularExpressionMatch curl = curlMaxTime.match(line);
    if (curl.hasMatch())
        return curl.captured(2).toInt();
    // Without an answer mosquitto_pub gives up after its keepalive, after
    // twice that once connected.
    const int keepalive = publishKeepaliveSeconds(line);
    if (keepalive > 0)
        return 2 * keepalive;
    static const QRegularExpression builtins(QStringLiteral("^command -v \\S+ 2>/dev/null$"));
    return builtins.match(line).hasMatch() ? 0 : -1;
}

void ScriptedBackend::clearCommandRules()
{
    QMutexLocker lock(&m_lock);
    m_rules.clear();
}

QList<CommandCall> ScriptedBackend::commandCalls() const
{
    QMutexLocker lock(&m_lock);
    return m_commands;
}

QStringList ScriptedBackend::commands() const
{
    QMutexLocker lock(&m_lock);
    QStringList lines;
    for (const CommandCall &call : m_commands)
        lines.append(call.command);
    return lines;
}

QStringList ScriptedBackend::commandsMatching(const QString &pattern) const
{
    const QRegularExpression expression(pattern, QRegularExpression::DotMatchesEverythingOption);
    QStringList lines;
    for (const QString &line : commands()) {
        if (expression.match(line).hasMatch())
            lines.append(line);
    }
    return lines;
}

int ScriptedBackend::countCommands(const QString &exact) const
{
    return commands().count(exact);
}

QList<LogEntry> ScriptedBackend::logs() const
{
    QMutexLocker lock(&m_lock);
    return m_logs;
}

QStringList ScriptedBackend::logMessages(const QString &level) const
{
    QStringList messages;
    for (const LogEntry &entry : logs()) {
        if (level.isEmpty() || entry.level == level)
            messages.append(entry.message);
    }
    return messages;
}

bool ScriptedBackend::hasLog(const QString &level, const QString &message) const
{
    return logMessages(level).contains(message);
}

QStringList ScriptedBackend::calls() const
{
    QMutexLocker lock(&m_lock);
    return m_calls;
}

long ScriptedBackend::commandCount() const
{
    QMutexLocker lock(&m_lock);
    return m_commandCount;
}

long ScriptedBackend::logCount(const QString &level) const
{
    QMutexLocker lock(&m_lock);
    return m_logCounts.value(level);
}

void ScriptedBackend::clearRecords()
{
    QMutexLocker lock(&m_lock);
    m_commands.clear();
    m_logs.clear();
    m_calls.clear();
    m_commandCount = 0;
    m_logCounts.clear();
}

void ScriptedBackend::setRecording(bool on)
{
    QMutexLocker lock(&m_lock);
    m_recording = on;
}

void ScriptedBackend::record(const QString &call)
{
    QMutexLocker lock(&m_lock);
    if (m_recording)
        m_calls.append(call);
}

void ScriptedBackend::addLog(const QString &level, const QString &source, const QString &message)
{
    QMutexLocker lock(&m_lock);
    ++m_logCounts[level];
    if (m_recording)
        m_logs.append(LogEntry{level, source, message});
}

quint32 ScriptedBackend::pluginId()
{
    return pluginIdValue;
}

QString ScriptedBackend::logSource()
{
    return logSourceValue;
}

bool ScriptedBackend::initPlugin(const QString &name, int number,
                                 const QList<DatabaseColumnStructure> &columns1,
                                 const QList<DatabaseColumnStructure> &columns2,
                                 const QList<DatabaseColumnStructure> &columns3,
                                 const QList<DatabaseColumnStructure> &columns4, bool flag1,
                                 bool flag2, bool flag3, int number2)
{
    record(QStringLiteral("initPlugin"));
    QMutexLocker lock(&m_lock);
    InitPluginCall call;
    call.name = name;
    call.number = number;
    call.columns[0] = columns1;
    call.columns[1] = columns2;
    call.columns[2] = columns3;
    call.columns[3] = columns4;
    call.flags[0] = flag1;
    call.flags[1] = flag2;
    call.flags[2] = flag3;
    call.number2 = number2;
    initPluginCall = call;
    return true;
}

QList<DeviceInstancePlugin> ScriptedBackend::getPluginDevices()
{
    record(QStringLiteral("getPluginDevices"));
    QMutexLocker lock(&m_lock);
    return devices;
}

QString ScriptedBackend::getSetting(const QString &key)
{
    record(QStringLiteral("getSetting ") + key);
    QMutexLocker lock(&m_lock);
    return settings.value(key);
}

bool ScriptedBackend::setSetting(const QString &key, const QString &value)
{
    record(QStringLiteral("setSetting ") + key + QLatin1Char('=') + value);
    QMutexLocker lock(&m_lock);
    settings.insert(key, value);
    settingsWritten.insert(key, value);
    return true;
}

bool ScriptedBackend::addPluginItem(ItemInstancePlugin *item)
{
    record(QStringLiteral("addPluginItem ") + (item ? item->uid : QString()));
    if (!item)
        return false;
    QMutexLocker lock(&m_lock);
    if (m_recording)
        addedItems.append(*item);
    return true;
}

QList<FileInstancePlugin> ScriptedBackend::getPluginFiles(const QString &pluginName, bool flag1,
                                                          bool flag2)
{
    record(QStringLiteral("getPluginFiles %1 %2 %3")
               .arg(pluginName, flag1 ? QStringLiteral("true") : QStringLiteral("false"),
                    flag2 ? QStringLiteral("true") : QStringLiteral("false")));
    QMutexLocker lock(&m_lock);
    return files;
}

bool ScriptedBackend::addPluginFile(FileInstancePlugin *file)
{
    record(QStringLiteral("addPluginFile ") + (file ? file->fileName : QString()));
    if (!file)
        return false;
    QMutexLocker lock(&m_lock);
    if (m_recording)
        addedFiles.append(*file);
    files.append(*file);
    return true;
}

bool ScriptedBackend::deletePluginFile(FileInstancePlugin *file)
{
    record(QStringLiteral("deletePluginFile ") + (file ? file->fileName : QString()));
    if (!file)
        return false;
    QMutexLocker lock(&m_lock);
    if (m_recording)
        deletedFiles.append(*file);
    for (int i = 0; i < files.size(); ++i) {
        if (files.at(i).fileName == file->fileName && files.at(i).id == file->id) {
            files.removeAt(i);
            break;
        }
    }
    return true;
}

bool ScriptedBackend::setDeviceError(DeviceInstancePlugin &device, const QString &text)
{
    record(QStringLiteral("setDeviceError %1 %2").arg(device.id).arg(text));
    QMutexLocker lock(&m_lock);
    if (m_recording)
        deviceErrors.append(qMakePair(device.id, text));
    return setDeviceErrorResult;
}

QString ScriptedBackend::getUuid()
{
    QMutexLocker lock(&m_lock);
    return uuid;
}

void ScriptedBackend::logDebug(const QString &source, const QString &message)
{
    addLog(QStringLiteral("debug"), source, message);
}

void ScriptedBackend::logInfo(const QString &source, const QString &message)
{
    addLog(QStringLiteral("info"), source, message);
}

void ScriptedBackend::logWarning(const QString &message)
{
    addLog(QStringLiteral("warning"), QString(), message);
}

void ScriptedBackend::logError(const QString &message)
{
    addLog(QStringLiteral("error"), QString(), message);
}

QString ScriptedBackend::executeShellCommand(const QString &line, bool flag)
{
    // Rules and records see the command as the plug-in built it; the limit
    // the plug-in put around it is recorded beside it.
    QString command;
    const int boundSeconds = commandLineBoundSeconds(line, &command);
    std::function<QString(const QString &)> handler;
    QString output;
    qint64 tookMs = 0;
    {
        QMutexLocker lock(&m_lock);
        ++m_commandCount;
        if (m_recording)
            m_commands.append(CommandCall{command, flag, boundSeconds});
        for (int i = m_rules.size() - 1; i >= 0; --i) {
            Rule &rule = m_rules[i];
            if (!rule.pattern.match(command).hasMatch())
                continue;
            if (rule.hangs) {
                // "timeout" cut it off and the line printed the marker; curl
                // reached its own limit and printed the status of no answer;
                // mosquitto_pub gave up after its keepalive, as 2.0 reports it.
                if (line != command) {
                    output = CumulocityInternal::kCommandTimedOutMarker + QLatin1Char('\n');
                } else if (command.contains(QLatin1String("%{http_code}"))) {
                    output = QStringLiteral("000");
                } else if (publishKeepaliveSeconds(command) > 0) {
                    output = QStringLiteral("Error: Unknown error.\n");
                    tookMs = publishKeepaliveSeconds(command) * 1000;
                }
            } else if (rule.handler) {
                handler = rule.handler;
            } else {
                output = rule.outputs.at(qMin(rule.next, rule.outputs.size() - 1));
                if (rule.next < rule.outputs.size() - 1)
                    ++rule.next;
                // Under "timeout" a command past its limit is cut off.
                tookMs = qint64(rule.takesSeconds) * 1000;
                if (line != command && tookMs > qint64(boundSeconds) * 1000) {
                    output = CumulocityInternal::kCommandTimedOutMarker + QLatin1Char('\n');
                    tookMs = qint64(boundSeconds) * 1000;
                }
            }
            break;
        }
    }
    if (tookMs > 0)
        CumulocityInternal::advanceCommandClockForTesting(tookMs);
    return handler ? handler(command) : output;
}

bool ScriptedBackend::fileExists(const QString &path)
{
    {
        QMutexLocker lock(&m_lock);
        if (existingFiles)
            return existingFiles->contains(path);
    }
    return QFileInfo::exists(path);
}

QString ScriptedBackend::getDefaultDeviceName()
{
    QMutexLocker lock(&m_lock);
    return defaultDeviceName;
}

QString describe(const ScriptedBackend &backend)
{
    QString text = QStringLiteral("commands:\n");
    for (const QString &line : backend.commands())
        text += QStringLiteral("  $ ") + line + QLatin1Char('\n');
    text += QStringLiteral("logs:\n");
    for (const LogEntry &entry : backend.logs())
        text += QStringLiteral("  [") + entry.level + QStringLiteral("] ") + entry.message
            + QLatin1Char('\n');
    return text;
}

} // namespace testsupport
