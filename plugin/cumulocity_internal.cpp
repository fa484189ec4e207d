// Stateless helpers of the connector.
#include "cumulocity_internal.h"

#include "cumulocity.h"

#include <QMutex>
#include <QMutexLocker>

namespace CumulocityInternal {

namespace {
QMutex clockMutex;
std::function<QDateTime()> clockOverride;
} // namespace

QDateTime currentUtc()
{
    QMutexLocker lock(&clockMutex);
    if (clockOverride)
        return clockOverride().toUTC();
    return QDateTime::currentDateTimeUtc();
}

void setClockForTesting(std::function<QDateTime()> clock)
{
    QMutexLocker lock(&clockMutex);
    clockOverride = std::move(clock);
}

// STUB-BEGIN (replaced by the real implementation)
QString prepareShellCommand(const QString &command, bool) { return command; }
bool runShellCommandWithTimeout(const QString &, bool, int, QString *, QString *) { return false; }
QString sanitizeCommandOutput(const QString &output) { return output; }
QString formatCommandOutput(const QString &output) { return output; }
bool commandHasError(const QString &) { return false; }
bool isAlreadyConnectedOutput(const QString &) { return false; }
bool applyParentOwnership(const QString &, const QString &, QString *) { return false; }
QString normalizeTenantAddress(const QString &value) { return value; }
QString sanitizeTopicSegmentValue(const QString &value) { return value; }
QString sanitizeAlarmTypeSegmentValue(const QString &value) { return value; }
QString sanitizeMeasurementKeyValue(const QString &value) { return value; }
QString wrapValueAsJsonValue(const QString &, const QString &) { return QString(); }
QString normalizeJsonObjectText(const QString &) { return QString(); }
bool parseJsonObjectText(const QString &, QJsonObject *) { return false; }
QString percentEncodeExternalId(const QString &externalId) { return externalId; }
QString isoUtcWithMilliseconds(const QDateTime &) { return QString(); }
QString regexLiteral(const QString &text) { return text; }
bool writeWholeFile(const QString &, const QByteArray &, QFileDevice::Permissions) { return false; }
QString connectorProfileSuffix(const QString &profile) { return profile; }
ConnectorIdentityPaths connectorIdentityPaths(const QString &, const QString &) { return {}; }
QString connectorOnboardingModeValue(const QMap<QString, QString> &) { return QString(); }
QString connectorOneTimePasswordValue(const QMap<QString, QString> &) { return QString(); }
int mosquittoStartup(const QString &, bool) { return MosquittoRefuseUnknownPid1; }
// STUB-END

} // namespace CumulocityInternal

// STUB-BEGIN member forwarders
QString Cumulocity::sanitizeTopicSegment(const QString &value) const { return value; }
QString Cumulocity::sanitizeAlarmTypeSegment(const QString &value) const { return value; }
QString Cumulocity::sanitizeMeasurementKey(const QString &value) const { return value; }
QString Cumulocity::normalizeTenant(const QString &value) const { return value; }
QString Cumulocity::wrapValueAsJson(const QString &, const QString &) const { return QString(); }
QString Cumulocity::normalizeJsonObject(const QString &) const { return QString(); }
bool Cumulocity::isJsonObject(const QString &, QJsonObject *) const { return false; }
// STUB-END
