#include "script_runner.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSemaphore>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace runner {

// The line is built whole and written by one call, then flushed so that it shows at once even
// where standard error is buffered.
void reportError(const QString &text)
{
    const QByteArray line = QStringLiteral("neb-host: %1\n").arg(text).toLocal8Bit();
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    fflush(stderr);
}

// ---------------------------------------------------------------------------
// PluginHost
// ---------------------------------------------------------------------------

PluginHost::PluginHost(QPluginLoader *loader, const QString &path, QCoreApplication *application)
    : m_loader(loader)
    , m_path(path)
    , m_application(application)
{
}

template <typename Work> void PluginHost::onApplicationThread(Work work)
{
    // Work runs directly when there is no application or the caller is already on its thread. A
    // blocking queued call from that same thread would deadlock, waiting for an event loop that it
    // is itself holding up.
    if (!m_application || QThread::currentThread() == m_application->thread()) {
        work();
        return;
    }
    // The caller sleeps until the work is done, so the work may capture the caller's locals by
    // reference. This needs a running event loop on the application thread; without one the call
    // does not return.
    QMetaObject::invokeMethod(m_application, work, Qt::BlockingQueuedConnection);
}

NEBInterface *PluginHost::plugin(QString *error)
{
    // Once loaded, the object is called from the calling thread directly, so
    // calls run while the application thread works through deferred jobs,
    // as in the host. Only loading and unloading (which the calling thread
    // itself asks for) go to the application thread.
    QObject *object = m_instance.data();
    QString loadError;
    if (!object) {
        // The object belongs to the application thread, like in the host.
        onApplicationThread([&]() {
            if (m_instance.isNull()) {
                m_instance = m_loader->instance();
                if (m_instance.isNull())
                    loadError = m_loader->errorString();
            }
            object = m_instance.data();
        });
    }
    if (!object) {
        if (error)
            *error = m_path + QStringLiteral(": cannot load plug-in: ") + loadError;
        return nullptr;
    }
    NEBInterface *plugin = qobject_cast<NEBInterface *>(object);
    if (!plugin && error) {
        *error = m_path + QStringLiteral(": the plug-in object does not implement ")
            + QStringLiteral(NEBInterface_iid);
    }
    return plugin;
}

void PluginHost::destroy()
{
    // Deleting a null pointer does nothing, so a second unload is harmless. The QPointer clears
    // itself when the object dies, which is how plugin() later knows to ask the loader for a new
    // one.
    onApplicationThread([this]() { delete m_instance.data(); });
}

void PluginHost::drain()
{
    // Without an application there is no queue to wait for. Otherwise the call must come from
    // another thread: on the application thread the empty work would run at once, without
    // processing any queued job.
    if (!m_application)
        return;
    // A blocking call queued behind the jobs returns only after they ran.
    onApplicationThread([]() {});
}

// ---------------------------------------------------------------------------
// ScriptRunner
// ---------------------------------------------------------------------------

ScriptRunner::ScriptRunner(HostState *state, PluginHost *host, LineSink *output)
    : m_state(state)
    , m_host(host)
    , m_output(output)
{
}

int ScriptRunner::run(QIODevice *script, const QString &scriptName)
{
    int lineNumber = 0;
    while (true) {
        // Every line read holds at least its newline, so empty means the end.
        QByteArray line = script->readLine();
        if (line.isEmpty())
            break;
        // Blank lines are counted before they are skipped, so the number in an error message
        // matches the line in the script.
        ++lineNumber;
        if (line.trimmed().isEmpty())
            continue;
        // The longer ending is tested first, since a line ending in "\r\n" also ends in "\n". A
        // last line without a newline loses nothing.
        line.chop(line.endsWith("\r\n") ? 2 : (line.endsWith('\n') ? 1 : 0));

        ScriptOp op;
        QString error;
        QJsonObject result;
        // A line that does not parse is never executed, and whichever step fails has put its
        // reason in the same error text.
        if (!parseScriptLine(line, &op, &error) || !execute(op, &result, &error)) {
            reportError(QStringLiteral("%1:%2: %3").arg(scriptName).arg(lineNumber).arg(error));
            // What earlier steps did is kept.
            QString saveError;
            if (!m_state->saveIfChanged(&saveError))
                reportError(saveError);
            return 1;
        }
        // The host file is saved before the reply, so whoever reads the reply
        // finds the file up to date.
        if (!m_state->saveIfChanged(&error)) {
            reportError(error);
            return 1;
        }
        m_output->write(result);
    }
    return 0;
}

bool ScriptRunner::execute(const ScriptOp &op, QJsonObject *output, QString *error)
{
    QJsonObject result;
    result.insert(QStringLiteral("op"), op.name);
    switch (op.kind) {
    case ScriptOp::Kind::Init:
    case ScriptOp::Kind::Stop: {
        NEBInterface *plugin = m_host->plugin(error);
        if (!plugin)
            return false;
        // The plug-in's answer goes into the reply as it is; false here does not stop the script.
        const bool ok = op.kind == ScriptOp::Kind::Init ? plugin->init() : plugin->stopPlugin();
        result.insert(QStringLiteral("result"), ok);
        break;
    }
    case ScriptOp::Kind::Write:
    case ScriptOp::Kind::Read:
        // Write, read and parallel ops build their own reply with more members, so they bypass the
        // common assignment at the end.
        return runWriteOrRead(op, output, error);
    case ScriptOp::Kind::Parallel:
        return runParallel(op, output, error);
    case ScriptOp::Kind::Drain:
        m_host->drain();
        result.insert(QStringLiteral("result"), true);
        break;
    case ScriptOp::Kind::Sleep:
        // Sleeps on the calling thread, so inside a parallel op only that list pauses and the
        // others go on.
        QThread::msleep(static_cast<unsigned long>(op.sleepMs));
        result.insert(QStringLiteral("result"), true);
        break;
    case ScriptOp::Kind::Configure: {
        int deviceId = 0;
        if (!m_state->mergeDevice(op.deviceMembers, QStringLiteral("device"), &deviceId, error))
            return false;
        result.insert(QStringLiteral("device"), deviceId);
        result.insert(QStringLiteral("result"), true);
        break;
    }
    case ScriptOp::Kind::Unload:
        m_host->destroy();
        result.insert(QStringLiteral("result"), true);
        break;
    }
    *output = result;
    return true;
}

bool ScriptRunner::runParallel(const ScriptOp &op, QJsonObject *output, QString *error)
{
    // The plug-in object exists before any list starts, so the lists only
    // ever find it (creating it is not meant for several threads at once).
    if (!m_host->plugin(error))
        return false;

    struct ListOutcome {
        QJsonArray lines;
        QString error; // empty while the list ran without fault
    };
    const size_t count = op.scripts.size();
    std::vector<ListOutcome> outcomes(count);
    std::vector<std::unique_ptr<QThread>> threads;
    // Every list waits at the gate until all threads exist, so the lists
    // really start together.
    QSemaphore gate;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back(QThread::create([this, &op, &outcomes, &gate, i]() {
            gate.acquire();
            const std::vector<ScriptOp> &ops = op.scripts.at(i);
            for (size_t j = 0; j < ops.size(); ++j) {
                QJsonObject line;
                QString listError;
                if (!execute(ops.at(j), &line, &listError)) {
                    outcomes[i].error =
                        QStringLiteral("scripts[%1][%2]: %3").arg(i).arg(j).arg(listError);
                    return;
                }
                outcomes[i].lines.append(line);
            }
        }));
        threads.back()->start();
    }
    gate.release(static_cast<int>(count));
    for (const std::unique_ptr<QThread> &thread : threads)
        thread->wait();

    QJsonArray scripts;
    for (const ListOutcome &outcome : outcomes) {
        if (!outcome.error.isEmpty()) {
            if (error)
                *error = outcome.error;
            return false;
        }
        scripts.append(outcome.lines);
    }
    QJsonObject result;
    result.insert(QStringLiteral("op"), op.name);
    result.insert(QStringLiteral("result"), true);
    result.insert(QStringLiteral("scripts"), scripts);
    *output = result;
    return true;
}

bool ScriptRunner::runWriteOrRead(const ScriptOp &op, QJsonObject *output, QString *error)
{
    LogList list;
    if (!m_state->device(op.device, &list.device)) {
        if (error)
            *error = QStringLiteral("member \"device\": no device with id %1").arg(op.device);
        return false;
    }

    for (int i = 0; i < op.items.size(); ++i) {
        const WriteItemRequest &request = op.items.at(i);
        const ItemInstancePlugin *target = nullptr;
        for (const ItemInstancePlugin &item : qAsConst(list.device.items)) {
            if (request.byId ? item.id == request.itemId : item.uid == request.uid) {
                target = &item;
                break;
            }
        }
        if (!target) {
            if (error) {
                *error = QStringLiteral("member \"items[%1].item\": device %2 has no item %3")
                             .arg(i)
                             .arg(op.device)
                             .arg(request.byId ? QString::number(request.itemId)
                                               : QLatin1Char('"') + request.uid + QLatin1Char('"'));
            }
            return false;
        }
        DataItem data = request.data;
        data.item = *target;
        data.timestamp = QDateTime::currentDateTimeUtc();
        list.dataItems.append(data);
    }

    NEBInterface *plugin = m_host->plugin(error);
    if (!plugin)
        return false;
    const bool ok =
        op.kind == ScriptOp::Kind::Write ? plugin->writeData(&list) : plugin->readData(&list);
    // The host keeps the text the plug-in left in the record.
    m_state->setDeviceError(list.device.id, list.device.lastError);

    QJsonObject result;
    result.insert(QStringLiteral("op"), op.name);
    result.insert(QStringLiteral("result"), ok);
    result.insert(QStringLiteral("device"), list.device.id);
    result.insert(QStringLiteral("lastError"), list.device.lastError);
    if (op.kind == ScriptOp::Kind::Read) {
        QJsonArray dataItems;
        for (const DataItem &data : qAsConst(list.dataItems)) {
            QJsonObject entry;
            entry.insert(QStringLiteral("itemId"), data.item.id);
            entry.insert(QStringLiteral("uid"), data.item.uid);
            entry.insert(QStringLiteral("timestamp"), data.timestamp.toString(Qt::ISODateWithMs));
            QJsonObject values;
            for (auto it = data.values.constBegin(); it != data.values.constEnd(); ++it)
                values.insert(it.key(), it.value());
            entry.insert(QStringLiteral("values"), values);
            dataItems.append(entry);
        }
        result.insert(QStringLiteral("dataItems"), dataItems);
    }
    *output = result;
    return true;
}

} // namespace runner
