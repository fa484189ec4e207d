// A small NEB plug-in that exercises neb-host for its tests: it reports what
// the runner hands it through its log calls and uses every host service the
// runner records, so a test can check the runner end to end.
#include "neb/nebinterface.h"
#include "neb/plugininterface.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

namespace {

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// False both on another thread and when no application exists, so callers need no null check of
// their own.
bool onApplicationThread()
{
    QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The compact form has no line breaks, and JSON escapes those inside strings, so a whole report
// stays on one log line.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A meeting point for writes on different host threads: each write that
// asks for it arrives and waits (at most five seconds) until `count` writes
// have arrived. Only calls that really run at the same time all meet.
bool meetOtherCalls(int count)
{
    // These are shared by all callers in the process, and the mutex guards the count. With a count
    // of 2, the first call raises arrivals to 1 and waits; the second raises it to 2, wakes the
    // first, and both return true. Nothing lowers arrivals, so calls that timed out stay counted.
    static QMutex mutex;
    static QWaitCondition arrived;
    static int arrivals = 0;
    QMutexLocker lock(&mutex);
    ++arrivals;
    arrived.wakeAll();
    // One deadline covers the whole loop, so a wake-up that comes too early does not restart the
    // five seconds.
    QDeadlineTimer deadline(5000);
    while (arrivals < count) {
        // The wait releases the mutex, which lets other calls arrive, and takes it again before
        // returning. The last arrival can slip in around the timeout, hence the final comparison.
        if (!arrived.wait(&mutex, deadline))
            return arrivals >= count;
    }
    return true;
}

} // namespace

class ProbePlugin : public QObject, public NEBInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quendrix.NEB/1.0.7")
    Q_INTERFACES(NEBInterface)

public:
    ~ProbePlugin() override
    {
        Logger::logInfo(m_host.logSource,
                        QStringLiteral("destroyed app=")
                            + yesNo(QCoreApplication::instance() != nullptr));
    }

    bool init() override
    {
        QCoreApplication *application = QCoreApplication::instance();
        const QList<DeviceInstancePlugin> devices = m_host.getPluginDevices();
        QStringList ids;
        for (const DeviceInstancePlugin &device : devices)
            ids << QString::number(device.id);
        Logger::logInfo(m_host.logSource,
                        QStringLiteral("init devices=%1 app=%2 applicationThread=%3 pluginId=%4 "
                                       "uuid=%5 defaultDeviceName=%6 setting=%7")
                            .arg(ids.join(QLatin1Char(',')), yesNo(application != nullptr),
                                 yesNo(onApplicationThread()))
                            .arg(m_host.pluginId)
                            .arg(m_host.getUuid(), Tools::getDefaultDeviceName(),
                                 m_host.getSetting(QStringLiteral("probe_in"))));
        Logger::logDebug(m_host.logSource, QStringLiteral("debug line"));
        m_host.logWarning(QStringLiteral("warning line"));
        m_host.logError(QStringLiteral("error line with \"quotes\"\nand a newline"));

        const QString output =
            Tools::executeShellCommand(QStringLiteral("printf 'probe-output'"), true);
        Logger::logInfo(m_host.logSource, QStringLiteral("command output=") + output);

        m_host.setSetting(QStringLiteral("probe_init"), QStringLiteral("done"));

        for (FileInstancePlugin file :
             m_host.getPluginFiles(QStringLiteral("probe"), false, false)) {
            if (file.fileName == QLatin1String("old.txt"))
                m_host.deletePluginFile(&file);
        }
        FileInstancePlugin added;
        added.name = QStringLiteral("Probe file");
        added.description = QStringLiteral("Added by the probe");
        added.size = -1;
        added.fileName = QStringLiteral("probe.txt");
        m_host.addPluginFile(&added);
        Logger::logInfo(m_host.logSource, QStringLiteral("added file id=%1").arg(added.id));

        for (const DeviceInstancePlugin &device : devices) {
            ItemInstancePlugin item;
            item.deviceId = device.id;
            item.uid = QStringLiteral("%1_PROBE").arg(device.id);
            item.name = QStringLiteral("Probe");
            item.enabled = true;
            item.accessMode = 2;
            bool present = false;
            for (const ItemInstancePlugin &existing : device.items)
                present = present || existing.uid == item.uid;
            if (!present)
                m_host.addPluginItem(&item);

            if (!application) {
                m_host.logWarning(QStringLiteral("no application"));
                continue;
            }
            QPointer<ProbePlugin> self(this);
            DeviceInstancePlugin copy = device;
            QTimer::singleShot(0, application, [self, copy]() mutable {
                if (self.isNull())
                    return;
                // Slow on purpose: only a real drain waits for it.
                QThread::msleep(300);
                self->m_host.setDeviceError(copy, QStringLiteral("deferred %1").arg(copy.id));
                Logger::logInfo(self->m_host.logSource,
                                QStringLiteral("job %1 applicationThread=%2")
                                    .arg(copy.id)
                                    .arg(yesNo(onApplicationThread())));
            });
        }
        return true;
    }

    bool readData(LogList *list) override
    {
        // A missing list or a device without items yields no data and reports failure.
        if (!list || list->device.items.isEmpty())
            return false;
        DataItem data;
        data.item = list->device.items.first();
        data.values.insert(QStringLiteral("value"), QStringLiteral("42"));
        // Fixed, in UTC and with milliseconds, so a test can compare the exact time in any time
        // zone.
        data.timestamp = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
        list->dataItems.append(data);
        return true;
    }

    bool getEventData(LogList *) override { return true; }

    bool logCallback(LogList *) override { return true; }

    bool writeData(LogList *list) override
    {
        if (!list)
            return false;
        QJsonArray items;
        for (const DataItem &data : list->dataItems) {
            QJsonObject entry;
            entry.insert(QStringLiteral("itemId"), data.item.id);
            entry.insert(QStringLiteral("uid"), data.item.uid);
            entry.insert(QStringLiteral("itemName"), data.item.name);
            entry.insert(QStringLiteral("hasValue"), data.values.contains(QStringLiteral("value")));
            entry.insert(QStringLiteral("value"), data.values.value(QStringLiteral("value")));
            entry.insert(QStringLiteral("sourceDeviceName"), data.sourceDevice.name);
            entry.insert(QStringLiteral("sourceDeviceAddress"), data.sourceDevice.address);
            entry.insert(QStringLiteral("sourceItemName"), data.sourceItem.name);
            entry.insert(QStringLiteral("sourcePluginName"), data.sourcePlugin.pluginName);
            entry.insert(QStringLiteral("mappingId"), data.mappingId);
            entry.insert(QStringLiteral("mappingSelector"), data.mappingSelector);
            entry.insert(QStringLiteral("timestampValid"), data.timestamp.isValid());
            items.append(entry);
        }
        QJsonObject report;
        const int rendezvous =
            list->device.settings.value(QStringLiteral("probe_rendezvous")).toInt();
        if (rendezvous > 0)
            report.insert(QStringLiteral("met"), meetOtherCalls(rendezvous));
        report.insert(QStringLiteral("thread"),
                      QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId())));
        report.insert(QStringLiteral("deviceId"), list->device.id);
        report.insert(QStringLiteral("deviceName"), list->device.name);
        report.insert(QStringLiteral("deviceAddress"), list->device.address);
        report.insert(QStringLiteral("lastErrorIn"), list->device.lastError);
        report.insert(QStringLiteral("itemCount"), list->device.items.size());
        report.insert(QStringLiteral("applicationThread"), onApplicationThread());
        report.insert(QStringLiteral("dataItems"), items);
        Logger::logInfo(m_host.logSource, QStringLiteral("write ") + compact(report));
        list->device.lastError = QStringLiteral("written %1").arg(list->dataItems.size());
        return true;
    }

    // Reports false so a test sees the plug-in's own result.
    bool stopPlugin() override { return false; }

private:
    PluginInterface m_host;
};

#include "probe_plugin.moc"
