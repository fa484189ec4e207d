// The Cumulocity connector plug-in for the NEB host.
//
// One plug-in object, of class Cumulocity, serves every configured device
// instance. It publishes host values through a local thin-edge.io installation
// (MQTT on the local broker), keeps that installation onboarded and connected,
// keeps the main device's position in sync and hands cloud write operations
// back to the host. Free helpers and constants live in CumulocityInternal
// (cumulocity_internal.h; the few that another unit defines, in that unit's
// header); this header declares the whole class, grouped by the source file
// that defines each group.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QSet>
#include <QString>

#include "neb/nebinterface.h"
#include "neb/plugininterface.h"

class Cumulocity : public QObject, public NEBInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quendrix.NEB/1.0.7")
    Q_INTERFACES(NEBInterface)

public:
    // ---------------------------------------------------------------------
    // Records and class-wide state (cumulocity.cpp)
    // ---------------------------------------------------------------------

    // What kind of Cumulocity message a value becomes; follows from the
    // internal item the value arrives on.
    enum MessageType {
        TELEMETRY = 0,
        ALARM = 1,
        ALARM_CLEAR = 2,
    };

    // Registration cache of one child device.
    struct ChildState {
        QString managedObjectId;
        QString metadataSignature; // display name + "\n" + type last written
        QDateTime verifiedAt;
        QDateTime registeredAt;
        bool availabilityChecked = false;
        bool availabilityPresent = false;
        // The retained registration last published on te/device/<segment>//;
        // empty until one is published in this process.
        QString localRegistration;
    };

    // Where a write stands in the cloud's order: the operation's creation
    // time, then its id as a number. Not valid when the operation did not
    // carry both; such writes keep the order they were spooled in.
    struct WriteOrder {
        QDateTime createdAt;
        QString operationId; // decimal digits

        bool isValid() const;
        // Strictly earlier in the cloud's order; both must be valid.
        bool precedes(const WriteOrder &other) const;
    };

    // One cloud write waiting for delivery to the host.
    struct PendingWriteCommand {
        int itemId = -1;
        QString target;
        QString value;
        QDateTime receivedAt;
        WriteOrder order;
    };

    // What the units add to a device's record, one record per unit and
    // purpose. Each starts with its defaults; the connector identity reset
    // (clearIdentityState) starts the records bound to the identity over
    // whole and keeps the others whole, so a field added to a record shares
    // its record's fate.

    // thin-edge.io installation (cumulocity_profile.cpp); kept by an identity
    // reset, like thinEdgeChecked.
    struct InstallationState {
        // Why the one installation attempt of thin-edge.io failed; reported
        // again by every later call, which does not try again.
        QString thinEdgeInstallError;
        // The installation attempt is running (on the deferred job's thread).
        bool thinEdgeInstalling = false;
    };

    // Which profile the instance connects through (cumulocity_profile.cpp);
    // kept by an identity reset, which it brings about or outlives.
    struct ProfileChoiceState {
        // The tenant or device ID change that already reset the identity
        // (old tenant, old ID, new tenant, new ID). Until an enrollment for the
        // new identity succeeds, the profile still names the old one; seeing
        // that same change again must not reset and enroll again.
        QString handledIdentityChange;
        // The other connected c8y profiles (another tenant or device ID) last
        // warned about; the warning is given again only when they change.
        QString otherConnectionsWarned;
        // The other thin-edge.io c8y profile whose connection the instance
        // joined in this process (name, tenant and device ID, a line feed
        // between them), empty while it uses the plug-in's own.
        QString joinedProfile;
    };

    // Connection health beyond the cached verdict (cumulocity_profile.cpp);
    // started over by an identity reset.
    struct HealthState {
        // The health check's own connection test failed: the profile is not
        // ready, but is configured again only once that verdict is due.
        bool profileFailedTest = false;
        // When the health check last reconnected the profile because the
        // device was missing in the inventory; the next waits 120 s.
        QDateTime inventoryReconnectAt;
    };

    // Certificate renewal where thin-edge.io's timer does not run (queued by
    // cumulocity.cpp, done by cumulocity_profile.cpp): when the last check was
    // queued, the last failed renewal, and the last daily notice of the days
    // left. Started over by an identity reset.
    struct RenewalState {
        QDateTime checkedAt;
        QDateTime attemptAt;
        QDateTime noticeAt;
    };

    // Publishing of values (cumulocity_publish.cpp); kept by an identity reset.
    struct PublishState {
        // Telemetry topics whose last value was no number (and was not published);
        // the warning is given once until a number comes in between.
        QSet<QString> nonNumericTelemetry;
    };

    // The connector's service, kept on the device instance that owns the
    // connection (cumulocity_publish.cpp): the registration and the health
    // (status, a line feed, the reason) last published in this process, empty
    // before; and the publish failure last warned about, so a lasting one is
    // said once. When the registration and health were last published
    // together, and the count of broker or mapper restart findings then: either
    // going stale publishes both again. Kept by an identity reset.
    struct ConnectorServiceState {
        QString registration;
        QString health;
        QString warning;
        QDateTime announcedAt;
        unsigned announcedRestarts = 0;
    };

    // The cloud's order of delivered writes (cumulocity_operations.cpp);
    // started over by an identity reset, with the queue.
    struct WriteOrderState {
        // Per item id, the newest write delivered in the cloud's order; an
        // older one arriving later is dropped.
        QHash<int, WriteOrder> newestDeliveredWrites;
        // Item ids whose last write with a creation time had one too far
        // ahead of the clock to order by; said once until a usable one comes.
        QSet<int> futureDatedItems;
    };

    // The location resend (cumulocity_location.cpp, cumulocity.cpp); kept by
    // an identity reset.
    struct LocationState {
        // The location resend stopped for want of a connection (or a failed
        // publish): it runs again once a connection check of the device passes.
        bool resendPending = false;
    };

    // What the plug-in remembers per device instance, in memory only: the
    // fields every unit knows by name, then the units' own records.
    struct DeviceState {
        bool thinEdgeChecked = false;
        bool profileReady = false;
        bool lastConnectionTestOk = true;
        QDateTime certificateAttemptAt;
        QDateTime lastConnectionTestAt;
        QString certificateAttemptError;
        QString lastConnectionTestError;
        QString lastLocationPayload;
        QString writableItemsFingerprint;
        bool writableItemsSynced = false;
        QHash<QString, ChildState> childStates;
        QList<PendingWriteCommand> pendingWriteCommands;

        // Bound to the connector identity: an identity reset starts these over.
        HealthState health;
        RenewalState renewal;
        WriteOrderState writeOrder;
        // Not bound to it: an identity reset keeps these.
        InstallationState installation;
        ProfileChoiceState profileChoice;
        PublishState publish;
        ConnectorServiceState connectorService;
        LocationState location;
    };

    // The one way into deviceStates and serviceManagerShimConfigured: each
    // operation below holds stateMutex for one short section, and the first
    // access for a device id inserts a record with the defaults. A callback
    // runs with the mutex held, so it runs no command, touches no file and
    // calls none of these operations (the mutex is not recursive). Results come
    // back by value: no reference into the table outlives its section, since an
    // insertion may move the records.

    // fn(DeviceState &) on the device's record.
    template <typename Fn> static auto withDeviceState(int deviceId, Fn &&fn)
    {
        QMutexLocker lock(&stateMutex);
        return fn(deviceStates[deviceId]);
    }
    // fn(ChildState &) on the device's cache entry for the child, created with
    // the defaults when absent.
    template <typename Fn>
    static auto withChildState(int deviceId, const QString &childKey, Fn &&fn)
    {
        QMutexLocker lock(&stateMutex);
        return fn(deviceStates[deviceId].childStates[childKey]);
    }
    // One section over several devices: fn(stateOf), where stateOf(deviceId)
    // is the device's record.
    template <typename Fn> static auto withDeviceStates(Fn &&fn)
    {
        QMutexLocker lock(&stateMutex);
        return fn([](int deviceId) -> DeviceState & { return deviceStates[deviceId]; });
    }
    // A copy of every device's record; reading it inserts none.
    static QHash<int, DeviceState> deviceStatesSnapshot()
    {
        QMutexLocker lock(&stateMutex);
        return deviceStates;
    }
    // Forgets every device's record (a reset without a device).
    static void clearDeviceStates();
    // Forgets every device's record, the shim flag and the version check in one
    // section, then what this process remembers of the intake record and the
    // status file.
    static void clearRuntimeState();
    // Forgets what the device achieved with its connector identity; keeps what
    // does not depend on it: thinEdgeChecked and the records not bound to the
    // identity. The verdict turns negative, and is due again.
    static void clearIdentityState(int deviceId);
    // The verdict of a connection test (or an expired-certificate finding)
    // made at testedAt; an empty error text on success.
    static void recordConnectionVerdict(int deviceId, bool ok, const QString &error,
                                        const QDateTime &testedAt);
    // The outcome of a profile attempt at attemptedAt: the profile is ready
    // exactly when it succeeded, and the outcome is also the connection verdict.
    static void recordProfileOutcome(int deviceId, bool ready, const QString &error,
                                     const QDateTime &attemptedAt);
    // A failed connection test of the health check at testedAt: the negative
    // verdict, and the profile no longer counts as ready.
    static void recordFailedConnectionTest(int deviceId, const QString &error,
                                           const QDateTime &testedAt);
    // The position payload last sent to, or found matching in, Cumulocity.
    static QString lastLocationPayload(int deviceId);
    static void rememberLocationPayload(int deviceId, const QString &payload);
    static bool isServiceManagerShimConfigured();
    static void markServiceManagerShimConfigured();
    // Whether this process found thin-edge.io new enough (only a passing check
    // is remembered: thin-edge.io may be installed or upgraded later).
    static bool isThinEdgeVersionConfirmed();
    static void markThinEdgeVersionConfirmed();
    // Whether the device's external id is settled: it names a device ID of its
    // own, or its connection was judged in this process (without one, it is a
    // joined profile's, known only then).
    static bool deviceIdSettled(const DeviceInstancePlugin &device);

    explicit Cumulocity(QObject *parent = nullptr);
    ~Cumulocity() override;

    // ---------------------------------------------------------------------
    // Host entry points (cumulocity.cpp)
    // ---------------------------------------------------------------------

    // Registers the seven device setting columns and runs the start-up steps of
    // every configured device; the slow onboarding work is queued on the
    // application's event loop. Always true.
    bool init() override;
    // Takes in cloud write commands and hands the device's queued ones to the
    // host; a read without writes doubles as the connection check.
    bool readData(LogList *list) override;
    bool getEventData(LogList *list) override;
    bool logCallback(LogList *list) override;
    // Publishes the values of one cycle; false when the connection check, a
    // child registration or a publish fails. Then reports the connector's
    // service health when this device instance owns the connection.
    bool writeData(LogList *list) override;
    // Reports the connector's service "down" when it reported it before, then
    // forgets all per-device state, the shim flag and the version check.
    // Always true.
    bool stopPlugin() override;

    // Logging: debug and info go to the host Logger with the log source,
    // warnings and errors to the host interface object.
    void logDebug(const QString &message) const;
    void logInfo(const QString &message) const;
    void logWarning(const QString &message) const;
    void logError(const QString &message) const;
    // A device step failed: the message becomes the device's error text (when
    // there is a device) and is logged as an error, after logPrefix. False.
    bool failDevice(DeviceInstancePlugin *device, const QString &message,
                    const QString &logPrefix = QString()) const;

    // The value as one single-quoted shell word.
    QString shellQuote(const QString &value) const;

    // The status file (kDeviceStatusPathTemplate): each device's last error text as
    // the host keeps it. resetDeviceStatus starts it over with the configured
    // devices (init); reportDeviceStatus takes one device's error text after a
    // host call or a deferred job and rewrites the file only when it changed.
    void resetDeviceStatus(const QList<DeviceInstancePlugin> &devices);
    void reportDeviceStatus(const DeviceInstancePlugin &device);

    // ---------------------------------------------------------------------
    // Connection ownership (cumulocity.cpp)
    // ---------------------------------------------------------------------
    // The gateway has one thin-edge.io connection (one profile: one tenant, one
    // device ID, one onboarding mode). It belongs to the first device instance,
    // in the host's order, that has a tenant address; another instance may use
    // it only with the same tenant, device ID and onboarding mode. When the
    // owner is removed, the next instance owns the connection.
    // The owner among devices: the first with a tenant address, or the first
    // of all when none has one; null without devices. The pointer is into
    // devices.
    static const DeviceInstancePlugin *connectionOwner(const QList<DeviceInstancePlugin> &devices);
    // The owner among the host's configured instances, copied into *owner;
    // false (and *owner untouched) when there is none.
    bool connectionOwner(DeviceInstancePlugin *owner) const;

    // ---------------------------------------------------------------------
    // Default mapping items (cumulocity.cpp)
    // ---------------------------------------------------------------------
    void ensureDefaultItems(DeviceInstancePlugin *device);
    bool isInternalDefaultItem(const ItemInstancePlugin &item, int deviceId) const;
    MessageType getMessageType(const ItemInstancePlugin &item, int deviceId) const;

    // ---------------------------------------------------------------------
    // Deferred per-device jobs (cumulocity.cpp)
    // ---------------------------------------------------------------------
    void enqueueEnsureConnectionHealthAsync(const DeviceInstancePlugin &device);
    void enqueueResendLocationAsync(const DeviceInstancePlugin &device);
    // After a passed connection check: queues the location resend again when
    // the last one stopped before the position was sent.
    void enqueuePendingLocationResend(const DeviceInstancePlugin &device);
    // Queues the certificate renewal check (renewCertificateIfDue) unless one
    // was queued for the device within the last hour.
    void enqueueCertificateRenewalAsync(const DeviceInstancePlugin &device);

    // ---------------------------------------------------------------------
    // Text forwarders (cumulocity_internal.cpp)
    // ---------------------------------------------------------------------
    QString sanitizeTopicSegment(const QString &value) const;
    QString sanitizeAlarmTypeSegment(const QString &value) const;
    QString sanitizeMeasurementKey(const QString &value) const;
    QString normalizeTenant(const QString &value) const;
    QString wrapValueAsJson(const QString &name, const QString &value) const;
    QString normalizeJsonObject(const QString &text) const;
    bool isJsonObject(const QString &text, QJsonObject *object = nullptr) const;

    // ---------------------------------------------------------------------
    // Topics, payloads, publishing, child devices (cumulocity_publish.cpp)
    // ---------------------------------------------------------------------
    QString buildProfileDeviceId(const DeviceInstancePlugin &device);
    QString buildDeviceName(const DeviceInstancePlugin &device, const DataItem &dataItem) const;
    QString buildTopic(const DeviceInstancePlugin &device, const DataItem &dataItem,
                       MessageType type) const;
    QString buildPayload(const DataItem &dataItem, MessageType type) const;
    bool shouldTreatScalarAlarmAsCustomMessage(const DataItem &dataItem) const;
    bool publishMqttMessage(const QString &topic, const QString &payload, bool retain,
                            QString *error);
    bool ensureChildDeviceRegistered(const DeviceInstancePlugin &device, const DataItem &dataItem,
                                     QString *error);
    // Publishes the child's registration for thin-edge.io's entity store
    // (retained, on te/device/<segment>//) unless this process already did with
    // the same content, and remembers it in a file; registrations of the device
    // left under another external id are cleared first. True for the main device.
    bool publishChildRegistration(const DeviceInstancePlugin &device, const DataItem &dataItem,
                                  QString *error);
    // Clears (empty retained message) every child registration published for
    // the device instance, or for all of them when deviceId is negative, also
    // those an earlier process left; a clear that fails stays remembered and is
    // tried again at the device's next registration.
    void clearChildRegistrations(int deviceId);
    // Whether a telemetry payload is to be published: false for one that is no
    // number (an empty payload), with a warning naming the item the first time
    // after a number.
    bool admitTelemetryValue(int deviceId, const QString &topic, const QString &itemName,
                             const QString &payload);

    // The connector as a service of the main device (cumulocity_publish.cpp).
    // After a cycle of the device instance that owns the connection: its health,
    // "up" when the cycle went through, else "down" with the device's error
    // text, published only when it changed, after the service's registration
    // unless this process already published that. Both are published again
    // (retained) after the plug-in found the broker or the mapper restarted,
    // and at least every connection test interval, since a broker that
    // restarted may have lost them. Failures are warned about.
    void reportConnectorServiceHealth(const DeviceInstancePlugin &device, bool cycleOk);
    // At stop: "down", when this process reported the service's health.
    void reportConnectorServiceStopped();

    // Main managed object (cumulocity_publish.cpp)
    QString fetchMainManagedObjectId(const DeviceInstancePlugin &device, QString *error);
    QString fetchMainDevicePositionPayload(const DeviceInstancePlugin &device, QString *error);
    bool updateMainDevicePosition(const DeviceInstancePlugin &device, QString *error);

    // Mapper probe and start (cumulocity_publish.cpp)
    bool isMapperProcessRunning(const QString &profile) const;
    bool ensureMapperRunning(const QString &profile, DeviceInstancePlugin *device);

    // ---------------------------------------------------------------------
    // Onboarding and connection (cumulocity_profile.cpp), in its sections:
    // identity, installation, certificates, profile, health, daemons, renewal
    // ---------------------------------------------------------------------
    // Connector identity
    bool resetConnectorIdentity(const QString &profile, DeviceInstancePlugin *device,
                                const QString &reason, QString *error);

    // thin-edge.io installation
    bool ensureThinEdge(DeviceInstancePlugin *device);

    // Certificates and enrollment
    bool ensureDeviceCertificateConfig(DeviceInstancePlugin *device, const QString &profile,
                                       const QString &tenant, const QString &deviceId,
                                       const QString &previousTenant,
                                       const QString &previousDeviceId, bool *changed,
                                       QString *error);
    bool syncConnectorCertificateExport(const DeviceInstancePlugin *device, QString *error);
    QString buildExpiredCertificateError(const QString &profile);

    // Profile configuration and connect
    bool ensureProfile(DeviceInstancePlugin *device);

    // Connection health
    bool ensureConnectionHealth(DeviceInstancePlugin *device);

    // Service-manager shim, broker and agent
    bool ensureServiceManagerShim(DeviceInstancePlugin *device);
    bool ensureMosquittoRunning(DeviceInstancePlugin *device);
    bool ensureAgentRunning(DeviceInstancePlugin *device);

    // Certificate renewal
    // Does what thin-edge.io's renewal timer does where it is not active: a
    // certificate within its minimum validity is renewed by the tenant and the
    // profile reconnected (at most once a day while that fails). Where the
    // timer runs, the days left are reported; a certificate the tenant did not
    // issue, or a tedge without renewal, gets a daily warning instead.
    void renewCertificateIfDue(DeviceInstancePlugin *device);

    // ---------------------------------------------------------------------
    // Location (cumulocity_location.cpp)
    // ---------------------------------------------------------------------
    bool buildLocationPosition(const DeviceInstancePlugin &device, QJsonObject *position,
                               QString *error) const;
    QString buildLocationPositionPayload(const DeviceInstancePlugin &device);
    QString buildLocationPayload(const DeviceInstancePlugin &device);
    void resendLocation(DeviceInstancePlugin *device);

    // ---------------------------------------------------------------------
    // Cloud-to-device writes (cumulocity_operations.cpp)
    // ---------------------------------------------------------------------
    QList<ItemInstancePlugin> getWritableCommandItems(const DeviceInstancePlugin &device) const;
    QString buildWritableTargetId(const DeviceInstancePlugin &device,
                                  const ItemInstancePlugin &item) const;
    QString buildWritableItemsFingerprint(const DeviceInstancePlugin &device) const;
    bool syncWritableItemsFragment(const DeviceInstancePlugin &device,
                                   const QList<ItemInstancePlugin> &items,
                                   const QString &fingerprint, QString *error);
    bool ensureWritableOperationSupport(const DeviceInstancePlugin &device, QString *error);
    bool ensureCustomOperationFiles(QString *error);
    bool dequeuePendingWriteCommands(LogList *list);
    void collectPendingWriteCommands();
    int resolveWritableTargetItemId(const DeviceInstancePlugin &device,
                                    const QString &target) const;

private:
    // -- class-wide state (cumulocity.cpp), reached only through the
    // operations above --
    // Guards deviceStates, serviceManagerShimConfigured and
    // thinEdgeVersionConfirmed. Held only for short reads and writes, never
    // while a command runs or a file is written.
    static QMutex stateMutex;
    static QHash<int, DeviceState> deviceStates;
    static bool serviceManagerShimConfigured;
    static bool thinEdgeVersionConfirmed;
    // -- end --

    // -- private helpers of cumulocity.cpp --
    // The values of one cycle, as writeData publishes them.
    bool publishCycle(LogList *list);
    // -- end --

    // -- private helpers of cumulocity_publish.cpp --
    // Whether the device instance owns the connection (connectionOwner).
    bool isConnectionOwner(const DeviceInstancePlugin &device);
    // Publishes one message of the connector's service, retained; false with a
    // warning (said once while the same failure lasts) when it fails.
    bool publishConnectorServiceMessage(int deviceId, const QString &topic, const QString &payload,
                                        const QString &what);
    // -- end --

    // -- private helpers of cumulocity_location.cpp and cumulocity_operations.cpp --
    // Compact JSON with members in sorted key order and numbers as
    // CumulocityInternal::jsonNumberText writes them (cumulocity_location.cpp).
    static QString compactJsonText(const QJsonValue &value);
    // The steps of resendLocation (cumulocity_location.cpp). True when the
    // position is the one this process sent last.
    bool wasLocationSent(int deviceId, const QString &positionPayload);
    // For a position never synchronised: true when Cumulocity holds a
    // position of its own, which is then kept, or already the same one.
    bool keepsCloudLocation(const DeviceInstancePlugin &device, const QString &positionPayload);
    // Publishes one location message; false, with a warning, when it fails.
    bool publishLocationMessage(const QString &topic, const QString &payload,
                                const QString &fragment);
    // Remembers the position as synchronised, in memory and in the setting.
    void markLocationSynced(int deviceId, const QString &positionPayload);
    // The resend stopped before the position was sent: the next passed
    // connection check of the device queues it again (said at info level when
    // it was not waiting already).
    void postponeLocationResend(int deviceId);
    // -- end --

    // The host interface object; every host service is reached through it.
    mutable PluginInterface m_host;
};
