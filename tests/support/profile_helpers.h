// Scripting helpers for the profile, connect and health tests: a machine with
// thin-edge.io and its daemons up, a certificate left by an earlier
// onboarding, and profile listings.
#pragma once

#include "cumulocity_internal.h"
#include "proxy_helpers.h"
#include "scripted_backend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

namespace testsupport {

inline const QString kProfile = QStringLiteral("vozarozavo_connector");
inline const QString kQuotedProfile = QStringLiteral("'vozarozavo_connector'");
inline const QString kTenant = QStringLiteral("tenant.example.com");
inline const QString kDeviceId = QStringLiteral("gateway-1");
inline const QString kBridgeConfigPath =
    QStringLiteral("/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf");

inline const QString kListingCommand =
    QStringLiteral("tedge config list 'c8y.profiles.vozarozavo_connector.' 2>/dev/null");
inline const QString kConnectionTestCommand =
    QStringLiteral("tedge connect c8y --test --profile 'vozarozavo_connector' 2>&1");
inline const QString kConnectCommand =
    QStringLiteral("tedge connect c8y --profile 'vozarozavo_connector' 2>&1");
inline const QString kDisconnectCommand =
    QStringLiteral("tedge disconnect c8y --profile 'vozarozavo_connector' 2>&1");
inline const QString kPid1Command = QStringLiteral("cat /proc/1/comm 2>/dev/null");
inline const QString kTedgeProbe = QStringLiteral("command -v tedge 2>/dev/null");
inline const QString kMapperProbePattern = QStringLiteral("pgrep -af .*edge-mapper.*");
inline const QString kPassingTestOutput =
    QStringLiteral("Connection check to c8y cloud is successful.\n");

inline QString curlStatusCommand(const QString &encodedId)
{
    return QStringLiteral("curl -s -o /dev/null -w '%{http_code}' "
                          "http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/")
        + encodedId + kProxyLimits + QStringLiteral(" 2>/dev/null");
}

// Whole-line pattern for one exact command line.
inline QString exactly(const QString &command) { return QRegularExpression::escape(command); }

// thin-edge.io installed; broker, mapper of the profile and agent running;
// no openssl (so no certificate counts as expired). pid1 is what
// /proc/1/comm reads.
inline void scriptRunningMachine(ScriptedBackend &host,
                                 const QString &pid1 = QStringLiteral("systemd"))
{
    host.onCommand(kTedgeProbe, QStringLiteral("/usr/bin/tedge\n"));
    host.onCommand(kPid1Command, pid1 + QLatin1Char('\n'));
    host.onCommand(QStringLiteral("pgrep -x mosquitto 2>/dev/null"), QStringLiteral("101\n"));
    host.onCommand(QStringLiteral("systemctl start mosquitto >/dev/null 2>&1 && systemctl "
                                  "is-active mosquitto 2>/dev/null"),
                   QStringLiteral("active\n"));
    host.onCommandMatching(kMapperProbePattern,
                           QStringLiteral("202 tedge-mapper c8y --profile vozarozavo_connector\n"));
    host.onCommandMatching(QStringLiteral("pgrep -f .*edge-mapper.*"), QStringLiteral("202\n"));
    host.onCommand(QStringLiteral("command -v mosquitto_pub 2>/dev/null"),
                   QStringLiteral("/usr/bin/mosquitto_pub\n"));
    host.onCommand(QStringLiteral("command -v tedge-agent 2>/dev/null"),
                   QStringLiteral("/usr/bin/tedge-agent\n"));
    host.onCommand(QStringLiteral("pgrep -x tedge-agent 2>/dev/null"), QStringLiteral("303\n"));
    host.onCommand(QStringLiteral("command -v openssl 2>/dev/null"), QString());
}

inline bool writeTestFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(content);
    return true;
}

inline CumulocityInternal::ConnectorIdentityPaths identityPaths(const ScriptedBackend &host)
{
    return CumulocityInternal::connectorIdentityPaths(host.uuid, kProfile);
}

// Certificate, key and both state files as an earlier onboarding for this
// tenant, device ID and mode left them, and the profile pointing at them.
inline void provisionCertificate(ScriptedBackend &host, const QString &tenant = kTenant,
                                 const QString &deviceId = kDeviceId,
                                 const QString &mode = QStringLiteral("otp"))
{
    const CumulocityInternal::ConnectorIdentityPaths paths = identityPaths(host);
    writeTestFile(paths.certificatePath, "-----BEGIN CERTIFICATE-----\ntest\n"
                                         "-----END CERTIFICATE-----\n");
    writeTestFile(paths.keyPath, "-----BEGIN PRIVATE KEY-----\ntest\n-----END PRIVATE KEY-----\n");
    writeTestFile(paths.onboardingModePath, mode.toUtf8());
    writeTestFile(paths.identityPath, QStringLiteral("{\"device_id\":\"%1\",\"tenant\":\"%2\"}")
                                          .arg(deviceId, tenant)
                                          .toUtf8());
    host.onCommand(QStringLiteral("tedge config get c8y.device.cert_path --profile "
                                  "'vozarozavo_connector' 2>/dev/null"),
                   paths.certificatePath + QLatin1Char('\n'));
    host.onCommand(QStringLiteral("tedge config get c8y.device.key_path --profile "
                                  "'vozarozavo_connector' 2>/dev/null"),
                   paths.keyPath + QLatin1Char('\n'));
    host.settings.insert(QStringLiteral("plugin_directory"), QStringLiteral("/opt/NEB/plugins"));
}

// A profile listing in thin-edge.io's "key=value" form.
inline QString profileListing(const QString &url, const QString &deviceId,
                              const QString &topicPrefix = QStringLiteral("c8y_vozarozavo_connector"),
                              const QString &port = QStringLiteral("18001"))
{
    const QString prefix = QStringLiteral("c8y.profiles.vozarozavo_connector.");
    return prefix + QStringLiteral("bridge.include.local_cleansession=auto\n") + prefix
        + QStringLiteral("bridge.topic_prefix=") + topicPrefix + QLatin1Char('\n') + prefix
        + QStringLiteral("device.id=") + deviceId + QLatin1Char('\n') + prefix
        + QStringLiteral("proxy.bind.port=") + port + QLatin1Char('\n') + prefix
        + QStringLiteral("url=") + url + QLatin1Char('\n');
}

inline void writeBridgeConfig() { writeTestFile(kBridgeConfigPath, "connection edge_to_c8y\n"); }

} // namespace testsupport
