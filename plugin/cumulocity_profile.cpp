// Connector identity, thin-edge.io installation, certificates, the service
// shim, broker and agent supervision, the cloud profile and its connection,
// and the connection health check.
#include "cumulocity.h"

#include "cumulocity_internal.h"

using namespace CumulocityInternal;

// ===========================================================================
// Identity, certificates, shim, broker and agent
// ===========================================================================

// STUB-BEGIN identity (replaced by the real implementation)
bool Cumulocity::resetConnectorIdentity(const QString &, DeviceInstancePlugin *, const QString &, QString *) { return false; }
bool Cumulocity::ensureThinEdge(DeviceInstancePlugin *) { return false; }
bool Cumulocity::ensureDeviceCertificateConfig(DeviceInstancePlugin *, const QString &, const QString &, const QString &, const QString &, const QString &, bool *, QString *) { return false; }
bool Cumulocity::syncConnectorCertificateExport(const DeviceInstancePlugin *, QString *) { return false; }
QString Cumulocity::buildExpiredCertificateError(const QString &) { return QString(); }
bool Cumulocity::ensureServiceManagerShim(DeviceInstancePlugin *) { return false; }
bool Cumulocity::ensureMosquittoRunning(DeviceInstancePlugin *) { return false; }
bool Cumulocity::ensureAgentRunning(DeviceInstancePlugin *) { return false; }
// STUB-END identity

// ===========================================================================
// Profile configuration, connect and recovery, connection health
// ===========================================================================

// STUB-BEGIN profile (replaced by the real implementation)
bool Cumulocity::ensureProfile(DeviceInstancePlugin *) { return false; }
bool Cumulocity::ensureConnectionHealth(DeviceInstancePlugin *) { return false; }
// STUB-END profile
