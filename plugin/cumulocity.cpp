// Plug-in object, host entry points, default mapping items, deferred jobs,
// quoting and logging. Holds the class-wide state (the per-device state table,
// the shim flag and the version check, under stateMutex) and the status file's
// content in memory.
#include "cumulocity.h"

#include "cumulocity_internal.h"
#include "cumulocity_operations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

using namespace CumulocityInternal;

// Every plug-in object in the process shares these statics, and destroying one leaves them as they
// are. stopPlugin, through clearRuntimeState, brings the table and both flags back to these start
// values.
QMutex Cumulocity::stateMutex;
QHash<int, Cumulocity::DeviceState> Cumulocity::deviceStates;
bool Cumulocity::serviceManagerShimConfigured = false;
bool Cumulocity::thinEdgeVersionConfirmed = false;

namespace {

// One default mapping item. Only the suffix identifies it, once internalUid has put the device id
// in front; name and description are just the texts a new item starts with.
struct DefaultItem {
    QString uidSuffix;
    QString name;
    QString description;
};

const QList<DefaultItem> &defaultItems()
{
    static const QList<DefaultItem> items = {
        {QStringLiteral("TELEMETRY"), QStringLiteral("Telemetry"),
         QStringLiteral("Auto added telemetry mapping item. Do NOT change UID.")},
        {QStringLiteral("ALARM"), QStringLiteral("Alarm"),
         QStringLiteral(
             "Auto added alarm mapping item. Do NOT change UID. Custom mapping values or "
             "input templates can use JSON like { \"severity\": \"major\", \"text\": "
             "\"Motor overheated\", \"message\": \"Motor is going to explode in "
             "30minutes\" }.")},
        {QStringLiteral("ALARM_CLEAR"), QStringLiteral("Clear Alarm"),
         QStringLiteral("Auto added alarm clear mapping item. Do NOT change UID.")},
    };
    return items;
}

// Device 7 and suffix ALARM give "7_ALARM". Items are found again by this exact text, so with
// another format ensureDefaultItems would miss the existing ones and add new ones, and values on
// the old alarm items would count as telemetry.
QString internalUid(int deviceId, const QString &suffix)
{
    return QString::number(deviceId) + QLatin1Char('_') + suffix;
}

QList<DatabaseColumnStructure> deviceSettingColumns()
{
    QList<DatabaseColumnStructure> columns;

    DatabaseColumnStructure useChildDevices(
        QStringLiteral("use_child_devices"), DatabaseColumnStructure::DataType(6), 0,
        QStringLiteral("1"),
        QStringLiteral("Create child devices in Cumulocity for each mapped device"));
    useChildDevices.insertSelectionValues(QStringLiteral("Yes"), QStringLiteral("1"));
    useChildDevices.insertSelectionValues(QStringLiteral("No"), QStringLiteral("0"));
    columns.append(useChildDevices);

    columns.append(DatabaseColumnStructure(
        QStringLiteral("location_lat"), DatabaseColumnStructure::DataType(5), 0, QString(),
        QStringLiteral("Latitude for for positioning (optional)")));
    columns.append(DatabaseColumnStructure(
        QStringLiteral("location_lng"), DatabaseColumnStructure::DataType(5), 0, QString(),
        QStringLiteral("Longitude for for positioning (optional)")));
    columns.append(DatabaseColumnStructure(QStringLiteral("location_alt"),
                                           DatabaseColumnStructure::DataType(5), 0, QString(),
                                           QStringLiteral("Altitude for positioning (optional)")));
    columns.append(DatabaseColumnStructure(
        QStringLiteral("device_id"), DatabaseColumnStructure::DataType(2), 0,
        Tools::getDefaultDeviceName(),
        QStringLiteral("Device identifier used by the Cumulocity connector profile")));

    DatabaseColumnStructure onboardingMode(
        QStringLiteral("onboarding_mode"), DatabaseColumnStructure::DataType(0), 0,
        QStringLiteral("1"), QStringLiteral("How this device should onboard to Cumulocity"));
    onboardingMode.insertSelectionValues(QStringLiteral("Manual certificate"), QStringLiteral("0"));
    onboardingMode.insertSelectionValues(QStringLiteral("One-time password (OTP)"),
                                         QStringLiteral("1"));
    columns.append(onboardingMode);

    columns.append(DatabaseColumnStructure(
        QStringLiteral("one_time_password"), DatabaseColumnStructure::DataType(2), 0, QString(),
        QStringLiteral("One-time password used when onboarding mode is OTP")));
    return columns;
}

// Takes no lock itself: the callers run it inside withDeviceState, and the pointer is good only
// for that section. The three fields are set together so that no reader sees a new verdict with
// the time or error text of an old one.
void setVerdict(Cumulocity::DeviceState *state, bool ok, const QString &error,
                const QDateTime &testedAt)
{
    state->lastConnectionTestAt = testedAt;
    state->lastConnectionTestOk = ok;
    state->lastConnectionTestError = error;
}

// What the status file says of one device instance.
struct DeviceStatus {
    QString name;
    QString deviceId;
    QString lastError;
    QDateTime changedAt;

    // The change time is left out on purpose. reportDeviceStatus compares a fresh entry that has
    // no time yet, so including it would make every report look like a change and rewrite the
    // file.
    bool sameAs(const DeviceStatus &other) const
    {
        return name == other.name && deviceId == other.deviceId && lastError == other.lastError;
    }
};

// The status file's content in memory, by host device id; statusFileFailed
// says the last write failed (retried at the next report, warned about once).
QString deviceStatusPath()
{
    return kDeviceStatusPathTemplate.arg(kDefaultProfile);
}

// Guarded by deviceStatusMutex, which is held for the file write too: the
// writes of two threads must not interleave.
QMutex deviceStatusMutex;
QMap<int, DeviceStatus> deviceStatuses;
bool statusFileFailed = false;
// The connection the file last named: a change of it rewrites the file.
CumulocityInternal::CloudConnection storedConnection;

bool sameConnection(const CumulocityInternal::CloudConnection &a,
                    const CumulocityInternal::CloudConnection &b)
{
    return a.profile == b.profile && a.joined == b.joined;
}

// Writes the status file whole: one object whose member "devices" lists every
// device in host id order with its id, name, device_id (the profile device
// id), last_error and changed_at (when that entry last changed, UTC); the
// member "profile" names the c8y profile the plug-in uses ("" is thin-edge.io's
// default profile) and "joined" says whether it joined that profile instead of
// connecting its own, so the diagnostics command checks that connection.
// Readable by its owner and group only: error texts are no one else's.
void storeDeviceStatuses(const Cumulocity &plugin)
{
    QJsonArray devices;
    for (auto it = deviceStatuses.constBegin(); it != deviceStatuses.constEnd(); ++it) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), it.key());
        entry.insert(QStringLiteral("name"), it.value().name);
        entry.insert(QStringLiteral("device_id"), it.value().deviceId);
        entry.insert(QStringLiteral("last_error"), it.value().lastError);
        entry.insert(QStringLiteral("changed_at"), isoUtcWithMilliseconds(it.value().changedAt));
        devices.append(entry);
    }
    QJsonObject document;
    document.insert(QStringLiteral("devices"), devices);
    storedConnection = CumulocityInternal::cloudConnection();
    document.insert(QStringLiteral("profile"), storedConnection.profile);
    document.insert(QStringLiteral("joined"), storedConnection.joined);
    // The file is always the plug-in's own, whatever stood at its path: the
    // directory is thin-edge.io's, whose user may put anything there.
    ForeignEntry found = ForeignEntry::None;
    const bool written = QDir().mkpath(QFileInfo(deviceStatusPath()).path())
        && writeOwnFile(deviceStatusPath(), QJsonDocument(document).toJson(QJsonDocument::Compact),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup,
                        &found);
    if (found == ForeignEntry::Removed)
        plugin.logWarning(kForeignEntryRemovedMessage + deviceStatusPath());
    if (!written && !statusFileFailed)
        plugin.logWarning(QStringLiteral("Failed to write Cumulocity device status file: ")
                          + deviceStatusPath());
    statusFileFailed = !written;
}

// Reports the device's error text to the status file when the host call ends,
// whichever way it returns.
class DeviceStatusReport {
public:
    DeviceStatusReport(Cumulocity &plugin, const DeviceInstancePlugin &device)
        : m_plugin(plugin)
        , m_device(device)
    {
    }
    ~DeviceStatusReport() { m_plugin.reportDeviceStatus(m_device); }
    // A copy would report the same device a second time from its own destructor.
    DeviceStatusReport(const DeviceStatusReport &) = delete;
    DeviceStatusReport &operator=(const DeviceStatusReport &) = delete;

private:
    // References, not copies: the destructor has to see the error text that the host call set
    // after this object was built. The device must therefore outlive the report object.
    Cumulocity &m_plugin;
    const DeviceInstancePlugin &m_device;
};

} // namespace

Cumulocity::Cumulocity(QObject *parent)
    : QObject(parent)
{
}

Cumulocity::~Cumulocity() = default;

// ---------------------------------------------------------------------------
// Host entry points
// ---------------------------------------------------------------------------

bool Cumulocity::init()
{
    m_host.initPlugin(QStringLiteral("cumulocity"), 24, {}, {}, deviceSettingColumns(), {}, true,
                      false, true, 60);

    QList<DeviceInstancePlugin> devices = m_host.getPluginDevices();
    // Done before any device step, so that later reports compare against these entries and the
    // file no longer lists devices that were removed.
    resetDeviceStatus(devices);
    // With no device left, the identity still configured on the gateway belongs to nobody and is
    // reset. A false result without an error text is passed over silently, and init goes on in
    // either case.
    if (devices.isEmpty()) {
        QString error;
        if (!resetConnectorIdentity(kDefaultProfile, nullptr,
                                    QStringLiteral("No Cumulocity connector instances remain"),
                                    &error)
            && !error.isEmpty()) {
            logWarning(QStringLiteral("Failed to reset stale Cumulocity identity after last "
                                      "instance removal. ")
                       + error);
        }
    }

    // The results of the certificate export and of the write support step are not looked at, so a
    // failure there stops neither this device's start nor the next one's. The two jobs at the end
    // work on copies of the device taken at that moment.
    for (DeviceInstancePlugin &device : devices) {
        syncConnectorCertificateExport(&device, nullptr);
        ensureDefaultItems(&device);
        ensureWritableOperationSupport(device, nullptr);
        enqueueEnsureConnectionHealthAsync(device);
        enqueueResendLocationAsync(device);
    }
    return true;
}

bool Cumulocity::readData(LogList *list)
{
    if (!list)
        return true;
    const DeviceStatusReport report(*this, list->device);

    // Until the device's external id is settled, the cloud's writes for it
    // would be taken for another device's.
    if (!deviceIdSettled(list->device))
        ensureConnectionHealth(&list->device);

    QString error;
    if (!ensureWritableOperationSupport(list->device, &error))
        logWarning(QStringLiteral("Failed to synchronize writable operation support: ") + error);

    if (!dequeuePendingWriteCommands(list))
        return false;
    if (!list->dataItems.isEmpty())
        return true;
    // A read without writes doubles as the device's connection check.
    if (!ensureConnectionHealth(&list->device))
        return false;
    enqueuePendingLocationResend(list->device);
    enqueueCertificateRenewalAsync(list->device);
    return true;
}

bool Cumulocity::getEventData(LogList *)
{
    return true;
}

bool Cumulocity::logCallback(LogList *)
{
    return true;
}

bool Cumulocity::writeData(LogList *list)
{
    if (!list)
        return true;
    // The cycle's own status report has already run when publishCycle returns, so the status file
    // holds this cycle's error text before the service health is published.
    const bool published = publishCycle(list);
    // Called after a failed cycle too, since that is what turns the service "down". It returns
    // nothing, so trouble in reporting cannot change the result the host gets.
    reportConnectorServiceHealth(list->device, published);
    return published;
}

bool Cumulocity::publishCycle(LogList *list)
{
    DeviceInstancePlugin &device = list->device;
    const DeviceStatusReport report(*this, device);
    QString error;
    if (!ensureWritableOperationSupport(device, &error))
        logWarning(QStringLiteral("Failed to synchronize writable operation support: ") + error);

    if (!ensureConnectionHealth(&device))
        return false;
    enqueuePendingLocationResend(device);
    enqueueCertificateRenewalAsync(device);

    // Segments whose registration succeeded during this call.
    QSet<QString> registeredSegments;
    for (int index = 0; index < list->dataItems.size(); ++index) {
        const DataItem &dataItem = list->dataItems.at(index);
        const MessageType type = getMessageType(dataItem.item, device.id);
        const QString segment = buildDeviceName(device, dataItem);

        if (!registeredSegments.contains(segment)) {
            QString registrationError;
            // The cloud check first: a child the cloud cannot see gets nothing published.
            if (!ensureChildDeviceRegistered(device, dataItem, &registrationError)
                || !publishChildRegistration(device, dataItem, &registrationError)) {
                device.lastError = registrationError;
                logWarning(QStringLiteral("Skipping publish because child device registration "
                                          "failed. ")
                           + registrationError);
                return false;
            }
            registeredSegments.insert(segment);
        }

        const QString topic = buildTopic(device, dataItem, type);
        const QString payload = buildPayload(dataItem, type);
        const QString itemName =
            dataItem.sourceItem.name.isEmpty() ? dataItem.item.name : dataItem.sourceItem.name;
        if (type == TELEMETRY && !admitTelemetryValue(device.id, topic, itemName, payload))
            continue;
        const bool retain = type == ALARM || type == ALARM_CLEAR;

        QString output;
        if (!publishMqttMessage(topic, payload, retain, &output)) {
            device.lastError = output;
            logWarning(QStringLiteral("Failed to publish to Cumulocity. Topic: ") + topic
                       + QStringLiteral(" Error: ") + output);
            return false;
        }
        noteValuePublished();
        if (!output.isEmpty()) {
            logWarning(QStringLiteral("tedge mqtt pub output: ") + output);
        } else {
            logDebug(QStringLiteral("Published to Cumulocity. Topic: ") + topic
                     + QStringLiteral(" Payload: ") + payload);
        }
    }
    return true;
}

bool Cumulocity::stopPlugin()
{
    // Must come before the clearing: whether a "down" is due depends on the service health kept in
    // the device state, which the next line forgets.
    reportConnectorServiceStopped();
    clearRuntimeState();
    return true;
}

// ---------------------------------------------------------------------------
// Device status file
// ---------------------------------------------------------------------------

void Cumulocity::resetDeviceStatus(const QList<DeviceInstancePlugin> &devices)
{
    QMap<int, DeviceStatus> started;
    const QDateTime now = currentUtc();
    for (const DeviceInstancePlugin &device : devices)
        started.insert(device.id,
                       {device.name, buildProfileDeviceId(device), device.lastError, now});
    QMutexLocker lock(&deviceStatusMutex);
    const bool hadEntries = !deviceStatuses.isEmpty();
    deviceStatuses = started;
    // Without a device nothing is created; a file of earlier devices is emptied.
    if (!devices.isEmpty() || hadEntries || QFileInfo::exists(deviceStatusPath()))
        storeDeviceStatuses(*this);
}

void Cumulocity::reportDeviceStatus(const DeviceInstancePlugin &device)
{
    DeviceStatus status{device.name, buildProfileDeviceId(device), device.lastError, QDateTime()};
    QMutexLocker lock(&deviceStatusMutex);
    const auto known = deviceStatuses.constFind(device.id);
    if (known != deviceStatuses.constEnd() && known.value().sameAs(status) && !statusFileFailed
        && sameConnection(storedConnection, CumulocityInternal::cloudConnection()))
        return;
    if (known == deviceStatuses.constEnd() || !known.value().sameAs(status)) {
        status.changedAt = currentUtc();
        deviceStatuses.insert(device.id, status);
    }
    storeDeviceStatuses(*this);
}

// ---------------------------------------------------------------------------
// Per-device runtime state
// ---------------------------------------------------------------------------

void Cumulocity::clearDeviceStates()
{
    // Unlike clearRuntimeState this leaves the shim flag and the version check alone, as they
    // describe the installation and not a device.
    QMutexLocker lock(&stateMutex);
    deviceStates.clear();
}

void Cumulocity::clearRuntimeState()
{
    {
        QMutexLocker lock(&stateMutex);
        serviceManagerShimConfigured = false;
        thinEdgeVersionConfirmed = false;
        deviceStates.clear();
    }
    CumulocityInternal::forgetHungPrograms();
    CumulocityInternal::setCloudConnection(CumulocityInternal::CloudConnection());
    // The files stay; what this process remembers of them goes.
    forgetIntakeRecord();
    QMutexLocker lock(&deviceStatusMutex);
    deviceStatuses.clear();
    statusFileFailed = false;
}

void Cumulocity::clearIdentityState(int deviceId)
{
    withDeviceState(deviceId, [](DeviceState &state) {
        // Everything starts over from the defaults but what does not depend on
        // the identity.
        DeviceState fresh;
        fresh.thinEdgeChecked = state.thinEdgeChecked;
        fresh.installation = state.installation;
        fresh.profileChoice = state.profileChoice;
        fresh.publish = state.publish;
        fresh.connectorService = state.connectorService;
        fresh.location = state.location;
        // Negative, not the default: nothing is known of the new identity.
        fresh.lastConnectionTestOk = false;
        state = std::move(fresh);
    });
}

void Cumulocity::recordConnectionVerdict(int deviceId, bool ok, const QString &error,
                                         const QDateTime &testedAt)
{
    // Touches the verdict only. Whether the profile counts as ready stays as it was, unlike with
    // the next two functions.
    withDeviceState(deviceId, [&](DeviceState &state) { setVerdict(&state, ok, error, testedAt); });
}

void Cumulocity::recordProfileOutcome(int deviceId, bool ready, const QString &error,
                                      const QDateTime &attemptedAt)
{
    withDeviceState(deviceId, [&](DeviceState &state) {
        state.profileReady = ready;
        state.health.profileFailedTest = false;
        setVerdict(&state, ready, error, attemptedAt);
    });
}

void Cumulocity::recordFailedConnectionTest(int deviceId, const QString &error,
                                            const QDateTime &testedAt)
{
    withDeviceState(deviceId, [&](DeviceState &state) {
        state.profileReady = false;
        state.health.profileFailedTest = true;
        setVerdict(&state, false, error, testedAt);
    });
}

QString Cumulocity::lastLocationPayload(int deviceId)
{
    // The lambda returns a QString, not a reference, so the copy is made while the mutex is still
    // held.
    return withDeviceState(deviceId,
                           [](const DeviceState &state) { return state.lastLocationPayload; });
}

void Cumulocity::rememberLocationPayload(int deviceId, const QString &payload)
{
    withDeviceState(deviceId,
                    [&payload](DeviceState &state) { state.lastLocationPayload = payload; });
}

bool Cumulocity::isServiceManagerShimConfigured()
{
    QMutexLocker lock(&stateMutex);
    return serviceManagerShimConfigured;
}

void Cumulocity::markServiceManagerShimConfigured()
{
    QMutexLocker lock(&stateMutex);
    serviceManagerShimConfigured = true;
}

bool Cumulocity::isThinEdgeVersionConfirmed()
{
    QMutexLocker lock(&stateMutex);
    return thinEdgeVersionConfirmed;
}

void Cumulocity::markThinEdgeVersionConfirmed()
{
    QMutexLocker lock(&stateMutex);
    thinEdgeVersionConfirmed = true;
}

bool Cumulocity::deviceIdSettled(const DeviceInstancePlugin &device)
{
    if (!device.settings.value(QStringLiteral("device_id")).trimmed().isEmpty())
        return true;
    return withDeviceState(device.id, [](const DeviceState &state) {
        return state.profileReady || state.lastConnectionTestAt.isValid();
    });
}

// ---------------------------------------------------------------------------
// Connection ownership
// ---------------------------------------------------------------------------

const DeviceInstancePlugin *Cumulocity::connectionOwner(const QList<DeviceInstancePlugin> &devices)
{
    for (const DeviceInstancePlugin &device : devices) {
        if (!normalizeTenantAddress(device.address).isEmpty())
            return &device;
    }
    // Without a tenant anywhere, the instances can only join a connection
    // that is there; the first of them owns what the plug-in keeps of it.
    return devices.isEmpty() ? nullptr : &devices.first();
}

bool Cumulocity::connectionOwner(DeviceInstancePlugin *owner) const
{
    // The list needs a name of its own because the pointer found below points into it; with a
    // temporary passed directly, the pointer would dangle before the copy is made.
    const QList<DeviceInstancePlugin> devices = m_host.getPluginDevices();
    const DeviceInstancePlugin *found = connectionOwner(devices);
    if (!found)
        return false;
    // A caller that only wants to know whether there is an owner may pass null.
    if (owner)
        *owner = *found;
    return true;
}

// ---------------------------------------------------------------------------
// Logging and quoting
// ---------------------------------------------------------------------------

void Cumulocity::logDebug(const QString &message) const
{
    Logger::logDebug(m_host.logSource, message);
}

void Cumulocity::logInfo(const QString &message) const
{
    Logger::logInfo(m_host.logSource, message);
}

void Cumulocity::logWarning(const QString &message) const
{
    m_host.logWarning(message);
}

void Cumulocity::logError(const QString &message) const
{
    m_host.logError(message);
}

// The constant false lets a failing step end with a single return statement. The prefix goes into
// the log only; the device's error text is the bare message.
bool Cumulocity::failDevice(DeviceInstancePlugin *device, const QString &message,
                            const QString &logPrefix) const
{
    if (device)
        device->lastError = message;
    logError(logPrefix + message);
    return false;
}

QString Cumulocity::shellQuote(const QString &value) const
{
    return shellQuoteValue(value);
}

// ---------------------------------------------------------------------------
// Default mapping items
// ---------------------------------------------------------------------------

void Cumulocity::ensureDefaultItems(DeviceInstancePlugin *device)
{
    if (!device)
        return;

    // Only the UID is compared, so a default item that was renamed or disabled is left as it is,
    // while a deleted one is added again at the next start.
    for (const DefaultItem &row : defaultItems()) {
        const QString uid = internalUid(device->id, row.uidSuffix);
        bool present = false;
        for (const ItemInstancePlugin &item : device->items) {
            if (item.uid == uid) {
                present = true;
                break;
            }
        }
        if (present)
            continue;

        ItemInstancePlugin item;
        item.deviceId = device->id;
        item.uid = uid;
        item.name = row.name;
        item.description = row.description;
        item.enabled = true;
        item.accessMode = 2; // read only: never offered for cloud writes
        m_host.addPluginItem(&item);
    }
}

bool Cumulocity::isInternalDefaultItem(const ItemInstancePlugin &item, int deviceId) const
{
    // The UID is built with the given device's id, so "7_ALARM" is internal for device 7 but not
    // for device 8.
    for (const DefaultItem &row : defaultItems()) {
        if (item.uid == internalUid(deviceId, row.uidSuffix))
            return true;
    }
    return false;
}

Cumulocity::MessageType Cumulocity::getMessageType(const ItemInstancePlugin &item,
                                                   int deviceId) const
{
    // Whole UIDs are compared, so ALARM cannot match an ALARM_CLEAR item. Whatever matches
    // neither, custom items included, is telemetry.
    if (item.uid == internalUid(deviceId, QStringLiteral("ALARM_CLEAR")))
        return ALARM_CLEAR;
    if (item.uid == internalUid(deviceId, QStringLiteral("ALARM")))
        return ALARM;
    return TELEMETRY;
}

// ---------------------------------------------------------------------------
// Deferred per-device jobs
// ---------------------------------------------------------------------------

namespace {

// Writes the bootstrap's verdict to the host, also after success so that an
// old error text disappears.
void persistConnectionStatus(const QPointer<Cumulocity> &self, DeviceInstancePlugin &copy,
                             PluginInterface &host)
{
    if (self.isNull())
        return;
    // The job works on its own copy of the device, so an error text set there would be lost if it
    // were not handed to the host here.
    if (!host.setDeviceError(copy, copy.lastError)) {
        self->logWarning(QStringLiteral("Failed to persist Cumulocity connection status to device "
                                        "last_error for device id ")
                         + QString::number(copy.id));
    }
}

// The work of one deferred job on its copy of the device; queued tells a run
// from the event loop from one at once. self is not null when it is called.
using DeviceJob =
    std::function<void(const QPointer<Cumulocity> &self, DeviceInstancePlugin &copy, bool queued)>;

// Queues the job on the application's event loop, so it runs after the
// current call has returned and not at all once the plug-in object is gone;
// without an application object it runs at once, after the warning.
void scheduleDeviceJob(Cumulocity &plugin, const DeviceInstancePlugin &device,
                       const QString &jobName, const QString &synchronousWarning,
                       const DeviceJob &work)
{
    // The job may run long after the caller's device object has gone, so it gets a copy, whose
    // values are those of the moment of scheduling.
    DeviceInstancePlugin copy = device;
    QPointer<Cumulocity> self(&plugin);
    QCoreApplication *application = QCoreApplication::instance();

    if (application) {
        plugin.logDebug(QStringLiteral("Scheduling async ") + jobName
                        + QStringLiteral(" for device id ") + QString::number(copy.id));
        // The application is the timer's context, so the job runs on the application's thread
        // whichever thread queued it. Destroying the plug-in object does not cancel the timer; the
        // QPointer test inside does that job. The lambda is mutable because the work changes the
        // captured copy.
        QTimer::singleShot(0, application, [self, copy, jobName, work]() mutable {
            if (self.isNull())
                return;
            self->logDebug(QStringLiteral("Executing async ") + jobName
                           + QStringLiteral(" for device id ") + QString::number(copy.id));
            work(self, copy, true);
        });
        return;
    }

    plugin.logWarning(synchronousWarning);
    if (self.isNull())
        return;
    work(self, copy, false);
}

} // namespace

void Cumulocity::enqueueEnsureConnectionHealthAsync(const DeviceInstancePlugin &device)
{
    scheduleDeviceJob(
        *this, device, QStringLiteral("Cumulocity connection bootstrap"),
        QStringLiteral("QCoreApplication instance is unavailable. Running connector "
                       "onboarding synchronously."),
        [](const QPointer<Cumulocity> &self, DeviceInstancePlugin &copy, bool queued) {
            const bool healthy = self->ensureConnectionHealth(&copy);
            // Only a queued run logs the failure here. In both kinds of run the error text still
            // goes to the host and the status file below.
            if (queued && !healthy && !copy.lastError.isEmpty()) {
                self->logWarning(QStringLiteral("Cumulocity connection bootstrap failed: ")
                                 + copy.lastError);
            }
            // Tested again because the health check can take long, and the plug-in object may have
            // gone in the meantime.
            if (!self.isNull()) {
                persistConnectionStatus(self, copy, self->m_host);
                self->reportDeviceStatus(copy);
            }
        });
}

void Cumulocity::enqueueResendLocationAsync(const DeviceInstancePlugin &device)
{
    scheduleDeviceJob(*this, device, QStringLiteral("location resend"),
                      QStringLiteral("QCoreApplication instance is unavailable. Running location "
                                     "resend synchronously."),
                      [](const QPointer<Cumulocity> &self, DeviceInstancePlugin &copy, bool) {
                          // Nothing is written back afterwards: unlike the bootstrap, an error
                          // text left in the copy does not reach the host from here.
                          self->resendLocation(&copy);
                      });
}

void Cumulocity::enqueuePendingLocationResend(const DeviceInstancePlugin &device)
{
    const bool pending = withDeviceState(device.id, [](DeviceState &state) {
        const bool was = state.location.resendPending;
        state.location.resendPending = false; // the queued resend sets it again if it stops
        return was;
    });
    if (pending)
        enqueueResendLocationAsync(device);
}

void Cumulocity::enqueueCertificateRenewalAsync(const DeviceInstancePlugin &device)
{
    // The renewal runs commands that take many seconds: never on the host's
    // calling thread, so without an event loop there is none.
    if (!QCoreApplication::instance())
        return;
    const QDateTime now = currentUtc();
    const bool due = withDeviceState(device.id, [&now](DeviceState &state) {
        // A check time in the future (clock set back) does not hold the next one.
        const qint64 age =
            state.renewal.checkedAt.isValid() ? state.renewal.checkedAt.secsTo(now) : -1;
        if (state.renewal.checkedAt.isValid() && age >= 0 && age < kCertificateRenewalCheckSeconds)
            return false;
        state.renewal.checkedAt = now;
        return true;
    });
    if (!due)
        return;
    scheduleDeviceJob(*this, device, QStringLiteral("certificate renewal check"), QString(),
                      [](const QPointer<Cumulocity> &self, DeviceInstancePlugin &copy, bool) {
                          self->renewCertificateIfDue(&copy);
                      });
}
