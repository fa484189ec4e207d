// The configured position of a device as location event, twin fragment and
// inventory fragment. Holds no state of its own: the position last sent is in
// the device's state and in a host setting.
#include "cumulocity.h"

#include "cumulocity_internal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

using namespace CumulocityInternal;

namespace {

// C-locale number of a setting; "nan" and "inf" parse in Qt but are no
// position (they would pass the range checks and serialise as null).
bool parseFiniteNumber(const QString &text, double *value)
{
    // Leading or trailing text makes the whole parse fail, and *value is written only on success,
    // so after a false return the caller's variable holds what it held before.
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return false;
    *value = number;
    return true;
}

// resendLocation reads this setting and markLocationSynced writes it. With a different key text, a
// device whose state holds no payload would count as never synchronised, and the position in the
// cloud would be looked up again.
QString locationSyncSettingKey(int deviceId)
{
    return QStringLiteral("cumulocity_location_sync_payload_%1").arg(deviceId);
}

// A JSON string literal exactly as QJsonDocument escapes it.
QString jsonStringText(const QString &text)
{
    // The text is wrapped in a one-element array because a document holds an array or an object at
    // its top. For the text a the array is ["a"], 5 bytes, and mid(1, 3) leaves "a" with its
    // quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Strip the surrounding "[" and "]".
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

// Recursive writer behind both location payloads. Positions are compared as text with the
// remembered, stored and cloud payloads, so equal positions must give equal text. A change of
// number format or spacing here makes every stored payload look like a changed position.
QString Cumulocity::compactJsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return jsonNumberText(value.toDouble());
    case QJsonValue::String:
        return jsonStringText(value.toString());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object: {
        // QJsonObject iterates its members in sorted key order.
        const QJsonObject object = value.toObject();
        QString text = QStringLiteral("{");
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it != object.constBegin())
                text += QLatin1Char(',');
            text += jsonStringText(it.key()) + QLatin1Char(':') + compactJsonText(it.value());
        }
        return text + QLatin1Char('}');
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        QString text = QStringLiteral("[");
        for (int i = 0; i < array.size(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            text += compactJsonText(array.at(i));
        }
        return text + QLatin1Char(']');
    }
    // Null and undefined values end here. A position cannot, since its numbers passed
    // parseFiniteNumber.
    default:
        return QStringLiteral("null");
    }
}

// Builds the object from the device's settings: lat and lng are required, alt is optional.
// *position is assigned only at the end, so a refused setting leaves the caller's object untouched
// and the reason goes to error.
bool Cumulocity::buildLocationPosition(const DeviceInstancePlugin &device, QJsonObject *position,
                                       QString *error) const
{
    if (!position)
        return fail(error, QStringLiteral("Internal error: c8y_Position output object is null."));

    double latitude = 0.0;
    double longitude = 0.0;
    // A missing setting reads as empty text, which does not parse, so absent and malformed
    // coordinates share one message.
    if (!parseFiniteNumber(device.settings.value(QStringLiteral("location_lat")).trimmed(),
                           &latitude)
        || !parseFiniteNumber(device.settings.value(QStringLiteral("location_lng")).trimmed(),
                              &longitude)) {
        return fail(error,
                    QStringLiteral("Location update skipped: configure valid location_lat and "
                                   "location_lng on the device instance."));
    }
    // The limits themselves are valid: 90 passes and 90.1 is refused. The comparison relies on the
    // finite check above, because a NaN would be neither below nor above a limit.
    if (latitude < -90.0 || latitude > 90.0)
        return fail(error,
                    QStringLiteral("Location update skipped: location_lat must be in range "
                                   "[-90, 90]."));
    if (longitude < -180.0 || longitude > 180.0)
        return fail(error,
                    QStringLiteral("Location update skipped: location_lng must be in range "
                                   "[-180, 180]."));

    QJsonObject object;
    object.insert(QStringLiteral("lat"), latitude);
    object.insert(QStringLiteral("lng"), longitude);

    // Zero latitude and longitude count as not configured unless a non-zero altitude says
    // otherwise: 0, 0 without altitude and 0, 0, 0 are refused, while 0, 0, 12 is accepted.
    bool allZero = latitude == 0.0 && longitude == 0.0;
    const QString altitudeText = device.settings.value(QStringLiteral("location_alt")).trimmed();
    // An empty altitude leaves alt out of the object instead of sending 0. A given one must be a
    // finite number but has no range limit.
    if (!altitudeText.isEmpty()) {
        double altitude = 0.0;
        if (!parseFiniteNumber(altitudeText, &altitude))
            return fail(error,
                        QStringLiteral("Location update skipped: location_alt must be numeric "
                                       "when provided."));
        object.insert(QStringLiteral("alt"), altitude);
        allZero = allZero && altitude == 0.0;
    }
    if (allZero)
        return fail(error,
                    QStringLiteral("Location update skipped: latitude, longitude, and altitude "
                                   "are all zero."));

    *position = object;
    return true;
}

namespace {

// The device's position; false, with the reason as a warning, when it has none.
bool positionOrWarning(const Cumulocity &plugin, const DeviceInstancePlugin &device,
                       QJsonObject *position)
{
    QString error;
    if (plugin.buildLocationPosition(device, position, &error))
        return true;
    plugin.logWarning(error);
    return false;
}

} // namespace

// The text that stands for a position in all comparisons. It carries no time, so it changes only
// with the position. Empty means there is no valid position, and the warning has then been logged.
QString Cumulocity::buildLocationPositionPayload(const DeviceInstancePlugin &device)
{
    QJsonObject position;
    if (!positionOrWarning(*this, device, &position))
        return QString();
    return compactJsonText(position);
}

// The event holds the current time, so two calls for the same position give different texts. That
// is why the position payload, not this one, is remembered and compared.
QString Cumulocity::buildLocationPayload(const DeviceInstancePlugin &device)
{
    QJsonObject position;
    if (!positionOrWarning(*this, device, &position))
        return QString();

    QJsonObject event = position; // top-level copies of alt, lat and lng
    event.insert(QStringLiteral("c8y_Position"), position);
    event.insert(QStringLiteral("text"), QStringLiteral("Location update"));
    event.insert(QStringLiteral("time"), isoUtcWithMilliseconds(currentUtc()));
    return compactJsonText(event);
}

// An empty remembered payload means nothing is known to be sent, so it never counts as a match.
bool Cumulocity::wasLocationSent(int deviceId, const QString &positionPayload)
{
    const QString last = lastLocationPayload(deviceId);
    if (last.isEmpty() || last != positionPayload)
        return false;
    logDebug(QStringLiteral("Skipping location resend: location is unchanged for device id ")
             + QString::number(deviceId));
    return true;
}

// Decides whether the first synchronisation must leave the cloud alone. True means the position is
// settled without publishing; false means the cloud gave no position, or could not be asked, and
// the caller should publish.
bool Cumulocity::keepsCloudLocation(const DeviceInstancePlugin &device,
                                    const QString &positionPayload)
{
    const QString idText = QString::number(device.id);
    QString error;
    const QString cloudPayload = fetchMainDevicePositionPayload(device, &error);
    if (cloudPayload == positionPayload) {
        markLocationSynced(device.id, positionPayload);
        logDebug(QStringLiteral("Skipping location resend: Cumulocity already matches NEB "
                                "location for device id ")
                 + idText);
        return true;
    }
    // The cloud holds a different position, yet the local one is marked as synchronised. With 10
    // configured and 20 in the cloud, 10 is recorded and 20 stays. Once the setting becomes 11,
    // the stored payload is neither empty nor equal, so resendLocation publishes 11 without asking
    // the cloud.
    if (!cloudPayload.isEmpty()) {
        markLocationSynced(device.id, positionPayload);
        logInfo(QStringLiteral("Skipping location resend: preserving Cumulocity location "
                               "until NEB location changes again for device id ")
                + idText);
        return true;
    }
    // A failed lookup does not hold the position back: it is logged for debugging and the caller
    // goes on to publish.
    if (!error.isEmpty())
        logDebug(QStringLiteral("Unable to compare current Cumulocity location before "
                                "resend: ")
                 + error);
    return false;
}

// The fragment name serves only the warning; it is not part of the message.
bool Cumulocity::publishLocationMessage(const QString &topic, const QString &payload,
                                        const QString &fragment)
{
    QString error;
    if (publishMqttMessage(topic, payload, false, &error))
        return true;
    logWarning(QStringLiteral("tedge mqtt pub output (") + fragment + QStringLiteral("): ")
               + error);
    return false;
}

// Both places are written together: the state answers wasLocationSent, and the setting answers
// resendLocation when the state has no matching payload.
void Cumulocity::markLocationSynced(int deviceId, const QString &positionPayload)
{
    m_host.setSetting(locationSyncSettingKey(deviceId), positionPayload);
    rememberLocationPayload(deviceId, positionPayload);
}

void Cumulocity::postponeLocationResend(int deviceId)
{
    // The flag is read and set in one state access, so repeated failures log the wait once for as
    // long as the flag stays set.
    const bool first = withDeviceState(deviceId, [](DeviceState &state) {
        const bool was = state.location.resendPending;
        state.location.resendPending = true;
        return !was;
    });
    if (first)
        logInfo(QStringLiteral("Location resend waits for a working Cumulocity connection for "
                               "device id ")
                + QString::number(deviceId));
}

// Local comparisons come first, so an unchanged position ends before the connection checks. Then
// the event, the twin fragment and the inventory are sent in that order, and the position is
// marked last.
void Cumulocity::resendLocation(DeviceInstancePlugin *device)
{
    if (!device)
        return;

    const QString positionPayload = buildLocationPositionPayload(*device);
    if (positionPayload.isEmpty() || wasLocationSent(device->id, positionPayload))
        return;

    const QString synced = m_host.getSetting(locationSyncSettingKey(device->id)).trimmed();
    if (!synced.isEmpty() && synced == positionPayload) {
        // Copies the stored payload into the state, so the next call already ends at
        // wasLocationSent.
        rememberLocationPayload(device->id, positionPayload);
        logDebug(QStringLiteral("Skipping location resend: NEB location is unchanged since last "
                                "sync for device id ")
                 + QString::number(device->id));
        return;
    }

    const QString eventPayload = buildLocationPayload(*device);
    if (eventPayload.isEmpty())
        return;

    // The checks run left to right and stop at the first failure. Nothing has been published or
    // marked yet, so a later call starts over with the position configured then.
    if (!ensureThinEdge(device) || !ensureProfile(device) || !ensureConnectionHealth(device)) {
        postponeLocationResend(device->id);
        return;
    }

    // Never synchronised: Cumulocity may already hold a position of its own.
    if (synced.isEmpty() && keepsCloudLocation(*device, positionPayload))
        return;

    if (!publishLocationMessage(kLocationEventTopic, eventPayload,
                                QStringLiteral("c8y_LocationUpdate"))) {
        postponeLocationResend(device->id);
        return;
    }
    logInfo(QStringLiteral("Resent location event on init. Topic: ") + kLocationEventTopic
            + QStringLiteral(" Payload: ") + eventPayload);

    // If this fails after the event went out, the position stays unmarked. A later attempt repeats
    // both messages, so the same position may appear as two events.
    if (!publishLocationMessage(kPositionTwinTopic, positionPayload,
                                QStringLiteral("c8y_Position"))) {
        postponeLocationResend(device->id);
        return;
    }

    // A failed inventory update only warns. The position is still marked below, so this failure
    // alone does not cause another send.
    QString updateError;
    if (!updateMainDevicePosition(*device, &updateError))
        logWarning(updateError);

    markLocationSynced(device->id, positionPayload);
    logInfo(QStringLiteral("Resent c8y_Position fragment on init. Topic: ") + kPositionTwinTopic
            + QStringLiteral(" Payload: ") + positionPayload);
}
