// Cloud-to-device writes: the writable item catalogue, the custom operation
// and its handler program, and the intake of write commands.
#include "cumulocity.h"

#include "cumulocity_internal.h"

using namespace CumulocityInternal;

// STUB-BEGIN (replaced by the real implementation)
QList<ItemInstancePlugin> Cumulocity::getWritableCommandItems(const DeviceInstancePlugin &) const { return {}; }
QString Cumulocity::buildWritableTargetId(const DeviceInstancePlugin &, const ItemInstancePlugin &) const { return QString(); }
QString Cumulocity::buildWritableItemsFingerprint(const DeviceInstancePlugin &) const { return QString(); }
bool Cumulocity::syncWritableItemsFragment(const DeviceInstancePlugin &, const QList<ItemInstancePlugin> &, const QString &, QString *) { return false; }
bool Cumulocity::ensureWritableOperationSupport(const DeviceInstancePlugin &, QString *) { return false; }
bool Cumulocity::ensureCustomOperationFiles(QString *) { return false; }
bool Cumulocity::dequeuePendingWriteCommands(LogList *) { return true; }
void Cumulocity::collectPendingWriteCommands() {}
int Cumulocity::resolveWritableTargetItemId(const DeviceInstancePlugin &, const QString &) const { return -1; }
// STUB-END
