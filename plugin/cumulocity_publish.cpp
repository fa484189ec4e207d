// Topics, payloads, MQTT publishing, child devices, the connector's service,
// the main managed object, the mapper probe and start. Holds the MQTT
// publisher chosen once per process and the registry of child registrations
// left on the broker (kept in a file); the rest of its memory is in each
// device's state (childStates, publish, connectorService).
#include "cumulocity.h"

#include "cumulocity_internal.h"
#include "cumulocity_publish_testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString runTrimmed(const HostCommand &command)
{
    return runHostCommand(command).trimmed();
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
    // A joined profile's device is the instance's when it names none.
    if (id.isEmpty())
        id = cloudConnection().deviceId;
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
    QString typeSegment =
        type == TELEMETRY ? sanitizeTopicSegmentValue(name) : sanitizeAlarmTypeSegmentValue(name);
    if (typeSegment.isEmpty())
        typeSegment = QStringLiteral("value");
    const QString channel = type == TELEMETRY ? QStringLiteral("m") : QStringLiteral("a");
    // One pass, so a "%" inside a value is never expanded again.
    return QStringLiteral("te/device/%1///%2/%3").arg(segment, channel, typeSegment);
}

namespace {

// thin-edge.io's mapper knows the four severities only in lower case and
// raises an alarm of any other severity text as MINOR.
QJsonObject withKnownSeverityInLowerCase(QJsonObject object)
{
    const QJsonValue severity = object.value(QStringLiteral("severity"));
    if (!severity.isString())
        return object;
    const QString lower = severity.toString().trimmed().toLower();
    static const QStringList known{QStringLiteral("critical"), QStringLiteral("major"),
                                   QStringLiteral("minor"), QStringLiteral("warning")};
    if (known.contains(lower))
        object.insert(QStringLiteral("severity"), lower);
    return object;
}

} // namespace

QString Cumulocity::buildPayload(const DataItem &dataItem, MessageType type) const
{
    if (type == ALARM_CLEAR)
        return QString();

    const QString value = dataItem.values.value(QStringLiteral("value")).trimmed();
    if (type == ALARM) {
        QJsonObject object;
        if (parseJsonObjectText(value, &object))
            return compactJson(withKnownSeverityInLowerCase(object));
        if (!value.isEmpty() && shouldTreatScalarAlarmAsCustomMessage(dataItem))
            return compactJson(QJsonObject{{QStringLiteral("message"), value}});
        return QStringLiteral("{}");
    }

    const QString name =
        dataItem.sourceItem.name.isEmpty() ? dataItem.item.name : dataItem.sourceItem.name;
    QString key = sanitizeMeasurementKeyValue(name);
    if (key.isEmpty())
        key = QStringLiteral("value");
    // thin-edge.io refuses a whole measurement with a boolean or null member and
    // skips a text one: only numbers are sent.
    return telemetryPayloadText(key, value);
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
            if (!runTrimmed(toolProbeCommand(QStringLiteral("mosquitto_pub"))).isEmpty()) {
                publisherCommand = QStringLiteral("mosquitto_pub");
            } else if (!runTrimmed(toolProbeCommand(QStringLiteral("tedge"))).isEmpty()) {
                publisherCommand = QStringLiteral("tedge");
            }
            publisherResolved = true;
        }
        publisher = publisherCommand;
    }

    if (publisher.isEmpty())
        return fail(error, QStringLiteral("No MQTT publish command is available."));

    const HostCommand command = mqttPublishCommand(publisher, topic, payload, retain);

    // The shell gets the whole line as one argument, and the kernel refuses to
    // start a program with an argument beyond 128 KiB: the runner would then
    // print nothing, which reads as success although nothing was published.
    // The line runs under the wrapper at times, which quotes it once more: a
    // quote grows to five bytes, and the wrapper adds less than 200. Only a
    // line that could then pass the limit is measured wrapped.
    constexpr int kMaxCommandLineBytes = 128 * 1024 - 1;
    const QByteArray plain = command.line.toLocal8Bit();
    const int lineBytes = plain.size() * 5 + 200 <= kMaxCommandLineBytes
        ? plain.size()
        : boundedCommandLine(command).toLocal8Bit().size();
    if (lineBytes > kMaxCommandLineBytes) {
        return fail(error,
                    QStringLiteral("MQTT message too large to publish: the command line has %1 "
                                   "bytes, the limit is %2.")
                        .arg(lineBytes)
                        .arg(kMaxCommandLineBytes));
    }

    CommandEnd end = CommandEnd::Finished;
    const QString output = runHostCommand(command, &end).trimmed();
    // A broker that takes the connection and never answers: the message was
    // not delivered, whatever the publisher printed until then. One that
    // answered only after the limit may have taken it: its output tells.
    if (end == CommandEnd::CutOff || (end == CommandEnd::Late && commandHasError(output))) {
        return fail(error,
                    QStringLiteral("The local MQTT broker (127.0.0.1:1883) did not take the "
                                   "message within %1 seconds; it was not published.")
                        .arg(command.limitSeconds));
    }
    if (end == CommandEnd::Held) {
        return fail(error,
                    QStringLiteral("The local MQTT broker (127.0.0.1:1883) did not take a "
                                   "message within %1 seconds less than %2 seconds ago; "
                                   "this one was not published.")
                        .arg(command.limitSeconds)
                        .arg(kHungProgramHoldSeconds));
    }
    if (!commandHasError(output)) {
        setError(error, formatCommandOutput(output));
        return true;
    }
    // Retained messages may not have outlived the broker that failed here.
    noteBrokerOrMapperRestart();
    if (output.contains(QLatin1String("Connection refused"), Qt::CaseInsensitive)) {
        return fail(error,
                    QStringLiteral("The local MQTT broker (Mosquitto, 127.0.0.1:1883) "
                                   "refused the connection: it is not running or not "
                                   "listening there. ")
                        + formatCommandOutput(output));
    }
    return fail(error, formatCommandOutput(output));
}

// ---------------------------------------------------------------------------
// Child device registration
// ---------------------------------------------------------------------------

namespace {

// What names a child device in the cloud, and the metadata it carries there.
struct ChildIdentity {
    QString key; // the device's topic segment
    QString displayName;
    QString type;
    QString externalId;
    QString encodedId;
    QString signature; // display name + "\n" + type
};

// The child's display name and type (the source device's name and plug-in,
// where given), its external id under the main device's, and their signature.
ChildIdentity describeChild(const QString &key, const QString &mainId, const DataItem &dataItem)
{
    ChildIdentity child;
    child.key = key;
    child.displayName = dataItem.sourceDevice.name.trimmed();
    if (child.displayName.isEmpty())
        child.displayName = key;
    child.type = dataItem.sourcePlugin.pluginName.trimmed();
    if (child.type.isEmpty())
        child.type = kChildDefaultType;
    child.externalId = mainId + QStringLiteral(":device:") + key;
    child.encodedId = percentEncodeExternalId(child.externalId);
    child.signature = child.displayName + QLatin1Char('\n') + child.type;
    return child;
}

// The child a value belongs to, through the plug-in's naming rules; an empty
// key for a value of the main device. False, with the error, when the main
// device has no id to put the child under.
bool identifyChild(Cumulocity &plugin, const DeviceInstancePlugin &device, const DataItem &dataItem,
                   ChildIdentity *child, QString *error)
{
    const QString childKey = plugin.buildDeviceName(device, dataItem);
    if (childKey == kMainSegment) {
        *child = ChildIdentity();
        return true;
    }
    const QString mainId = plugin.buildProfileDeviceId(device);
    if (mainId.isEmpty()) {
        return fail(error,
                    QStringLiteral("Profile device ID is empty. Cannot register child device."));
    }
    *child = describeChild(childKey, mainId, dataItem);
    return true;
}

// A field of a SmartREST line: a comma would split it, a line break end it.
QString smartRestField(QString text)
{
    text.replace(QLatin1Char(','), QLatin1Char('_'))
        .replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// A cached registration verified moments ago, with this metadata and the
// availability fragment in place, spares every look-up.
bool isChildRegistrationTrusted(const Cumulocity::ChildState &cached, const QString &signature,
                                const QDateTime &now)
{
    return !cached.managedObjectId.isEmpty() && cached.metadataSignature == signature
        && isRecent(cached.verifiedAt, now, kChildTrustSeconds) && cached.availabilityChecked
        && cached.availabilityPresent;
}

enum class ChildRegistration {
    Failed,
    NotVisibleYet, // sent; the next call finishes the work
    Visible,
};

// Registers a child the identity proxy does not know, through SmartREST.
ChildRegistration registerChild(Cumulocity &plugin, int deviceId, const ChildIdentity &child,
                                const QDateTime &now, QString *error)
{
    plugin.logDebug(
        QStringLiteral("Child device missing in Cumulocity. Re-registering external ID ")
        + child.externalId + QStringLiteral(" using SmartREST."));

    const QString message =
        QStringLiteral("101,%1,%2,%3,false")
            .arg(child.externalId, smartRestField(child.displayName), smartRestField(child.type));
    QString publishError;
    if (!plugin.publishMqttMessage(smartRestTopic(), message, false, &publishError)) {
        fail(error,
             QStringLiteral("Failed to register child device '") + child.displayName
                 + QStringLiteral("'. ") + publishError);
        return ChildRegistration::Failed;
    }

    Cumulocity::withChildState(deviceId, child.key, [&now](Cumulocity::ChildState &entry) {
        entry.registeredAt = now;
        entry.verifiedAt = now;
        entry.managedObjectId.clear();
        entry.availabilityChecked = false;
        entry.availabilityPresent = false;
    });

    if (runTrimmed(identityStatusCommand(child.encodedId)) != QLatin1String("200"))
        return ChildRegistration::NotVisibleYet;
    return ChildRegistration::Visible;
}

// The child's managed object id: the cached one, else looked up and cached.
QString resolveChildManagedObjectId(int deviceId, const ChildIdentity &child,
                                    const QString &cachedId, QString *error)
{
    QString managedObjectId = cachedId;
    if (managedObjectId.isEmpty())
        managedObjectId = runTrimmed(managedObjectIdCommand(child.encodedId));
    if (managedObjectId.isEmpty()) {
        fail(error,
             QStringLiteral("Failed to resolve managed object ID for child device '")
                 + child.displayName + QStringLiteral("'."));
        return QString();
    }
    Cumulocity::withChildState(deviceId, child.key,
                               [&managedObjectId](Cumulocity::ChildState &entry) {
                                   entry.managedObjectId = managedObjectId;
                               });
    return managedObjectId;
}

// Whether the managed object carries c8y_RequiredAvailability; the answer is cached.
bool checkChildAvailability(int deviceId, const QString &childKey, const QString &managedObjectId)
{
    const bool present =
        runTrimmed(requiredAvailabilityCommand(managedObjectId)) == QLatin1String("1");
    Cumulocity::withChildState(deviceId, childKey, [present](Cumulocity::ChildState &entry) {
        entry.availabilityChecked = true;
        entry.availabilityPresent = present;
    });
    return present;
}

// Writes the child's name and type, with the availability fragment when it
// is owed, and caches the registration as complete.
bool writeChildMetadata(int deviceId, const ChildIdentity &child, const QString &managedObjectId,
                        bool writeAvailability, const QDateTime &now, QString *error)
{
    QJsonObject body{{QStringLiteral("name"), child.displayName},
                     {QStringLiteral("type"), child.type}};
    if (writeAvailability) {
        body.insert(
            QStringLiteral("c8y_RequiredAvailability"),
            QJsonObject{{QStringLiteral("responseInterval"), kChildRequiredAvailabilityMinutes}});
    }
    const QString updateStatus =
        runTrimmed(inventoryPutCommand(managedObjectId, compactJson(body)));
    if (!isUpdateAccepted(updateStatus)) {
        return fail(error,
                    QStringLiteral("Failed to update child device metadata for '")
                        + child.displayName + QStringLiteral("'. HTTP status: ") + updateStatus);
    }

    Cumulocity::withChildState(deviceId, child.key, [&](Cumulocity::ChildState &entry) {
        entry.metadataSignature = child.signature;
        entry.managedObjectId = managedObjectId;
        entry.verifiedAt = now;
        entry.availabilityChecked = true;
        entry.availabilityPresent = true;
    });
    return true;
}

} // namespace

bool Cumulocity::ensureChildDeviceRegistered(const DeviceInstancePlugin &device,
                                             const DataItem &dataItem, QString *error)
{
    const QDateTime now = currentUtc();
    ChildIdentity child;
    if (!identifyChild(*this, device, dataItem, &child, error))
        return false;
    if (child.key.isEmpty())
        return true; // a value of the main device

    // A copy: an absent child reads as the defaults, and no entry is made yet.
    const ChildState cached = withDeviceState(device.id, [&child](const DeviceState &state) {
        return state.childStates.value(child.key);
    });
    if (isChildRegistrationTrusted(cached, child.signature, now))
        return true;

    const QString status = runTrimmed(identityStatusCommand(child.encodedId));
    bool registeredNow = false;
    if (status == QLatin1String("404")) {
        // A registration sent moments ago may not be visible yet.
        if (isRecent(cached.registeredAt, now, kChildRegistrationGraceSeconds))
            return true;
        const ChildRegistration registration = registerChild(*this, device.id, child, now, error);
        if (registration != ChildRegistration::Visible)
            return registration == ChildRegistration::NotVisibleYet;
        registeredNow = true;
    } else if (status != QLatin1String("200")) {
        return fail(error,
                    QStringLiteral("Child device '") + child.displayName
                        + QStringLiteral("' is not visible in the Cumulocity identity proxy. "
                                         "HTTP status: ")
                        + status);
    }

    withChildState(device.id, child.key, [&now](ChildState &entry) { entry.verifiedAt = now; });
    // An earlier registration whose metadata was never written also owes the
    // availability fragment.
    const bool availabilityDue =
        registeredNow || (cached.registeredAt.isValid() && cached.metadataSignature.isEmpty());

    const QString managedObjectId = resolveChildManagedObjectId(
        device.id, child, registeredNow ? QString() : cached.managedObjectId, error);
    if (managedObjectId.isEmpty())
        return false;

    const bool availabilityPresent = checkChildAvailability(device.id, child.key, managedObjectId);
    const bool writeAvailability = availabilityDue || !availabilityPresent;
    if (child.signature == cached.metadataSignature && !writeAvailability)
        return true;
    return writeChildMetadata(device.id, child, managedObjectId, writeAvailability, now, error);
}

namespace {

QString childRegistrationTopic(const QString &segment)
{
    return QStringLiteral("te/device/%1//").arg(segment);
}

// The registrations this plug-in has left retained on the broker, kept in a
// file so that another process (after a restart of the host) still knows
// them: a JSON object of child segment -> {"@id": external id, "device":
// device instance id}. An entry stays until its registration is cleared.
QMutex childRegistryMutex;

QString childRegistryPath()
{
    return kConnectorKeyDir + QStringLiteral("/.cumulocity-")
        + connectorProfileSuffix(kDefaultProfile) + QStringLiteral("-child-registrations.json");
}

// The file lies in the certificate directory, which thin-edge.io's user may
// own: only the plug-in's own regular file with one name counts, opened
// without following a link and read up to a bound.
constexpr qint64 kMaxChildRegistryBytes = 1024 * 1024;

QJsonObject readChildRegistry()
{
    const int fd = ::open(QFile::encodeName(childRegistryPath()).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QJsonObject();
    struct stat status;
    QByteArray content;
    const bool own = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && status.st_uid == ::geteuid() && status.st_nlink == 1
        && readOpenFile(fd, kMaxChildRegistryBytes, &content);
    ::close(fd);
    return own ? QJsonDocument::fromJson(content).object() : QJsonObject();
}

// Whatever else stood at the name is removed first, so the file always ends
// the plug-in's own.
void writeChildRegistry(const QJsonObject &registry)
{
    ForeignEntry found = ForeignEntry::None;
    writeOwnFile(childRegistryPath(), QJsonDocument(registry).toJson(QJsonDocument::Compact),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner, &found);
}

// Clears the retained registration of each remembered child of the device
// (every device when deviceId is negative) that the predicate picks; one whose
// clear fails stays remembered, so a later call tries it again. Returns the
// segments picked; those whose clear failed, with the publish error, go into
// failed.
template <typename Pick>
QSet<QString> clearRememberedRegistrations(Cumulocity &plugin, int deviceId, Pick pick,
                                           QHash<QString, QString> *failed = nullptr)
{
    QMutexLocker lock(&childRegistryMutex);
    QJsonObject registry = readChildRegistry();
    QSet<QString> picked;
    bool changed = false;
    for (const QString &segment : registry.keys()) {
        const QJsonObject entry = registry.value(segment).toObject();
        const int owner = entry.value(QStringLiteral("device")).toInt(-1);
        if ((deviceId >= 0 && owner != deviceId)
            || !pick(segment, entry.value(QStringLiteral("@id")).toString()))
            continue;
        picked.insert(segment);
        QString publishError;
        if (!plugin.publishMqttMessage(childRegistrationTopic(segment), QString(), true,
                                       &publishError)) {
            if (failed)
                failed->insert(segment, publishError);
            continue;
        }
        registry.remove(segment);
        changed = true;
    }
    if (changed)
        writeChildRegistry(registry);
    return picked;
}

} // namespace

// thin-edge.io's mapper sends nothing of a child its entity store does not
// know. Its agent registers a child on its first data message, but without an
// external id, so each mapper would put it under its own device id
// ("<device id>:device:<segment>"); and a mapper keeps the first external id,
// name and type it learns for an entity. So the plug-in registers each child
// itself, under the external id it uses everywhere else, and clears a
// registration it left under another id before it registers the child anew.
bool Cumulocity::publishChildRegistration(const DeviceInstancePlugin &device,
                                          const DataItem &dataItem, QString *error)
{
    ChildIdentity child;
    if (!identifyChild(*this, device, dataItem, &child, error))
        return false;
    if (child.key.isEmpty())
        return true; // a value of the main device
    const QString payload =
        compactJson(QJsonObject{{QStringLiteral("@type"), QStringLiteral("child-device")},
                                {QStringLiteral("@id"), child.externalId},
                                {QStringLiteral("name"), child.displayName},
                                {QStringLiteral("type"), child.type}});
    const QString published = withDeviceState(device.id, [&child](const DeviceState &state) {
        return state.childStates.value(child.key).localRegistration;
    });
    if (published == payload)
        return true;

    // Registrations left under an earlier device id (by an earlier process, or
    // a clear that failed) would keep their children there.
    // The mapper keeps the external id it knows until the registration is
    // cleared: this child's new one waits for that clear.
    const QString mainPart = child.externalId.left(child.externalId.size() - child.key.size());
    QHash<QString, QString> notCleared;
    clearRememberedRegistrations(
        *this, device.id,
        [&mainPart](const QString &segment, const QString &externalId) {
            return externalId != mainPart + segment;
        },
        &notCleared);

    QString publishError = notCleared.value(child.key);
    if (notCleared.contains(child.key)
        || !publishMqttMessage(childRegistrationTopic(child.key), payload, true, &publishError)) {
        return fail(error,
                    QStringLiteral("Failed to register child device '") + child.displayName
                        + QStringLiteral("'. ") + publishError);
    }
    withChildState(device.id, child.key,
                   [&payload](ChildState &entry) { entry.localRegistration = payload; });
    QMutexLocker lock(&childRegistryMutex);
    QJsonObject registry = readChildRegistry();
    const QJsonObject entry{{QStringLiteral("@id"), child.externalId},
                            {QStringLiteral("device"), device.id}};
    if (registry.value(child.key).toObject() != entry) {
        registry.insert(child.key, entry);
        writeChildRegistry(registry);
    }
    return true;
}

void Cumulocity::clearChildRegistrations(int deviceId)
{
    const QSet<QString> remembered = clearRememberedRegistrations(
        *this, deviceId, [](const QString &, const QString &) { return true; });
    // Registrations this process could not remember in the file.
    const QHash<int, DeviceState> states = deviceStatesSnapshot();
    for (auto device = states.constBegin(); device != states.constEnd(); ++device) {
        if (deviceId >= 0 && device.key() != deviceId)
            continue;
        for (auto child = device->childStates.constBegin(); child != device->childStates.constEnd();
             ++child) {
            if (child->localRegistration.isEmpty())
                continue;
            if (!remembered.contains(child.key()))
                publishMqttMessage(childRegistrationTopic(child.key()), QString(), true, nullptr);
            withChildState(device.key(), child.key(),
                           [](ChildState &entry) { entry.localRegistration.clear(); });
        }
    }
}

bool Cumulocity::admitTelemetryValue(int deviceId, const QString &topic, const QString &itemName,
                                     const QString &payload)
{
    const bool numeric = !payload.isEmpty();
    const bool warn = withDeviceState(deviceId, [&](DeviceState &state) {
        if (numeric) {
            state.publish.nonNumericTelemetry.remove(topic);
            return false;
        }
        if (state.publish.nonNumericTelemetry.contains(topic))
            return false;
        state.publish.nonNumericTelemetry.insert(topic);
        return true;
    });
    if (warn) {
        logWarning(QStringLiteral("Telemetry value of item '") + itemName
                   + QStringLiteral("' is not a number and is not published."));
    }
    return numeric;
}

// ---------------------------------------------------------------------------
// The connector as a service of the main device
// ---------------------------------------------------------------------------
// The plug-in publishes through short-lived processes and so has no last will:
// a host that ends without stopPlugin leaves the service "up".

namespace {

const QString kServiceUp = QStringLiteral("up");
const QString kServiceDown = QStringLiteral("down");
// Warnings, each followed by the publisher's output.
const QString kServiceAnnounceFailedMessage =
    QStringLiteral("Failed to announce the Cumulocity connector service: ");
const QString kServiceHealthFailedMessage =
    QStringLiteral("Failed to report the Cumulocity connector service health: ");

// thin-edge.io's entity store takes the name and type of a service from its
// registration; the mapper makes every other member a fragment of the service.
QString connectorServiceRegistration()
{
    return compactJson(
        QJsonObject{{QStringLiteral("@type"), QStringLiteral("service")},
                    {QStringLiteral("name"), kConnectorServiceName},
                    {QStringLiteral("type"), QStringLiteral("service")},
                    {QStringLiteral("version"), QStringLiteral(NEB_CUMULOCITY_VERSION)}});
}

// A health message as thin-edge.io's services write it (pid, status, time in
// Unix seconds), with the reason of a "down" where there is one.
QString connectorServiceHealth(const QString &status, const QString &reason)
{
    QJsonObject health{{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("time"), currentUtc().toSecsSinceEpoch()}};
    if (!reason.isEmpty())
        health.insert(QStringLiteral("reason"), reason);
    return compactJson(health);
}

} // namespace

bool Cumulocity::isConnectionOwner(const DeviceInstancePlugin &device)
{
    DeviceInstancePlugin owner;
    return connectionOwner(&owner) && owner.id == device.id;
}

bool Cumulocity::publishConnectorServiceMessage(int deviceId, const QString &topic,
                                                const QString &payload, const QString &what)
{
    QString error;
    const bool published = publishMqttMessage(topic, payload, true, &error);
    if (published)
        return true;
    // Cleared once a whole report went through, so a registration that passes
    // between two failed health reports does not repeat the warning.
    const QString warning = what + error;
    const bool warn = withDeviceState(deviceId, [&warning](DeviceState &state) {
        const bool changed = state.connectorService.warning != warning;
        state.connectorService.warning = warning;
        return changed;
    });
    if (warn)
        logWarning(warning);
    return published;
}

void Cumulocity::reportConnectorServiceHealth(const DeviceInstancePlugin &device, bool cycleOk)
{
    if (!isConnectionOwner(device))
        return;
    const QString status = cycleOk ? kServiceUp : kServiceDown;
    // Only the plug-in's own sentence is published: the broker hands the
    // retained message to every local user, and the error text may hold what
    // a tool printed or a log held.
    const QString reason = cycleOk ? QString() : connectorServiceReason(device.lastError);
    const QString health = status + QLatin1Char('\n') + reason;
    const QString registration = connectorServiceRegistration();
    const QDateTime now = currentUtc();
    const unsigned restarts = brokerOrMapperRestarts();
    struct Published {
        QString registration;
        QString health;
        bool stale;
    };
    const Published published = withDeviceState(device.id, [&](const DeviceState &state) {
        const qint64 age = state.connectorService.announcedAt.isValid()
            ? state.connectorService.announcedAt.secsTo(now)
            : -1;
        const bool stale = !state.connectorService.announcedAt.isValid() || age < 0
            || age >= kConnectionTestIntervalSeconds
            || state.connectorService.announcedRestarts != restarts;
        return Published{state.connectorService.registration, state.connectorService.health, stale};
    });
    if (!published.stale && published.registration == registration && published.health == health)
        return;

    if (published.stale || published.registration != registration) {
        if (!publishConnectorServiceMessage(device.id, kConnectorServiceTopic, registration,
                                            kServiceAnnounceFailedMessage)) {
            return;
        }
        withDeviceState(device.id, [&registration](DeviceState &state) {
            state.connectorService.registration = registration;
        });
    }
    if (!publishConnectorServiceMessage(device.id, kConnectorServiceHealthTopic,
                                        connectorServiceHealth(status, reason),
                                        kServiceHealthFailedMessage)) {
        return;
    }
    withDeviceState(device.id, [&](DeviceState &state) {
        state.connectorService.warning.clear();
        state.connectorService.health = health;
        state.connectorService.announcedAt = now;
        state.connectorService.announcedRestarts = restarts;
    });
}

void Cumulocity::reportConnectorServiceStopped()
{
    const QHash<int, DeviceState> states = deviceStatesSnapshot();
    for (auto state = states.constBegin(); state != states.constEnd(); ++state) {
        if (state->connectorService.health.isEmpty())
            continue;
        publishConnectorServiceMessage(state.key(), kConnectorServiceHealthTopic,
                                       connectorServiceHealth(kServiceDown, QString()),
                                       kServiceHealthFailedMessage);
        return; // one service per connection
    }
}

// ---------------------------------------------------------------------------
// Main managed object
// ---------------------------------------------------------------------------

QString Cumulocity::fetchMainManagedObjectId(const DeviceInstancePlugin &device, QString *error)
{
    const QString externalId = buildProfileDeviceId(device).trimmed();
    if (externalId.isEmpty()) {
        setError(error,
                 QStringLiteral("Profile device ID is empty. Cannot resolve main managed "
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
        setError(error,
                 QStringLiteral("Current c8y_Position is empty or unavailable on the main "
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
// Mapper probe and start
// ---------------------------------------------------------------------------
// The mapper's built-in bridge reports its own health, retained, with "down"
// as its last will; nothing here announces it, or a real "down" would be
// overwritten.

bool Cumulocity::isMapperProcessRunning(const QString &profile) const
{
    return !runTrimmed(mapperProbeCommand(profile)).isEmpty();
}

bool Cumulocity::ensureMapperRunning(const QString &profile, DeviceInstancePlugin *device)
{
    if (isMapperProcessRunning(profile))
        return true;

    // The service manager first; the background starts cover a gateway without one.
    QList<HostCommand> commands =
        mapperStartCommands(profile, daemonLogForAppend(mapperLogPath(profile)));
    commands.prepend(serviceManagerStartCommand(mapperServiceName(profile)));

    for (const HostCommand &command : commands) {
        const QString raw = runHostCommand(command.followedBy(QStringLiteral(" 2>&1")));
        const QString output = formatCommandOutput(raw.trimmed());
        if (!output.isEmpty() && !commandHasError(raw))
            logInfo(QStringLiteral("Mapper start attempt output: ") + output);
        runHostCommand(pauseCommand(1));

        if (isMapperProcessRunning(profile)) {
            noteBrokerOrMapperRestart();
            QString message =
                QStringLiteral("Mapper process started after command: ") + command.line;
            if (!output.isEmpty())
                message += QStringLiteral(". Output: ") + output;
            logInfo(message);
            return true;
        }
    }

    const QString tail = isTrustedDaemonLog(mapperLogPath(profile))
        ? formatCommandOutput(runTrimmed(mapperLogTailCommand(profile)))
        : QString();
    QString message = kMapperNotRunningMessage.arg(profile);
    if (!tail.isEmpty())
        message += QStringLiteral(" Mapper log tail: ") + tail;
    return failDevice(device, message);
}
