#include "runner_backend.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace runner {

RunnerBackend::RunnerBackend(HostState *state, LineSink *log, LineSink *trace)
    : m_state(state)
    , m_log(log)
    , m_trace(trace)
{
}

quint32 RunnerBackend::pluginId()
{
    return m_state->pluginId();
}

QString RunnerBackend::logSource()
{
    return m_state->logSource();
}

bool RunnerBackend::initPlugin(const QString &name, int number,
                               const QList<DatabaseColumnStructure> &columns1,
                               const QList<DatabaseColumnStructure> &columns2,
                               const QList<DatabaseColumnStructure> &columns3,
                               const QList<DatabaseColumnStructure> &columns4, bool flag1,
                               bool flag2, bool flag3, int number2)
{
    m_state->recordInitPlugin(initPluginRecord(name, number, columns1, columns2, columns3, columns4,
                                               flag1, flag2, flag3, number2));
    return true;
}

QList<DeviceInstancePlugin> RunnerBackend::getPluginDevices()
{
    return m_state->devices();
}

QString RunnerBackend::getSetting(const QString &key)
{
    return m_state->setting(key);
}

bool RunnerBackend::setSetting(const QString &key, const QString &value)
{
    m_state->setSetting(key, value);
    return true;
}

bool RunnerBackend::addPluginItem(ItemInstancePlugin *item)
{
    // The null test comes first, so a null item gives false without reaching the state; otherwise
    // the result is the state's own answer.
    return item && m_state->addItem(item);
}

QList<FileInstancePlugin> RunnerBackend::getPluginFiles(const QString &, bool, bool)
{
    return m_state->files();
}

bool RunnerBackend::addPluginFile(FileInstancePlugin *file)
{
    if (!file)
        return false;
    m_state->addFile(file);
    return true;
}

bool RunnerBackend::deletePluginFile(FileInstancePlugin *file)
{
    return file && m_state->deleteFile(*file);
}

bool RunnerBackend::setDeviceError(DeviceInstancePlugin &device, const QString &text)
{
    // The state goes first: if it refuses the text, the caller's record keeps its old lastError
    // and the two do not drift apart.
    if (!m_state->setDeviceError(device.id, text))
        return false;
    device.lastError = text;
    return true;
}

QString RunnerBackend::getUuid()
{
    return m_state->uuid();
}

QString RunnerBackend::getDefaultDeviceName()
{
    return m_state->defaultDeviceName();
}

void RunnerBackend::log(const char *level, const QString *source, const QString &message)
{
    QJsonObject line;
    line.insert(QStringLiteral("time"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    line.insert(QStringLiteral("level"), QString::fromLatin1(level));
    // Warnings and errors arrive without a source, so their lines have no "source" key at all,
    // which differs from an empty one.
    if (source)
        line.insert(QStringLiteral("source"), *source);
    line.insert(QStringLiteral("message"), message);
    m_log->write(line);
}

void RunnerBackend::logDebug(const QString &source, const QString &message)
{
    log("debug", &source, message);
}

void RunnerBackend::logInfo(const QString &source, const QString &message)
{
    log("info", &source, message);
}

void RunnerBackend::logWarning(const QString &message)
{
    log("warning", nullptr, message);
}

void RunnerBackend::logError(const QString &message)
{
    log("error", nullptr, message);
}

QString RunnerBackend::executeShellCommand(const QString &command, bool flag)
{
    QElapsedTimer timer;
    timer.start();
    const neb::ShellResult result = neb::runShell(command);
    const QString output = QString::fromLocal8Bit(result.output);
    // The exit code goes only to the trace; the caller gets the output text alone. The flag is
    // likewise just recorded and does not change how the command runs.
    if (m_trace) {
        QJsonObject line;
        line.insert(QStringLiteral("command"), command);
        line.insert(QStringLiteral("flag"), flag);
        line.insert(QStringLiteral("output"), output);
        line.insert(QStringLiteral("exitCode"), result.exitCode);
        line.insert(QStringLiteral("durationMs"), static_cast<qint64>(timer.elapsed()));
        m_trace->write(line);
    }
    return output;
}

} // namespace runner
