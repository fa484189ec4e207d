// Topics, payloads, MQTT publishing, child devices, the main managed object,
// the mapper probe and start and the bridge announcement.
#include "cumulocity.h"

#include "cumulocity_internal.h"
#include "cumulocity_publish_testing.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

using namespace CumulocityInternal;

namespace {

const QString kChildDefaultType = QStringLiteral("thin-edge.io-child");
const QString kMainSegment = QStringLiteral("main");
constexpr qint64 kChildTrustSeconds = 29;
constexpr qint64 kChildRegistrationGraceSeconds = 4;

// The publisher is chosen once per process; afterwards both values are only
// read. A mutex rather than a once-flag, so tests can undo the choice.
QMutex publisherMutex;
bool publisherResolved = false;
QString publisherCommand;

QString runTrimmed(const QString &command)
{
    return Tools::executeShellCommand(command, true).trimmed();
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// True when `since` is valid and at most `seconds` whole seconds before `now`.
// A time later than now (clock set back) counts as recent.
bool isRecent(const QDateTime &since, const QDateTime &now, qint64 seconds)
{
    return since.isValid() && since.secsTo(now) <= seconds;
}

bool isUpdateAccepted(const QString &status)
{
    return status == QLatin1String("200") || status == QLatin1String("204");
}

} // namespace

namespace CumulocityInternal {

void resetMqttPublisherForTesting()
{
    QMutexLocker lock(&publisherMutex);
    publisherResolved = false;
    publisherCommand.clear();
}

} // namespace CumulocityInternal

// ---------------------------------------------------------------------------
// Topics and payloads
// ---------------------------------------------------------------------------

QString Cumulocity::buildProfileDeviceId(const DeviceInstancePlugin &device)
{
    QString id = device.settings.value(QStringLiteral("device_id")).trimmed();
    if (id.isEmpty())
        id = Tools::getDefaultDeviceName().trimmed();
    if (id.isEmpty())
        id = m_host.getUuid().trimmed();
    if (id.isEmpty())
        id = QStringLiteral("vozarozavo-%1").arg(device.id);
    return id;
}

QString Cumulocity::buildDeviceName(const DeviceInstancePlugin &device,
                                    const DataItem &dataItem) const
{
    // Only text that converts to the integer 1 turns child devices on.
    const bool childDevices =
        device.settings.value(QStringLiteral("use_child_devices"), QStringLiteral("1")).toInt()
        == 1;

    QString name = kMainSegment;
    if (childDevices) {
        if (!dataItem.sourceDevice.name.isEmpty())
            name = dataItem.sourceDevice.name;
        else if (!dataItem.sourceDevice.address.isEmpty())
            name = dataItem.sourceDevice.address;
    }
    const QString cleaned = sanitizeTopicSegmentValue(name);
    return cleaned.isEmpty() ? kMainSegment : cleaned;
}

QString Cumulocity::buildTopic(const DeviceInstancePlugin &device, const DataItem &dataItem,
                               MessageType type) const
{
    const QString segment = buildDeviceName(device, dataItem);
    const QString name =
        dataItem.sourceItem.name.isEmpty() ? dataItem.item.name : dataItem.sourceItem.name;
    QString typeSegment = type == TELEMETRY ? sanitizeTopicSegmentValue(name)
                                            : sanitizeAlarmTypeSegmentValue(name);
    if (typeSegment.isEmpty())
        typeSegment = QStringLiteral("value");
    const QString channel = type == TELEMETRY ? QStringLiteral("m") : QStringLiteral("a");
    // One pass, so a "%" inside a value is never expanded again.
    return QStringLiteral("te/device/%1///%2/%3").arg(segment, channel, typeSegment);
}

QString Cumulocity::buildPayload(const DataItem &dataItem, MessageType type) const
{
    if (type == ALARM_CLEAR)
        return QString();

    const QString value = dataItem.values.value(QStringLiteral("value")).trimmed();
    const QString object = normalizeJsonObjectText(value);
    if (!object.isEmpty())
        return object;

    if (type == ALARM) {
        if (!value.isEmpty() && shouldTreatScalarAlarmAsCustomMessage(dataItem))
            return compactJson(QJsonObject{{QStringLiteral("message"), value}});
        return QStringLiteral("{}");
    }

    const QString name =
        dataItem.sourceItem.name.isEmpty() ? dataItem.item.name : dataItem.sourceItem.name;
    QString key = sanitizeMeasurementKeyValue(name);
    if (key.isEmpty())
        key = QStringLiteral("value");
    return wrapValueAsJsonValue(key, value);
}

bool Cumulocity::shouldTreatScalarAlarmAsCustomMessage(const DataItem &dataItem) const
{
    if (!dataItem.item.settings.value(QStringLiteral("item_prescript")).trimmed().isEmpty())
        return true;
    if (!dataItem.isMapping())
        return false;
    for (const Mapping &mapping : dataItem.item.mappings) {
        if (mapping.id == dataItem.mappingId
            && static_cast<quint16>(mapping.selector) == dataItem.mappingSelector
            && mapping.kind == 1
            && !mapping.values.value(QStringLiteral("value")).trimmed().isEmpty()) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// MQTT publishing
// ---------------------------------------------------------------------------

bool Cumulocity::publishMqttMessage(const QString &topic, const QString &payload, bool retain,
                                    QString *error)
{
    QString publisher;
    {
        // The probes run under the lock so two first publishes never both
        // choose; every later call only reads.
        QMutexLocker lock(&publisherMutex);
        if (!publisherResolved) {
            if (!Tools::executeShellCommand(toolProbeCommand(QStringLiteral("mosquitto_pub")),
                                            false)
                     .trimmed()
                     .isEmpty()) {
                publisherCommand = QStringLiteral("mosquitto_pub");
            } else if (!Tools::executeShellCommand(toolProbeCommand(QStringLiteral("tedge")), false)
                            .trimmed()
                            .isEmpty()) {
                publisherCommand = QStringLiteral("tedge");
            }
            publisherResolved = true;
        }
        publisher = publisherCommand;
    }

    if (publisher.isEmpty())
        return fail(error, QStringLiteral("No MQTT publish command is available."));

    const QString line = mqttPublishCommand(publisher, topic, payload, retain);

    // The shell gets the whole line as one argument, and the kernel refuses to
    // start a program with an argument beyond 128 KiB: the runner would then
    // print nothing, which reads as success although nothing was published.
    constexpr int kMaxCommandLineBytes = 128 * 1024 - 1;
    const int lineBytes = line.toLocal8Bit().size();
    if (lineBytes > kMaxCommandLineBytes) {
        return fail(error,
                    QStringLiteral("MQTT message too large to publish: the command line has %1 "
                                   "bytes, the limit is %2.")
                        .arg(lineBytes)
                        .arg(kMaxCommandLineBytes));
    }

    const QString output = Tools::executeShellCommand(line, true).trimmed();
    setError(error, formatCommandOutput(output));
    return !commandHasError(output);
}

// ---------------------------------------------------------------------------
// Child device registration
// ---------------------------------------------------------------------------

bool Cumulocity::ensureChildDeviceRegistered(const DeviceInstancePlugin &device,
                                             const DataItem &dataItem, QString *error)
{
    const QDateTime now = currentUtc();
    const QString childKey = buildDeviceName(device, dataItem);
    if (childKey == kMainSegment)
        return true;

    QString displayName = dataItem.sourceDevice.name.trimmed();
    if (displayName.isEmpty())
        displayName = childKey;
    QString type = dataItem.sourcePlugin.pluginName.trimmed();
    if (type.isEmpty())
        type = kChildDefaultType;

    const QString mainId = buildProfileDeviceId(device);
    if (mainId.isEmpty()) {
        return fail(error,
                    QStringLiteral("Profile device ID is empty. Cannot register child device."));
    }
    const QString externalId = mainId + QStringLiteral(":device:") + childKey;
    const QString encodedId = percentEncodeExternalId(externalId);
    const QString signature = displayName + QLatin1Char('\n') + type;

    // A copy: an absent child reads as the defaults, and no entry is made yet.
    const ChildState cached = withDeviceState(device.id, [&childKey](const DeviceState &state) {
        return state.childStates.value(childKey);
    });

    if (!cached.managedObjectId.isEmpty() && cached.metadataSignature == signature
        && isRecent(cached.verifiedAt, now, kChildTrustSeconds) && cached.availabilityChecked
        && cached.availabilityPresent) {
        return true;
    }

    QString status = runTrimmed(identityStatusCommand(encodedId));
    bool registeredNow = false;

    if (status == QLatin1String("404")) {
        // A registration sent moments ago may not be visible yet.
        if (isRecent(cached.registeredAt, now, kChildRegistrationGraceSeconds))
            return true;

        logDebug(QStringLiteral("Child device missing in Cumulocity. Re-registering external ID ")
                 + externalId + QStringLiteral(" using SmartREST."));

        QString smartRestName = displayName;
        smartRestName.replace(QLatin1Char(','), QLatin1Char('_'))
            .replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        QString smartRestType = type;
        smartRestType.replace(QLatin1Char(','), QLatin1Char('_'))
            .replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        const QString message = QStringLiteral("101,%1,%2,%3,false")
                                    .arg(externalId, smartRestName, smartRestType);

        QString publishError;
        if (!publishMqttMessage(kProfileTopicPrefix + QStringLiteral("/s/us"), message, false, &publishError)) {
            return fail(error,
                        QStringLiteral("Failed to register child device '") + displayName
                            + QStringLiteral("'. ") + publishError);
        }

        withChildState(device.id, childKey, [&now](ChildState &entry) {
            entry.registeredAt = now;
            entry.verifiedAt = now;
            entry.managedObjectId.clear();
            entry.availabilityChecked = false;
            entry.availabilityPresent = false;
        });

        status = runTrimmed(identityStatusCommand(encodedId));
        if (status != QLatin1String("200"))
            return true; // registered, not visible yet: the next call finishes
        registeredNow = true;
    } else if (status != QLatin1String("200")) {
        return fail(error,
                    QStringLiteral("Child device '") + displayName
                        + QStringLiteral("' is not visible in the Cumulocity identity proxy. "
                                         "HTTP status: ")
                        + status);
    }

    withChildState(device.id, childKey, [&now](ChildState &entry) { entry.verifiedAt = now; });
    // An earlier registration whose metadata was never written also owes the
    // availability fragment.
    const bool availabilityDue = registeredNow
        || (cached.registeredAt.isValid() && cached.metadataSignature.isEmpty());

    QString managedObjectId = registeredNow ? QString() : cached.managedObjectId;
    if (managedObjectId.isEmpty())
        managedObjectId = runTrimmed(managedObjectIdCommand(encodedId));
    if (managedObjectId.isEmpty()) {
        return fail(error,
                    QStringLiteral("Failed to resolve managed object ID for child device '")
                        + displayName + QStringLiteral("'."));
    }
    withChildState(device.id, childKey, [&managedObjectId](ChildState &entry) {
        entry.managedObjectId = managedObjectId;
    });

    const QString availabilityOutput = runTrimmed(requiredAvailabilityCommand(managedObjectId));
    const bool availabilityPresent = availabilityOutput == QLatin1String("1");
    withChildState(device.id, childKey, [availabilityPresent](ChildState &entry) {
        entry.availabilityChecked = true;
        entry.availabilityPresent = availabilityPresent;
    });

    const bool writeAvailability = availabilityDue || !availabilityPresent;
    if (signature == cached.metadataSignature && !writeAvailability)
        return true;

    QJsonObject body{{QStringLiteral("name"), displayName}, {QStringLiteral("type"), type}};
    if (writeAvailability) {
        body.insert(QStringLiteral("c8y_RequiredAvailability"),
                    QJsonObject{{QStringLiteral("responseInterval"),
                                 kChildRequiredAvailabilityMinutes}});
    }
    const QString updateStatus =
        runTrimmed(inventoryPutCommand(managedObjectId, compactJson(body)));
    if (!isUpdateAccepted(updateStatus)) {
        return fail(error,
                    QStringLiteral("Failed to update child device metadata for '") + displayName
                        + QStringLiteral("'. HTTP status: ") + updateStatus);
    }

    withChildState(device.id, childKey, [&](ChildState &entry) {
        entry.metadataSignature = signature;
        entry.managedObjectId = managedObjectId;
        entry.verifiedAt = now;
        entry.availabilityChecked = true;
        entry.availabilityPresent = true;
    });
    return true;
}

// ---------------------------------------------------------------------------
// Main managed object
// ---------------------------------------------------------------------------

QString Cumulocity::fetchMainManagedObjectId(const DeviceInstancePlugin &device, QString *error)
{
    const QString externalId = buildProfileDeviceId(device).trimmed();
    if (externalId.isEmpty()) {
        setError(error, QStringLiteral("Profile device ID is empty. Cannot resolve main managed "
                                       "object ID."));
        return QString();
    }
    const QString id = runTrimmed(managedObjectIdCommand(percentEncodeExternalId(externalId)));
    if (id.isEmpty())
        setError(error, QStringLiteral("Failed to resolve main managed object ID."));
    return id;
}

QString Cumulocity::fetchMainDevicePositionPayload(const DeviceInstancePlugin &device,
                                                   QString *error)
{
    const QString id = fetchMainManagedObjectId(device, error);
    if (id.isEmpty())
        return QString();

    const QString position = runTrimmed(positionReadCommand(id));
    if (position.isEmpty()) {
        setError(error, QStringLiteral("Current c8y_Position is empty or unavailable on the main "
                                       "managed object."));
    }
    return position;
}

bool Cumulocity::updateMainDevicePosition(const DeviceInstancePlugin &device, QString *error)
{
    QJsonObject position;
    QString positionError;
    if (!buildLocationPosition(device, &position, &positionError))
        return fail(error, positionError);

    const QString id = fetchMainManagedObjectId(device, error);
    if (id.isEmpty())
        return false;

    // The numbers as the twin fragment and the location event write them.
    const QString body = compactJsonText(QJsonObject{{QStringLiteral("c8y_Position"), position}});
    const QString status = runTrimmed(inventoryPutCommand(id, body));
    if (isUpdateAccepted(status))
        return true;
    return fail(
        error,
        QStringLiteral("Failed to update c8y_Position on main managed object. HTTP status: ")
            + status);
}

// ---------------------------------------------------------------------------
// Mapper probe, start and bridge announcement
// ---------------------------------------------------------------------------

bool Cumulocity::isMapperProcessRunning(const QString &profile) const
{
    // The profile holds only letters and "_", so it goes into the pattern as is.
    if (!runTrimmed(mapperProbeCommand(profile)).isEmpty())
        return true;
    if (!profile.isEmpty())
        return false;
    return !runTrimmed(anyMapperProbeCommand()).isEmpty();
}

bool Cumulocity::ensureMapperRunning(const QString &profile, DeviceInstancePlugin *device)
{
    if (isMapperProcessRunning(profile)) {
        // Refreshes the announcement's time on every check.
        publishEmbeddedBridgeHealth(profile);
        return true;
    }

    // The service manager first; the background starts cover a gateway without one.
    QStringList commands = mapperStartCommands(profile);
    commands.prepend(QStringLiteral("tedgectl start tedge-mapper-c8y@") + shellQuote(profile));

    for (const QString &command : commands) {
        const QString raw = Tools::executeShellCommand(command + QStringLiteral(" 2>&1"), true);
        const QString output = formatCommandOutput(raw.trimmed());
        if (!output.isEmpty() && !commandHasError(raw))
            logInfo(QStringLiteral("Mapper start attempt output: ") + output);
        Tools::executeShellCommand(QStringLiteral("sleep 1"), true);

        if (isMapperProcessRunning(profile)) {
            publishEmbeddedBridgeHealth(profile);
            QString message = QStringLiteral("Mapper process started after command: ") + command;
            if (!output.isEmpty())
                message += QStringLiteral(". Output: ") + output;
            logInfo(message);
            return true;
        }
    }

    const QString tail = formatCommandOutput(runTrimmed(mapperLogTailCommand(profile)));
    QString message = QStringLiteral("tedge-mapper is not running for profile '") + profile
        + QStringLiteral("'.");
    if (!tail.isEmpty())
        message += QStringLiteral(" Mapper log tail: ") + tail;
    return failDevice(device, message);
}

void Cumulocity::publishEmbeddedBridgeHealth(const QString &profile)
{
    if (profile.trimmed().isEmpty())
        return;

    // Only a mapper with the profile on its command line gets announced.
    const QString pid = runTrimmed(mapperPidCommand(profile));
    if (pid.isEmpty())
        return;

    const QString serviceName = bridgeServiceName(profile);
    const QString serviceTopic = bridgeServiceTopic(profile);
    const QString time =
        QString::number(static_cast<double>(currentUtc().toMSecsSinceEpoch()) / 1000.0, 'f', 6);

    const QList<QPair<QString, QString>> messages = {
        {serviceTopic,
         QStringLiteral("{\"@parent\":\"device/main//\",\"@type\":\"service\",\"name\":\"%1\","
                        "\"type\":\"service\"}")
             .arg(serviceName)},
        {serviceTopic + QStringLiteral("/twin/name"),
         QLatin1Char('"') + serviceName + QLatin1Char('"')},
        {serviceTopic + QStringLiteral("/twin/type"), QStringLiteral("\"service\"")},
        {serviceTopic + QStringLiteral("/status/health"),
         QStringLiteral("{\"pid\":%1,\"status\":\"up\",\"time\":%2}").arg(pid, time)},
    };
    // A failed publish does not hold back the later ones.
    for (const auto &message : messages)
        publishMqttMessage(message.first, message.second, true, nullptr);
}
