// Scripting helpers for the profile, connect and health tests: a machine with
// thin-edge.io and its daemons up, a certificate left by an earlier
// onboarding, profile listings, and a fixture of a device set up for them.
#pragma once

#include "cumulocity_internal.h"
#include "expected_commands.h"
#include "plugin_fixture.h"
#include "scripted_backend.h"
#include "test_files.h"

#include <QRegularExpression>
#include <QString>

namespace testsupport {

inline const QString kTenant = QStringLiteral("tenant.example.com");
inline const QString kDeviceId = QStringLiteral("gateway-1");

inline const QString kListingCommand =
    QStringLiteral("tedge config list 'c8y.profiles.vozarozavo_connector.' 2>/dev/null");
inline const QString kConnectionTestCommand =
    QStringLiteral("tedge connect c8y --test --profile 'vozarozavo_connector' 2>&1");
inline const QString kConnectCommand =
    QStringLiteral("tedge connect c8y --profile 'vozarozavo_connector' 2>&1");
inline const QString kPid1Command = QStringLiteral("cat /proc/1/comm 2>/dev/null");
// The mapper probe (by option, then by environment).
inline const QString kMapperProbePattern =
    QStringLiteral("pgrep -u .*edge-mapper.*; for pid in .*");
inline const QString kPassingTestOutput =
    QStringLiteral("Connection check to c8y cloud is successful.\n");

// Whole-line pattern for one exact command line.
inline QString exactly(const QString &command)
{
    return QRegularExpression::escape(command);
}

// A current thin-edge.io installed; broker, mapper of the profile and agent running;
// no openssl (so no certificate counts as expired). pid1 is what
// /proc/1/comm reads.
inline void scriptRunningMachine(ScriptedBackend &host,
                                 const QString &pid1 = QStringLiteral("systemd"))
{
    host.onCommand(kTedgeProbe, QStringLiteral("/usr/bin/tedge\n"));
    host.onCommand(kThinEdgeVersionCommand, kCurrentThinEdgeVersionOutput);
    host.onCommand(kPid1Command, pid1 + QLatin1Char('\n'));
    host.onCommand(QStringLiteral("pgrep -x mosquitto 2>/dev/null"), QStringLiteral("101\n"));
    host.onCommand(QStringLiteral("systemctl start mosquitto >/dev/null 2>&1 && systemctl "
                                  "is-active mosquitto 2>/dev/null"),
                   QStringLiteral("active\n"));
    host.onCommandMatching(kMapperProbePattern, QStringLiteral("202\n"));
    host.onCommand(kMosquittoPubProbe, QStringLiteral("/usr/bin/mosquitto_pub\n"));
    host.onCommand(toolProbe(QStringLiteral("tedge-agent")),
                   QStringLiteral("/usr/bin/tedge-agent\n"));
    host.onCommand(QStringLiteral("pgrep -x tedge-agent 2>/dev/null"), QStringLiteral("303\n"));
    host.onCommand(toolProbe(QStringLiteral("openssl")), QString());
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
    writeFile(paths.certificatePath,
              "-----BEGIN CERTIFICATE-----\ntest\n"
              "-----END CERTIFICATE-----\n");
    writeFile(paths.keyPath, "-----BEGIN PRIVATE KEY-----\ntest\n-----END PRIVATE KEY-----\n");
    writeFile(paths.onboardingModePath, mode.toUtf8());
    writeFile(
        paths.identityPath,
        QStringLiteral("{\"device_id\":\"%1\",\"tenant\":\"%2\"}").arg(deviceId, tenant).toUtf8());
    host.onCommand(kCertPathQuery, paths.certificatePath + QLatin1Char('\n'));
    host.onCommand(kKeyPathQuery, paths.keyPath + QLatin1Char('\n'));
    host.settings.insert(QStringLiteral("plugin_directory"), QStringLiteral("/opt/NEB/plugins"));
}

// A profile listing in thin-edge.io's "key=value" form.
inline QString
profileListing(const QString &url, const QString &deviceId,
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

inline void writeBridgeConfig()
{
    writeFile(kBridgeConfigPath, "connection edge_to_c8y\n");
}

// Device 1 configured for kTenant / kDeviceId at a fixed "now", with the
// certificate of an earlier onboarding, the bridge file and a profile listing
// that matches the device.
class ProfileFixture : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC));
        device = makeDevice(1, kTenant);
        device.settings.insert(QStringLiteral("device_id"), kDeviceId);
        provisionCertificate(host);
        writeBridgeConfig();
        host.onCommand(kListingCommand, profileListing(kTenant, kDeviceId));
    }

    // The profile is ready and its connection verdict, taken now, is good.
    void expectSuccessRecorded()
    {
        const Cumulocity::DeviceState state = deviceState(1);
        EXPECT_TRUE(state.profileReady);
        EXPECT_TRUE(state.lastConnectionTestOk);
        EXPECT_TRUE(state.lastConnectionTestError.isEmpty());
        EXPECT_EQ(state.lastConnectionTestAt, now);
        EXPECT_TRUE(device.lastError.isEmpty());
    }

    // The configuration failed with `message`, shown on the device and logged.
    void expectFailureRecorded(const QString &message)
    {
        const Cumulocity::DeviceState state = deviceState(1);
        EXPECT_FALSE(state.profileReady);
        EXPECT_FALSE(state.lastConnectionTestOk);
        EXPECT_EQ(state.lastConnectionTestError, message);
        EXPECT_EQ(state.lastConnectionTestAt, now);
        EXPECT_EQ(device.lastError, message);
        EXPECT_TRUE(
            host.hasLog(QStringLiteral("error"),
                        QStringLiteral("Failed to configure Cumulocity profile. ") + message));
    }

    DeviceInstancePlugin device;
};

} // namespace testsupport
