// The configured position of a device as location event, twin fragment and
// inventory fragment.
#include "cumulocity.h"

#include "cumulocity_internal.h"

using namespace CumulocityInternal;

// STUB-BEGIN (replaced by the real implementation)
bool Cumulocity::buildLocationPosition(const DeviceInstancePlugin &, QJsonObject *, QString *) const { return false; }
QString Cumulocity::buildLocationPositionPayload(const DeviceInstancePlugin &) { return QString(); }
QString Cumulocity::buildLocationPayload(const DeviceInstancePlugin &) { return QString(); }
void Cumulocity::resendLocation(DeviceInstancePlugin *) {}
// STUB-END
