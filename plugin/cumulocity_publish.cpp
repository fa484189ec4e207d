// Topics, payloads, MQTT publishing, child devices, the main managed object,
// the mapper probe and start and the bridge announcement.
#include "cumulocity.h"

#include "cumulocity_internal.h"

using namespace CumulocityInternal;

// STUB-BEGIN (replaced by the real implementation)
QString Cumulocity::buildProfileDeviceId(const DeviceInstancePlugin &) { return QString(); }
QString Cumulocity::buildDeviceName(const DeviceInstancePlugin &, const DataItem &) const { return QStringLiteral("main"); }
QString Cumulocity::buildTopic(const DeviceInstancePlugin &, const DataItem &, MessageType) const { return QString(); }
QString Cumulocity::buildPayload(const DataItem &, MessageType) const { return QString(); }
bool Cumulocity::shouldTreatScalarAlarmAsCustomMessage(const DataItem &) const { return false; }
bool Cumulocity::publishMqttMessage(const QString &, const QString &, bool, QString *) { return false; }
bool Cumulocity::ensureChildDeviceRegistered(const DeviceInstancePlugin &, const DataItem &, QString *) { return false; }
QString Cumulocity::fetchMainManagedObjectId(const DeviceInstancePlugin &, QString *) { return QString(); }
QString Cumulocity::fetchMainDevicePositionPayload(const DeviceInstancePlugin &, QString *) { return QString(); }
bool Cumulocity::updateMainDevicePosition(const DeviceInstancePlugin &, QString *) { return false; }
bool Cumulocity::isMapperProcessRunning(const QString &) const { return false; }
bool Cumulocity::ensureMapperRunning(const QString &, DeviceInstancePlugin *) { return false; }
void Cumulocity::publishEmbeddedBridgeHealth(const QString &) {}
// STUB-END
