// Profile configuration: reading the current profile, the certificate, the
// decision whether to reconfigure and reconnect, and the bookkeeping.
#include "plugin_fixture.h"
#include "profile_helpers.h"

#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <thread>

using namespace testsupport;

namespace {

class EnsureProfile : public ProfileFixture {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand,
        // and first, because the lines below change the device and host it leaves behind.
        ProfileFixture::SetUp();
        device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("1"));
        // Old text is planted so that a run which leaves lastError alone can be told from one that
        // writes it.
        device.lastError = QStringLiteral("old failure");
        scriptRunningMachine(host);
        // Tests script this command again to get a failing or slow answer, and count on the later
        // registration taking over from this one.
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
    }

    // The profile listing answers `before` first and `after` on the
    // verification read.
    void scriptListings(const QString &before, const QString &after)
    {
        // The first answer decides whether settings are written. The second is used up only when
        // they were, since a run without writes reads the listing once.
        host.onCommandSequence(exactly(kListingCommand), {before, after});
    }

    QStringList configSetCommands() const
    {
        return host.commandsMatching(
            QStringLiteral("^tedge config set c8y\\.(url|device\\.id|bridge|proxy)"));
    }

    bool hasTiming(const QString &label) const
    {
        const QString prefix =
            QStringLiteral("ensureProfile timing [") + label + QStringLiteral("]: ");
        for (const LogEntry &entry : host.logs()) {
            if (entry.level == QLatin1String("debug") && entry.message.startsWith(prefix)
                && entry.message.endsWith(QStringLiteral(" ms")))
                return true;
        }
        return false;
    }
};

TEST_F(EnsureProfile, NullDeviceDoesNothing)
{
    // A null device has nowhere to hold an error text, so the false result is the only sign the
    // caller gets.
    EXPECT_FALSE(plugin->ensureProfile(nullptr));
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
}

TEST_F(EnsureProfile, EmptyTenantWithoutAConnectionToJoinStopsBeforeConfiguring)
{
    device.address = QStringLiteral("   ");
    EXPECT_FALSE(plugin->ensureProfile(&device));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("error"),
                    QStringLiteral("Tenant URL is empty. Please configure the device address.")));
    // Only thin-edge.io's profiles are read (one of them could be joined).
    EXPECT_EQ(host.countCommands(QStringLiteral("tedge config list 2>/dev/null")), 1);
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^tedge (config set|cert|connect|disconnect)"))
                    .isEmpty());
    // The device's error text carries the reason; the runtime state is not touched.
    EXPECT_EQ(device.lastError,
              QStringLiteral("Tenant URL is empty. Please configure the device address."));
    EXPECT_FALSE(deviceState(1).profileReady);
    EXPECT_FALSE(deviceState(1).lastConnectionTestAt.isValid());
}

TEST_F(EnsureProfile, NothingChangedSkipsReconnectAndBringsServicesUp)
{
    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
    EXPECT_EQ(host.countCommands(kListingCommand), 1);
    EXPECT_TRUE(host.commandsMatching(
                        QStringLiteral("^tedge config get c8y\\.(url|device\\.id|bridge|proxy)"))
                    .isEmpty());
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Thin-edge profile 'vozarozavo_connector' is unchanged for "
                                   "tenant 'tenant.example.com'. Skipping reconnect.")));
    for (const char *label :
         {"check profile config list", "check profile connection", "ensureServiceManagerShim",
          "ensureMapperRunning", "ensureAgentRunning"})
        EXPECT_TRUE(hasTiming(QString::fromLatin1(label))) << label;
    EXPECT_FALSE(hasTiming(QStringLiteral("tedge connect c8y (recovery)")));
    // The bridge file exists, so no note about it.
    for (const QString &message : host.logMessages())
        EXPECT_FALSE(message.startsWith(QStringLiteral("Bridge config file not found")));
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, MissingBridgeFileWithMatchingSettingsOnlyNotes)
{
    QFile::remove(kBridgeConfigPath);
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral(
            "Bridge config file not found at expected path "
            "/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf, but profile "
            "settings match. Skipping reconnect.")));
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, CertificateChangeOnlyConnectsWithoutReconfiguring)
{
    // Manual onboarding whose certificate is gone: it is created again.
    device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("0"));
    provisionCertificate(host, kTenant, kDeviceId, QStringLiteral("manual"));
    const CumulocityInternal::ConnectorIdentityPaths paths = identityPaths(host);
    QFile::remove(paths.certificatePath);
    QFile::remove(paths.keyPath);
    host.onCommandCall(exactly(QStringLiteral("tedge cert create c8y --device-id 'gateway-1' "
                                              "--profile 'vozarozavo_connector' 2>&1")),
                       [paths](const QString &) {
                           writeFile(paths.certificatePath, "cert\n");
                           writeFile(paths.keyPath, "key\n");
                           return QStringLiteral("Certificate was successfully created\n");
                       });
    host.onCommand(kConnectCommand, QStringLiteral("Connecting to Cumulocity... done\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);
    EXPECT_EQ(host.countCommands(kConnectCommand), 1);
    EXPECT_TRUE(hasTiming(QStringLiteral("tedge connect c8y (recovery)")));
    EXPECT_FALSE(hasTiming(QStringLiteral("tedge connect c8y")));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("tedge connect output: Connecting to Cumulocity... done")));
    for (const QString &message : host.logMessages()) {
        EXPECT_FALSE(message.startsWith(QStringLiteral("ensureProfile change detection")));
        EXPECT_FALSE(message.contains(QStringLiteral("Skipping reconnect")));
    }
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, ChangedSettingsAreWrittenVerifiedAndReconnected)
{
    // The certificate was already made for the new tenant; the profile still
    // points at the old one.
    scriptListings(profileListing(QStringLiteral("old.example.com"), kDeviceId),
                   profileListing(kTenant, kDeviceId));
    // Not examined after a settings change.
    host.onCommand(kConnectionTestCommand, QStringLiteral("Error: not connected\n"));
    host.onCommand(kDisconnectCommand, QStringLiteral("Bridge removed\n"));
    host.onCommand(kConnectCommand, QStringLiteral("Connection check is successful\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));

    const QStringList expected = {
        QStringLiteral(
            "tedge config set c8y.url 'tenant.example.com' --profile 'vozarozavo_connector' 2>&1"),
        QStringLiteral(
            "tedge config set c8y.device.id 'gateway-1' --profile 'vozarozavo_connector' 2>&1"),
        QStringLiteral(
            "tedge config set c8y.bridge.topic_prefix 'c8y_vozarozavo_connector' --profile 'vozarozavo_connector' 2>&1"),
        QStringLiteral(
            "tedge config set c8y.proxy.bind.port '18001' --profile 'vozarozavo_connector' 2>&1"),
        kListingCommand,
        kDisconnectCommand,
        kConnectCommand,
    };
    const QStringList tail = host.commandsMatching(QStringLiteral(
        "^(tedge config set c8y\\.(url|device\\.id|bridge|proxy)|tedge config list|tedge disconnect|tedge connect c8y --profile)"));
    // The whole configuration (other profiles) and the first listing are read before the writes.
    ASSERT_EQ(tail.size(), expected.size() + 2) << tail.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(tail.mid(0, 2),
              QStringList({QStringLiteral("tedge config list 2>/dev/null"), kListingCommand}));
    EXPECT_EQ(tail.mid(2), expected);

    EXPECT_TRUE(host.hasLog(QStringLiteral("debug"),
                            QStringLiteral("ensureProfile change detection: bridgeConfigured=1 "
                                           "tenantMatch=0 deviceIdMatch=1 topicPrefixMatch=1 "
                                           "proxyPortMatch=1")));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Configuring thin-edge profile 'vozarozavo_connector' for "
                                   "tenant: tenant.example.com")));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("tedge disconnect output: Bridge removed")));
    EXPECT_TRUE(hasTiming(QStringLiteral("verify profile config list")));
    EXPECT_TRUE(hasTiming(QStringLiteral("tedge disconnect c8y")));
    EXPECT_TRUE(hasTiming(QStringLiteral("tedge connect c8y")));
    EXPECT_TRUE(hasTiming(QStringLiteral("Setting c8y.url for profile 'vozarozavo_connector'")));
    for (const QString &message : host.logMessages())
        EXPECT_FALSE(message.contains(QStringLiteral("connection is down")));
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, MissingBridgeFileWithChangedSettingsWarns)
{
    QFile::remove(kBridgeConfigPath);
    scriptListings(
        profileListing(kTenant, kDeviceId, QStringLiteral("c8y"), QStringLiteral("8001")),
        profileListing(kTenant, kDeviceId));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral(
            "Bridge config file not found at expected path "
            "/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf. Reconfiguring "
            "profile due to changed settings.")));
    EXPECT_TRUE(host.hasLog(QStringLiteral("debug"),
                            QStringLiteral("ensureProfile change detection: bridgeConfigured=0 "
                                           "tenantMatch=1 deviceIdMatch=1 topicPrefixMatch=0 "
                                           "proxyPortMatch=0")));
    EXPECT_EQ(configSetCommands().size(), 4);
}

// A profile without a tenant has never been connected: its missing bridge is
// expected, and only noted.
TEST_F(EnsureProfile, MissingBridgeFileAtTheFirstOnboardingIsNoWarning)
{
    QFile::remove(kBridgeConfigPath);
    scriptListings(QString(), profileListing(kTenant, kDeviceId));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("info"),
        QStringLiteral(
            "Bridge config file not found at expected path "
            "/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf. Configuring "
            "profile for the first time.")));
    for (const QString &message : host.logMessages(QStringLiteral("warning")))
        EXPECT_FALSE(message.startsWith(QStringLiteral("Bridge config file not found")))
            << message.toStdString();
    EXPECT_EQ(configSetCommands().size(), 4);
}

TEST_F(EnsureProfile, DisconnectSayingNotConnectedIsNotLogged)
{
    scriptListings(profileListing(QStringLiteral("old.example.com"), kDeviceId),
                   profileListing(kTenant, kDeviceId));
    // The capitals check that the phrase is matched without regard to case. Being already
    // disconnected is a normal outcome here, so it is neither logged nor treated as a failure.
    host.onCommand(kDisconnectCommand, QStringLiteral("Error: Cloud is NOT CONNECTED\n"));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    for (const QString &message : host.logMessages())
        EXPECT_FALSE(message.startsWith(QStringLiteral("tedge disconnect output")));
}

TEST_F(EnsureProfile, FailedTestWithUnchangedSettingsReconnectsWithoutReconfiguring)
{
    host.onCommand(kConnectionTestCommand,
                   QStringLiteral("Connecting...\nERROR: failed to test connection to c8y\n"));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Thin-edge profile 'vozarozavo_connector' settings are "
                                   "unchanged but connection is down. Reconnecting profile.")));
    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);
    EXPECT_EQ(host.countCommands(kConnectCommand), 1);
    EXPECT_TRUE(hasTiming(QStringLiteral("tedge connect c8y (recovery)")));
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, TestOutputMentioningFailedAloneIsNoFailure)
{
    // The word "failed" is not enough to count as a failure. If it were, this harmless warning
    // would trigger a needless reconnect.
    host.onCommand(kConnectionTestCommand,
                   QStringLiteral("Warning: 1 of 2 checks failed earlier, connection is fine\n"));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
}

TEST_F(EnsureProfile, FailedConfigurationStepStopsTheWrites)
{
    scriptListings(profileListing(QStringLiteral("old.example.com"), QStringLiteral("old-id")),
                   profileListing(kTenant, kDeviceId));
    host.onCommand(QStringLiteral("tedge config set c8y.device.id 'gateway-1' --profile "
                                  "'vozarozavo_connector' 2>&1"),
                   QStringLiteral("Error: failed to write /etc/tedge/tedge.toml\n"));
    // The certificate was made for the new identity already.
    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_EQ(configSetCommands().size(), 2);
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_TRUE(
        hasTiming(QStringLiteral("Setting c8y.device.id for profile 'vozarozavo_connector'")));
    expectFailureRecorded(
        QStringLiteral("Setting c8y.device.id for profile 'vozarozavo_connector'. "
                       "Error: failed to write /etc/tedge/tedge.toml"));
}

TEST_F(EnsureProfile, SuccessfulStepOutputIsLoggedAsInfo)
{
    scriptListings(profileListing(kTenant, kDeviceId, QStringLiteral("other")),
                   profileListing(kTenant, kDeviceId));
    host.onCommand(
        QStringLiteral("tedge config set c8y.bridge.topic_prefix 'c8y_vozarozavo_connector' "
                       "--profile 'vozarozavo_connector' 2>&1"),
        QStringLiteral("note: value replaced\n"));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Setting c8y.bridge.topic_prefix for profile "
                                           "'vozarozavo_connector' output: note: value replaced")));
}

// Each case pairs the listing returned after the writes with the exact error that the comparison
// must record for it.
struct MismatchCase {
    const char *name;
    QString verifyListing;
    QString message;
};

void PrintTo(const MismatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerificationMismatch : public EnsureProfile,
                             public ::testing::WithParamInterface<MismatchCase> { };

TEST_P(VerificationMismatch, FailsTheProfileAtTheFirstDifference)
{
    // The first listing must hold the old tenant in each case. If it matched, nothing would be
    // written and the verification read would not take place.
    scriptListings(profileListing(QStringLiteral("old.example.com"), kDeviceId),
                   GetParam().verifyListing);
    ASSERT_FALSE(plugin->ensureProfile(&device));
    // The mismatch is found before disconnect and connect, so neither may have been issued.
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);
    expectFailureRecorded(GetParam().message);
}

// The url case also has a wrong device ID, "x", yet its message names only c8y.url, which proves
// that the comparison stops at the first difference. The other cases have one wrong value each.
// Tests are named by index because names such as "device id" contain a space, which GoogleTest
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Keys, VerificationMismatch,
    ::testing::Values(
        MismatchCase{"url", profileListing(QStringLiteral("old.example.com"), QStringLiteral("x")),
                     QStringLiteral("thin-edge profile mismatch for c8y.url. Expected "
                                    "'tenant.example.com' got 'old.example.com'.")},
        MismatchCase{"device id", profileListing(kTenant, QStringLiteral("other-id")),
                     QStringLiteral("thin-edge profile mismatch for c8y.device.id. Expected "
                                    "'gateway-1' got 'other-id'.")},
        MismatchCase{"topic prefix", profileListing(kTenant, kDeviceId, QStringLiteral("c8y")),
                     QStringLiteral("thin-edge profile mismatch for c8y.bridge.topic_prefix. "
                                    "Expected 'c8y_vozarozavo_connector' got 'c8y'.")},
        MismatchCase{"proxy port",
                     profileListing(kTenant, kDeviceId, QStringLiteral("c8y_vozarozavo_connector"),
                                    QStringLiteral("8001")),
                     QStringLiteral("thin-edge profile mismatch for c8y.proxy.bind.port. Expected "
                                    "'18001' got '8001'.")}),
    [](const ::testing::TestParamInfo<MismatchCase> &info) { return std::to_string(info.index); });

TEST_F(EnsureProfile, PlainKeysAreReadWhenProfileKeysAreMissing)
{
    host.onCommand(kListingCommand,
                   QStringLiteral("c8y.url=tenant.example.com\nc8y.device.id=gateway-1\n"
                                  "c8y.bridge.topic_prefix=c8y_vozarozavo_connector\n"
                                  "c8y.proxy.bind.port=18001\n"));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(host.commandsMatching(
                        QStringLiteral("^tedge config get c8y\\.(url|device\\.id|bridge|proxy)"))
                    .isEmpty());
    EXPECT_TRUE(configSetCommands().isEmpty());
}

TEST_F(EnsureProfile, EmptyListingFallsBackToOneGetPerKey)
{
    host.onCommand(kListingCommand, QString());
    host.onCommand(
        QStringLiteral("tedge config get c8y.url --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("https://tenant.example.com/\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.device.id --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("gateway-1\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.bridge.topic_prefix --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("c8y_vozarozavo_connector\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.proxy.bind.port --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("18001\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_EQ(
        host.commandsMatching(
            QStringLiteral("^tedge config get c8y\\.(url|device\\.id|bridge|proxy)")),
        (QStringList{
            QStringLiteral("tedge config get c8y.url --profile 'vozarozavo_connector' 2>/dev/null"),
            QStringLiteral(
                "tedge config get c8y.device.id --profile 'vozarozavo_connector' 2>/dev/null"),
            QStringLiteral(
                "tedge config get c8y.bridge.topic_prefix --profile 'vozarozavo_connector' 2>/dev/null"),
            QStringLiteral(
                "tedge config get c8y.proxy.bind.port --profile 'vozarozavo_connector' 2>/dev/null"),
        }));
    EXPECT_TRUE(hasTiming(QStringLiteral("fallback check profile c8y.url")));
    EXPECT_TRUE(hasTiming(QStringLiteral("fallback check profile c8y.proxy.bind.port")));
    // The URL read back with a scheme and slash equals the normalised tenant.
    EXPECT_TRUE(configSetCommands().isEmpty());
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, VerifyFallbackGetsCarryTheirOwnLabel)
{
    scriptListings(profileListing(QStringLiteral("old.example.com"), kDeviceId), QString());
    host.onCommand(
        QStringLiteral("tedge config get c8y.url --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("tenant.example.com\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.device.id --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("gateway-1\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.bridge.topic_prefix --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("c8y_vozarozavo_connector\n"));
    host.onCommand(
        QStringLiteral(
            "tedge config get c8y.proxy.bind.port --profile 'vozarozavo_connector' 2>/dev/null"),
        QStringLiteral("18001\n"));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));

    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(hasTiming(QStringLiteral("fallback verify profile c8y.url")));
    EXPECT_TRUE(hasTiming(QStringLiteral("fallback verify profile c8y.device.id")));
    EXPECT_FALSE(hasTiming(QStringLiteral("fallback check profile c8y.url")));
}

TEST_F(EnsureProfile, TenantTypedWithSchemeAndSlashMatchesTheHeldValue)
{
    // This covers the configured side of the comparison: scheme and trailing slash are dropped
    // before comparing. EmptyListingFallsBackToOneGetPerKey covers the same for the value read
    // back.
    device.address = QStringLiteral("https://tenant.example.com/");
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
}

TEST_F(EnsureProfile, EmptyDeviceIdSettingAdoptsTheHeldDeviceId)
{
    device.settings.remove(QStringLiteral("device_id"));
    // Certificate and listing both carry "held-id", so once that ID is adopted neither one differs
    // and no connect is needed.
    provisionCertificate(host, kTenant, QStringLiteral("held-id"));
    host.onCommand(kListingCommand, profileListing(kTenant, QStringLiteral("held-id")));

    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    expectSuccessRecorded();
}

TEST_F(EnsureProfile, DeviceIdSettingWinsOverTheHeldDeviceId)
{
    scriptListings(profileListing(kTenant, QStringLiteral("held-id")),
                   profileListing(kTenant, kDeviceId));
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));
    // The certificate was made for the configured device ID.
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_EQ(
        host.countCommands(QStringLiteral("tedge config set c8y.device.id 'gateway-1' --profile "
                                          "'vozarozavo_connector' 2>&1")),
        1);
}

TEST_F(EnsureProfile, ExpiredCertificateFailsTheProfile)
{
    host.onCommand(QStringLiteral("command -v openssl 2>/dev/null"),
                   QStringLiteral("/usr/bin/openssl\n"));
    host.onCommandMatching(QStringLiteral("if openssl x509 .*"),
                           QStringLiteral("EXPIRED\nnotAfter=Jan  1 00:00:00 2025 GMT\n"));

    ASSERT_FALSE(plugin->ensureProfile(&device));
    expectFailureRecorded(
        QStringLiteral("Connector device certificate is expired. Expired at Jan  1 "
                       "00:00:00 2025 GMT."));
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
}

TEST_F(EnsureProfile, CertificatePreparationFailureLeavesStateAndWaitsForTheTest)
{
    host.uuid.clear();
    std::atomic<bool> testFinished{false};
    host.onCommandCall(exactly(kConnectionTestCommand), [&testFinished](const QString &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testFinished = true;
        return kPassingTestOutput;
    });

    ASSERT_FALSE(plugin->ensureProfile(&device));

    // The test thread was joined before the call returned.
    EXPECT_TRUE(testFinished.load());
    const QString message =
        QStringLiteral("Device UUID is empty. Cannot configure thin-edge certificates.");
    EXPECT_EQ(device.lastError, message);
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("error"),
        QStringLiteral("Failed to prepare thin-edge certificate configuration. ") + message));
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.profileReady);
    EXPECT_TRUE(state.lastConnectionTestOk);
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
}

TEST_F(EnsureProfile, ListingAndConnectionTestRunAtTheSameTime)
{
    QMutex mutex;
    QWaitCondition changed;
    bool testStarted = false;
    bool listingSawTest = false;
    // Capturing by reference relies on ensureProfile joining the test thread before it returns,
    // since all these locals belong to this test.
    host.onCommandCall(exactly(kConnectionTestCommand), [&](const QString &) {
        QMutexLocker lock(&mutex);
        testStarted = true;
        changed.wakeAll();
        return kPassingTestOutput;
    });
    host.onCommandCall(exactly(kListingCommand), [&](const QString &) {
        QMutexLocker lock(&mutex);
        // Waiting releases the mutex, so the test handler can get in and set the flag. If the test
        // command were issued only after the listing had returned, the wait would run out after
        // 3000 ms and listingSawTest would stay false.
        if (!testStarted)
            changed.wait(&mutex, 3000);
        listingSawTest = testStarted;
        return profileListing(kTenant, kDeviceId);
    });

    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(listingSawTest);
}

TEST_F(EnsureProfile, BrokerFailureStopsBeforeTheProfileIsRead)
{
    host.onCommand(kPid1Command, QString());
    ASSERT_FALSE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.countCommands(kListingCommand), 0);
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 0);
    EXPECT_EQ(
        device.lastError,
        QStringLiteral("Cannot determine PID 1, refusing to start an unmanaged Mosquitto broker."));
    EXPECT_FALSE(deviceState(1).lastConnectionTestAt.isValid());
}

TEST_F(EnsureProfile, AgentFailureReturnsFalseWithoutRecordingAFailure)
{
    // Empty pgrep output means that no agent process was found. The profile itself is fine at this
    // point; only the last service step fails.
    host.onCommand(QStringLiteral("pgrep -x tedge-agent 2>/dev/null"), QString());
    ASSERT_FALSE(plugin->ensureProfile(&device));
    EXPECT_TRUE(hasTiming(QStringLiteral("ensureAgentRunning")));
    // The reason reaches device.lastError, but the runtime state gets neither a ready profile nor
    // a connection test time, so this differs from the failures checked by expectFailureRecorded.
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.profileReady);
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
    EXPECT_TRUE(device.lastError.startsWith(QStringLiteral("tedge-agent is not running.")));
}

// The built-in bridge announces its own health, with "down" as its last
// will; a retained word of the plug-in's would hide a real "down".
TEST_F(EnsureProfile, RunningMapperIsProbedButItsBridgeIsNotAnnounced)
{
    ASSERT_TRUE(plugin->ensureProfile(&device));
    const QStringList commands = host.commands();
    EXPECT_GE(commands.indexOf(
                  QRegularExpression(QRegularExpression::anchoredPattern(kMapperProbePattern))),
              0);
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("tedge-mapper-bridge")).isEmpty());
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("/status/health")).isEmpty());
}

} // namespace
