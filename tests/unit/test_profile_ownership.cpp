// The gateway's one connection: which device instance owns it, what the
// others may do with it, and another thin-edge.io c8y profile that already
// connects the gateway, which the plug-in joins.
#include "plugin_fixture.h"
#include "profile_helpers.h"

using namespace testsupport;

namespace {

// The exact command whose answer the tests replace to describe the machine's profiles. Its error
// stream is discarded, so only the listing itself reaches the reader.
const QString kConfigList = QStringLiteral("tedge config list 2>/dev/null");
// Together with a running mapper, this file makes the default profile count as connected. Tests
// create or remove it to switch that state.
const QString kDefaultBridge = QStringLiteral("/etc/tedge/mosquitto-conf/c8y-bridge.conf");
// The mapper probes: thin-edge.io's default profile is found by environment
// only; a named one by its --profile option first.
const QString kDefaultMapperProbe = QStringLiteral("for pid in \\$\\(pgrep -u .*");
// The result is a regular expression for a command that itself contains one. The escaped brackets
// match the literal "[ =]" in the pgrep argument, which in turn finds both "--profile fleet" and
// "--profile=fleet". The profile name is inserted unescaped, so it must not contain characters
// with a meaning in a pattern.
QString namedMapperProbe(const QString &profile)
{
    return QStringLiteral("pgrep -u .* -f .*--profile\\[ =\\]") + profile + QStringLiteral(".*");
}

class ProfileOwnership : public ProfileFixture {
protected:
    // Starts from a gateway whose own profile is up and whose connection test passes. The general
    // mapper pattern is silenced first and the two specific probes are answered after it, so these
    // three rules belong in this order. "202" stands for a process ID; what counts is that the
    // answer is not empty.
    void SetUp() override
    {
        ProfileFixture::SetUp();
        // "1" and "otp" mean the same mode: the expected error texts below name this setting as
        // "onboarding mode otp".
        device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("1"));
        device.settings.insert(QStringLiteral("one_time_password"), QStringLiteral("otp-1"));
        scriptRunningMachine(host);
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
        // Only the plug-in's own mapper runs.
        host.onCommandMatching(kMapperProbePattern, QString());
        host.onCommandMatching(kDefaultMapperProbe, QString());
        host.onCommandMatching(namedMapperProbe(kProfile), QStringLiteral("202\n"));
    }

    // Another instance, listed after `device` by the host, asking for the
    // given tenant, device ID and mode.
    DeviceInstancePlugin otherInstance(const QString &tenant, const QString &deviceId,
                                       const QString &mode)
    {
        DeviceInstancePlugin other = makeDevice(2, tenant);
        other.settings.insert(QStringLiteral("device_id"), deviceId);
        other.settings.insert(QStringLiteral("onboarding_mode"), mode);
        other.settings.insert(QStringLiteral("one_time_password"), QStringLiteral("otp-2"));
        return other;
    }

    // Anchored at the start and limited to "set", so reading the configuration does not count as
    // changing it.
    QStringList configSetCommands() const
    {
        return host.commandsMatching(QStringLiteral("^tedge config set "));
    }
};

// --- Who owns the connection ------------------------------------------------

TEST_F(ProfileOwnership, OwnerIsTheFirstInstanceWithATenantInTheHostsOrder)
{
    struct Case {
        const char *name;
        QStringList addresses; // per instance id 1, 2, 3
        // Expected instance ID. Zero is free to mean "none" because the IDs are given out from 1.
        int owner; // 0: none
    };
    // With the addresses "  ", "" and "t3.example.com" the first two count as missing and instance
    // 3 owns the connection. With blanks throughout, the choice falls back to instance 1. Only an
    // empty list has no owner.
    const QList<Case> cases = {
        {"first", {"t1.example.com", "t2.example.com", "t3.example.com"}, 1},
        {"first without address skipped", {"", "https://t2.example.com/", "t3.example.com"}, 2},
        {"blank address skipped", {"  ", "", "t3.example.com"}, 3},
        // Without a tenant anywhere, the instances can only join a connection
        // that is there: the first owns what the plug-in keeps of it.
        {"none: the first", {"", " ", ""}, 1},
        {"no instance", {}, 0},
    };
    for (const Case &c : cases) {
        QList<DeviceInstancePlugin> devices;
        for (int i = 0; i < c.addresses.size(); ++i)
            devices.append(makeDevice(i + 1, c.addresses.at(i)));
        // The same question is asked twice: here of a list passed in, and below of the plug-in,
        // which takes its instances from the host. Both have to agree. The pointer is null for the
        // empty list, hence the check before reading the ID.
        const DeviceInstancePlugin *owner = Cumulocity::connectionOwner(devices);
        EXPECT_EQ(owner ? owner->id : 0, c.owner) << c.name;

        host.devices = devices;
        DeviceInstancePlugin found;
        EXPECT_EQ(plugin->connectionOwner(&found), c.owner != 0) << c.name;
        // `found` is compared only when an owner is expected; in the empty case the return value
        // alone is the answer.
        if (c.owner) {
            EXPECT_EQ(found.id, c.owner) << c.name;
        }
    }
}

TEST_F(ProfileOwnership, AnotherInstanceThatWouldChangeTheConnectionChangesNothing)
{
    struct Case {
        const char *name;
        QString tenant;
        QString deviceId;
        QString mode;
        QString wanted; // as the error text names it
    };
    const QList<Case> cases = {
        {"tenant", QStringLiteral("https://other.example.com/"), kDeviceId, QStringLiteral("1"),
         QStringLiteral("tenant 'other.example.com', device ID 'gateway-1', onboarding mode otp")},
        {"device id", kTenant, QStringLiteral("gateway-2"), QStringLiteral("otp"),
         QStringLiteral("tenant 'tenant.example.com', device ID 'gateway-2', onboarding mode otp")},
        {"onboarding", kTenant, kDeviceId, QStringLiteral("0"),
         QStringLiteral("tenant 'tenant.example.com', device ID 'gateway-1', onboarding mode "
                        "manual")},
    };
    for (const Case &c : cases) {
        // The checks below look at the complete command list and the log, so records of the
        // previous case would spoil them.
        host.clearRecords();
        DeviceInstancePlugin other = otherInstance(c.tenant, c.deviceId, c.mode);
        // `device` comes first and has a tenant, which makes it the owner; the other instance is
        // the one that has to give way.
        host.devices = {device, other};
        const QString expected =
            QStringLiteral("Another device instance owns this gateway's Cumulocity connection: "
                           "'Connector 1' (id 1), tenant 'tenant.example.com', device ID "
                           "'gateway-1', onboarding mode otp. This instance (")
            + c.wanted
            + QStringLiteral(") changes nothing; give it the same tenant, device ID and "
                             "onboarding mode, or remove or disable the owning instance so "
                             "that this one takes over.");

        EXPECT_FALSE(plugin->ensureProfile(&other)) << c.name;
        EXPECT_EQ(other.lastError, expected) << c.name;
        EXPECT_TRUE(host.hasLog(QStringLiteral("error"), expected)) << c.name;
        // Not a command: no configuration, certificate, reset or connect.
        EXPECT_EQ(host.commands(), QStringList()) << c.name;
        EXPECT_FALSE(deviceState(2).lastConnectionTestAt.isValid()) << c.name;

        // Its health check and every later pass say the same.
        other.lastError.clear();
        // lastError was emptied before this call, so the text compared next must have been written
        // by the health check itself and cannot be left over from ensureProfile.
        EXPECT_FALSE(plugin->ensureConnectionHealth(&other)) << c.name;
        EXPECT_EQ(other.lastError, expected) << c.name;
    }
}

TEST_F(ProfileOwnership, AnInstanceWithTheOwnersIdentitySharesTheConnection)
{
    // Written differently, the same tenant, device ID and mode.
    DeviceInstancePlugin other = otherInstance(QStringLiteral("https://tenant.example.com/"),
                                               kDeviceId, QStringLiteral("otp"));
    host.devices = {device, other};

    ASSERT_TRUE(plugin->ensureProfile(&other)) << other.lastError.toStdString();
    // The second instance succeeds without setting or connecting anything: the owner's connection,
    // which is already up, serves both.
    EXPECT_TRUE(configSetCommands().isEmpty());
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_TRUE(other.lastError.isEmpty());
    // And the owner goes on as before.
    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();
}

TEST_F(ProfileOwnership, WhenTheOwnerIsRemovedTheNextInstanceTakesOverAsForAnIdentityChange)
{
    DeviceInstancePlugin other = otherInstance(QStringLiteral("other.example.com"),
                                               QStringLiteral("gateway-2"), QStringLiteral("otp"));
    host.devices = {device, other};
    // As long as the owner is listed, the different identity is refused and the existing
    // connection is not cut.
    EXPECT_FALSE(plugin->ensureProfile(&other));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);

    host.devices = {other};
    // The return value is left unchecked, since this test is about the start of the takeover: the
    // refusal is gone, the identity is reset and the old connection is ended once. Whether the new
    // enrollment gets through is not its subject.
    plugin->ensureProfile(&other);
    EXPECT_FALSE(other.lastError.startsWith(QStringLiteral("Another device instance owns")))
        << other.lastError.toStdString();
    // The reason names the old and the new value of both parts. No pass was made for the first
    // instance in this test, so the old identity does not depend on one.
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("info"),
        QStringLiteral("Resetting connector identity for profile 'vozarozavo_connector'. Reason: "
                       "Connector identity changed (tenant 'tenant.example.com' -> "
                       "'other.example.com', device ID 'gateway-1' -> 'gateway-2').")));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 1);
}

// --- Another profile already connects the gateway: it is joined --------------

const QString kJoinedTest = QStringLiteral("tedge connect c8y --test 2>&1");
// The profile name is quoted in the command. A joined named profile is tested with its own option,
// while the default profile's test above names none.
const QString kFleetTest = QStringLiteral("tedge connect c8y --test --profile 'fleet' 2>&1");

class JoiningProfile : public ProfileOwnership {
protected:
    // Runs after the parent's setup because it takes back part of it: the own mapper, answered
    // with "202" there, is silent here. With both bridge files gone as well, neither the own nor
    // the default profile is connected until a test says so.
    void SetUp() override
    {
        ProfileOwnership::SetUp();
        // The plug-in's own profile is not connected.
        QFile::remove(kBridgeConfigPath);
        QFile::remove(kDefaultBridge);
        host.onCommandMatching(namedMapperProbe(kProfile), QString());
        host.onCommand(kJoinedTest, kPassingTestOutput);
        host.onCommand(kFleetTest, kPassingTestOutput);
    }

    // thin-edge.io's default profile connected (bridge file, mapper running)
    // with the listing given; fleet's mapper runs when asked.
    void connectDefaultProfile(const QString &listing, bool fleetRunning = false)
    {
        host.onCommand(kConfigList, listing);
        writeFile(kDefaultBridge, "connection edge_to_c8y\n");
        host.onCommandMatching(kDefaultMapperProbe, QStringLiteral("404\n"));
        host.onCommandMatching(namedMapperProbe(QStringLiteral("fleet")),
                               fleetRunning ? QStringLiteral("505\n") : QString());
    }

    // Nothing of a connection of the plug-in's own: no setting, certificate,
    // password, connect or disconnect.
    void expectNothingOfItsOwn(const char *name)
    {
        // Callers must clear the host's records first where earlier commands would count. `name`
        // identifies the case or pass in the failure output.
        EXPECT_TRUE(configSetCommands().isEmpty()) << name;
        EXPECT_TRUE(
            host.commandsMatching(QStringLiteral("^tedge (cert|disconnect|reconnect)")).isEmpty())
            << name;
        // The negative look-ahead lets connection tests through, because joining a profile
        // includes testing it. A connect followed by a profile option or a redirection is caught.
        EXPECT_TRUE(
            host.commandsMatching(QStringLiteral("^tedge connect c8y (?!--test)")).isEmpty())
            << name;
        // Not anchored, because the password's variable may stand anywhere in a command line.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("DEVICE_ONE_TIME_PASSWORD")).isEmpty())
            << name;
    }
};

// The gateway's listing: the default profile keeps its device ID only in its
// certificate, which thin-edge.io lists as c8y.device.id.
const QString kDefaultProfileListing = QStringLiteral(
    "c8y.bridge.topic_prefix=c8y\nc8y.device.cert_path=/etc/tedge/device-certs/tedge-certificate.pem\n"
    "c8y.device.id=gateway-1\nc8y.proxy.bind.port=8001\nc8y.url=tenant.example.com\n"
    "device.id=gateway-1\n");

TEST_F(JoiningProfile, AConnectedProfileOfTheTenantAndDeviceIsJoined)
{
    struct Case {
        const char *name;
        QString address;
        QString deviceId; // the instance's setting
        QString listing;
        bool fleet; // fleet's mapper runs (the default profile's does always)
        // The exact test command, which also shows which profile was chosen: the default one is
        // tested without a profile option, fleet with it.
        QString test; // the connection test of the joined profile
        QString joined; // the log line's profile, tenant, device and reason
        QString proxy; // the proxy port the look-ups go to
    };
    // Both profiles are listed, so the reader must keep their keys apart. Fleet's device ID is
    // written with blanks and quotes, yet the log line below expects the bare "fleet-7".
    const QString fleetListing = kDefaultProfileListing
        + QStringLiteral("c8y.profiles.fleet.bridge.topic_prefix=c8y-fleet\n"
                         "c8y.profiles.fleet.device.id = \"fleet-7\"\n"
                         "c8y.profiles.fleet.proxy.bind.port=8002\n"
                         "c8y.profiles.fleet.url=fleet.example.com\n");
    // The first three cases reach the same default profile with less and less to go on: tenant and
    // device ID, tenant alone, nothing at all. The last one has both profiles running and must
    // pick fleet by its tenant and device ID, with fleet's port 8002 and not the default's 8001.
    const QList<Case> cases = {
        {"same tenant and device ID", QStringLiteral("https://tenant.example.com/"), kDeviceId,
         kDefaultProfileListing, false, kJoinedTest,
         QStringLiteral("default c8y profile, which connects this gateway to Cumulocity tenant "
                        "'tenant.example.com' as device 'gateway-1': this device instance asks for "
                        "the same tenant and device ID"),
         QStringLiteral("8001")},
        {"no device ID", kTenant, QString(), kDefaultProfileListing, false, kJoinedTest,
         QStringLiteral("default c8y profile, which connects this gateway to Cumulocity tenant "
                        "'tenant.example.com' as device 'gateway-1': this device instance asks for "
                        "that tenant and names no device ID"),
         QStringLiteral("8001")},
        {"no tenant, the only connected profile", QString(), QString(), kDefaultProfileListing,
         false, kJoinedTest,
         QStringLiteral("default c8y profile, which connects this gateway to Cumulocity tenant "
                        "'tenant.example.com' as device 'gateway-1': this device instance names no "
                        "tenant, and it is the only c8y profile that connects the gateway"),
         QStringLiteral("8001")},
        {"a named profile of another tenant", QStringLiteral("fleet.example.com"),
         QStringLiteral("fleet-7"), fleetListing, true, kFleetTest,
         QStringLiteral(
             "c8y profile 'fleet', which connects this gateway to Cumulocity tenant "
             "'fleet.example.com' as device 'fleet-7': this device instance asks for the "
             "same tenant and device ID"),
         QStringLiteral("8002")},
    };
    for (const Case &c : cases) {
        // The joined connection outlasts a single pass, as the second pass below shows. Without
        // this reset the next case would start out with the profile joined by the previous one.
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        connectDefaultProfile(c.listing, c.fleet);
        device.address = c.address;
        device.settings.insert(QStringLiteral("device_id"), c.deviceId);
        device.lastError.clear();
        // The list holds a copy of the instance, so it is filled after the address and device ID
        // have been changed. Otherwise the host would list the previous case's values.
        host.devices = {device};

        ASSERT_TRUE(plugin->ensureProfile(&device))
            << c.name << ": " << device.lastError.toStdString();
        EXPECT_EQ(host.countCommands(c.test), 1) << c.name;
        // Compares the complete filtered list, so a second "Joining" message in the same pass
        // would fail as well as a wrong one.
        EXPECT_EQ(host.logMessages(QStringLiteral("info")).filter(QStringLiteral("Joining ")),
                  QStringList(QStringLiteral("Joining thin-edge.io's ") + c.joined
                              + QStringLiteral(". Values go out under that device; the "
                                               "profile's settings, certificate and connection "
                                               "stay as they are.")))
            << c.name;
        expectNothingOfItsOwn(c.name);
        const Cumulocity::DeviceState state = deviceState(1);
        EXPECT_TRUE(state.profileReady && state.lastConnectionTestOk) << c.name;

        // Its values go out under the joined device, through that profile's proxy.
        const QString joinedId = c.deviceId.isEmpty() ? kDeviceId : c.deviceId;
        EXPECT_EQ(plugin->buildProfileDeviceId(device), joinedId) << c.name;
        EXPECT_EQ(
            CumulocityInternal::identityStatusCommand(QStringLiteral("x")).line.section(' ', 6, 6),
            QStringLiteral("http://127.0.0.1:") + c.proxy
                + QStringLiteral("/c8y/identity/externalIds/c8y_Serial/x"))
            << c.name;

        // Said once; a second pass connects nothing either.
        host.clearRecords();
        // The records were cleared but not the runtime state, so this pass already knows the
        // joined profile. It must succeed without announcing or setting up anything again.
        ASSERT_TRUE(plugin->ensureProfile(&device)) << c.name;
        EXPECT_TRUE(
            host.logMessages(QStringLiteral("info")).filter(QStringLiteral("Joining ")).isEmpty())
            << c.name;
        expectNothingOfItsOwn(c.name);
    }
}

TEST_F(JoiningProfile, TheJoinedProfilesMapperAndSignalsAreTheOnesUsed)
{
    connectDefaultProfile(kDefaultProfileListing);
    // Without a device ID of its own the instance takes whatever device the tenant's connected
    // profile has, and so joins the default one.
    device.settings.insert(QStringLiteral("device_id"), QString());
    host.devices = {device};
    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();
    // Both topics lack a profile name: the service is plain "tedge-mapper-c8y", and messages go to
    // the prefix "c8y" from the listing. Signals under the plug-in's own profile name would not
    // reach this mapper.
    EXPECT_EQ(CumulocityInternal::mapperSyncTopic(),
              QStringLiteral("te/device/main/service/tedge-mapper-c8y/signal/sync"));
    EXPECT_EQ(CumulocityInternal::smartRestTopic(), QStringLiteral("c8y/s/us"));

    // A mapper that stopped is started as the default profile's, no profile named.
    host.clearRecords();
    host.onCommandMatching(kDefaultMapperProbe, QString());
    // The profile is taken from the joined connection and is empty for the default one, which is
    // why the error below ends in ''. The call fails because the probe stays silent after the
    // start attempts too.
    EXPECT_FALSE(
        plugin->ensureMapperRunning(CumulocityInternal::cloudConnection().profile, &device));
    // The complete list is compared, so the service is started once, and under the name without an
    // "@" part.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^tedgectl start ")),
              QStringList(QStringLiteral("tedgectl start tedge-mapper-c8y 2>&1")));
    // Commands that append their output to a file. A mapper started this way must not be given a
    // profile, neither by option nor through the environment, or it would run for a profile other
    // than the joined one.
    for (const QString &start : host.commandsMatching(QStringLiteral(".* >> .*")))
        EXPECT_FALSE(start.contains(QLatin1String("--profile"))
                     || start.contains(QLatin1String("env ")))
            << start.toStdString();
    EXPECT_EQ(device.lastError, QStringLiteral("tedge-mapper is not running for profile ''."));
}

TEST_F(JoiningProfile, OnlyAPortNumberOfTheListingReachesTheProxysUrls)
{
    // The port begins with digits but is not a number as a whole, so the entire value is dropped:
    // the result is 8001, which this listing does not contain, and not the leading 8002. The port
    // ends up in command lines, which is why partial acceptance would not do.
    connectDefaultProfile(QStringLiteral("c8y.device.id=gateway-1\nc8y.url=tenant.example.com\n"
                                         "c8y.proxy.bind.port=8002$(touch /tmp/x)\n"));
    host.devices = {device};
    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();
    EXPECT_EQ(CumulocityInternal::cloudConnection().proxyPort, QStringLiteral("8001"));
}

TEST_F(JoiningProfile, ThePluginsOwnConnectionIsEndedWhenItJoins)
{
    connectDefaultProfile(kDefaultProfileListing);
    // Puts back the own bridge file that the setup removed, while the own mapper stays silent. The
    // file alone is enough for the plug-in to see a connection of its own that has to be ended.
    writeBridgeConfig();
    host.devices = {device};

    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("Disconnecting thin-edge profile 'vozarozavo_connector': "
                                   "the gateway is already connected to the same "
                                   "Cumulocity device through thin-edge.io's default c8y "
                                   "profile.")));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 1);
    // The broader pattern covers disconnects of other profiles too. One match here and one exact
    // match above mean that the joined default profile was not disconnected.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^tedge disconnect")).size(), 1);
    EXPECT_TRUE(configSetCommands().isEmpty());
}

TEST_F(JoiningProfile, WhatCannotBeJoinedStopsBeforeAnythingIsConfigured)
{
    struct Case {
        const char *name;
        QString address;
        QString deviceId;
        QString listing;
        // Also switches fleet's mapper in the loop below, so a true value gives two connected
        // profiles wherever the listing contains fleet.
        bool bridge; // the default profile's bridge file (its mapper runs with it)
        QString error;
    };
    // The placeholder is fleet's tenant. Filled with "fleet.example.com" it gives two profiles of
    // different tenants; filled with the instance's own tenant it gives two devices of one tenant,
    // which the tenant alone cannot tell apart.
    const QString twoProfiles = kDefaultProfileListing
        + QStringLiteral("c8y.profiles.fleet.device.id=fleet-7\n"
                         "c8y.profiles.fleet.url=%1\n");
    // The first case fits in tenant and device but has no connection, and a profile of the
    // plug-in's own for that device would be refused by thin-edge.io. The next two leave more than
    // one candidate, so the error lists them instead of picking one. In the last there is nothing
    // to join and no tenant to connect to, which leaves the plain message about the missing
    // address.
    const QList<Case> cases = {
        {"the same device, not connected", kTenant, kDeviceId, kDefaultProfileListing, false,
         QStringLiteral("thin-edge.io's default c8y profile is configured for Cumulocity tenant "
                        "'tenant.example.com' and device 'gateway-1', the device this instance "
                        "asks for, but is not connected. thin-edge.io refuses a second profile for "
                        "the same device, so profile 'vozarozavo_connector' is not configured and "
                        "no one-time password is used. Connect that profile (tedge connect c8y) so "
                        "that this instance joins it, or remove its tenant (tedge config unset "
                        "c8y.url) so that the plug-in connects a profile of its own.")},
        {"no tenant, several connected", QString(), QString(),
         twoProfiles.arg(QStringLiteral("fleet.example.com")), true,
         QStringLiteral(
             "This device instance names no tenant, and thin-edge.io connects this "
             "gateway to Cumulocity through several c8y profiles: default c8y profile, "
             "tenant 'tenant.example.com', device 'gateway-1'; c8y profile 'fleet', "
             "tenant 'fleet.example.com', device 'fleet-7'. Give the instance the tenant "
             "URL (and the device ID) of the one to join.")},
        {"no device ID, several of the tenant connected", kTenant, QString(),
         twoProfiles.arg(kTenant), true,
         QStringLiteral("This device instance names no device ID, and thin-edge.io connects this "
                        "gateway to tenant 'tenant.example.com' through several c8y profiles: "
                        "default c8y profile, tenant 'tenant.example.com', device 'gateway-1'; c8y "
                        "profile 'fleet', tenant 'tenant.example.com', device 'fleet-7'. Give the "
                        "instance the device ID of the one to join.")},
        {"no tenant, nothing connected", QString(), QString(), kDefaultProfileListing, false,
         QStringLiteral("Tenant URL is empty. Please configure the device address.")},
    };
    for (const Case &c : cases) {
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        host.onCommand(kConfigList, c.listing);
        // Removed for each case, then written again only where wanted, so the file does not carry
        // over from the case before. The two probes below are answered in both states for the same
        // reason.
        QFile::remove(kDefaultBridge);
        if (c.bridge)
            writeFile(kDefaultBridge, "connection edge_to_c8y\n");
        host.onCommandMatching(kDefaultMapperProbe, c.bridge ? QStringLiteral("404\n") : QString());
        host.onCommandMatching(namedMapperProbe(QStringLiteral("fleet")),
                               c.bridge ? QStringLiteral("505\n") : QString());
        device.address = c.address;
        device.settings.insert(QStringLiteral("device_id"), c.deviceId);
        host.devices = {device};

        EXPECT_FALSE(plugin->ensureProfile(&device)) << c.name;
        EXPECT_EQ(device.lastError, c.error) << c.name;
        EXPECT_TRUE(host.hasLog(QStringLiteral("error"), c.error)) << c.name;
        expectNothingOfItsOwn(c.name);
        // Stricter than the helper, which lets connection tests through: here the decision falls
        // before a test is run.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("^tedge connect")).isEmpty()) << c.name;
        EXPECT_FALSE(CumulocityInternal::cloudConnection().joined) << c.name;
    }
}

TEST_F(JoiningProfile, AProfileOfAnotherDeviceOrTenantIsLeftAloneWithOneWarning)
{
    struct Case {
        const char *name;
        QString listing;
        QString warning;
    };
    // In the second case the listing has no "c8y.device.id", and the warning still names
    // 'gateway-1', taken from the plain "device.id". In the third the tenant is empty: such a
    // profile does not count as connecting the gateway, although its bridge file and mapper are
    // there, so no warning is expected.
    const QList<Case> cases = {
        {"another device", QStringLiteral("c8y.device.id=gateway-9\nc8y.url=tenant.example.com\n"),
         QStringLiteral("default c8y profile, tenant 'tenant.example.com', device 'gateway-9'")},
        {"another tenant", QStringLiteral("c8y.url=fleet.example.com\ndevice.id=gateway-1\n"),
         QStringLiteral("default c8y profile, tenant 'fleet.example.com', device 'gateway-1'")},
        {"no tenant", QStringLiteral("c8y.device.id=gateway-1\nc8y.url=\n"), QString()},
    };
    for (const Case &c : cases) {
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        connectDefaultProfile(c.listing);
        // The plug-in's own profile is connected already.
        writeBridgeConfig();
        // Answers the own mapper's probe again, which the setup had silenced. With the bridge file
        // above, the own profile is up and the pass can succeed without a new connection.
        host.onCommandMatching(namedMapperProbe(kProfile), QStringLiteral("202\n"));
        device.lastError.clear();
        host.devices = {device};

        EXPECT_TRUE(plugin->ensureProfile(&device))
            << c.name << ": " << device.lastError.toStdString();
        EXPECT_FALSE(CumulocityInternal::cloudConnection().joined) << c.name;
        // The own profile's test ran, so the pass went on with the plug-in's connection and did
        // not stop at the foreign profile.
        EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1) << c.name;
        const QStringList warnings = host.logMessages(QStringLiteral("warning"));
        if (c.warning.isEmpty()) {
            // Compared with an empty list and not merely searched for the known text, so that a
            // differently worded warning would be noticed too.
            EXPECT_EQ(warnings, QStringList()) << c.name;
        } else {
            EXPECT_EQ(warnings,
                      QStringList(QStringLiteral("Another thin-edge.io c8y profile connects this "
                                                 "gateway to Cumulocity: ")
                                  + c.warning
                                  + QStringLiteral(". Its mapper forwards all te/ data by "
                                                   "default, so this plug-in's values reach "
                                                   "that tenant too; limit that profile's "
                                                   "c8y.topics to keep them out.")))
                << c.name;
        }
        // Said once, not on every pass.
        host.clearRecords();
        // The runtime state is kept between the two passes; it must remember that the warning was
        // given, as the foreign profile is still connected.
        EXPECT_TRUE(plugin->ensureProfile(&device)) << c.name;
        EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList()) << c.name;
    }
}

TEST_F(JoiningProfile, OnlyTheOwnerJoinsForAnInstanceWithoutATenant)
{
    // The owner asks for another device than the connected default profile's.
    connectDefaultProfile(kDefaultProfileListing);
    // The owner keeps its tenant but asks for 'gateway-2', so the connected 'gateway-1' profile is
    // not one it would join. The other instance could join it if it were the owner, as it names
    // neither tenant nor device.
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("gateway-2"));
    DeviceInstancePlugin other = otherInstance(QString(), QString(), QStringLiteral("otp"));
    // Cleared explicitly, so the address is empty whatever the helper made of the empty tenant.
    other.address.clear();
    host.devices = {device, other};

    EXPECT_FALSE(plugin->ensureProfile(&other));
    EXPECT_EQ(other.lastError,
              QStringLiteral("Tenant URL is empty. Please configure the device address."));
    EXPECT_FALSE(CumulocityInternal::cloudConnection().joined);
    // The refusal needs no look at the machine: not even the configuration is listed.
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(JoiningProfile, AJoinedProfileThatItsOwnerDisconnectsIsTheDevicesErrorWithoutTakeover)
{
    connectDefaultProfile(kDefaultProfileListing);
    host.devices = {device};
    // Answers the identity look-up for the joined device with the HTTP status 200, so the first
    // health check can pass before the connection is taken away.
    host.onCommandMatching(
        QStringLiteral("curl .*/c8y/identity/externalIds/c8y_Serial/gateway-1 .*"),
        QStringLiteral("200"));
    // No ensureProfile call comes before this one: the health check joins the profile by itself,
    // and the rest of the test relies on that join.
    ASSERT_TRUE(plugin->ensureConnectionHealth(&device)) << device.lastError.toStdString();

    // "tedge disconnect c8y": the bridge file gone, the mapper stopped.
    QFile::remove(kDefaultBridge);
    host.onCommandMatching(kDefaultMapperProbe, QString());
    host.clearRecords();
    // Names the tenant and device of the lost connection and both ways out. Giving up the join for
    // good takes a restart of the host, since the plug-in holds on to the joined profile while it
    // runs.
    const QString expected = QStringLiteral(
        "thin-edge.io's default c8y profile, whose connection to Cumulocity tenant "
        "'tenant.example.com' as device 'gateway-1' this device instance joined, is no longer "
        "connected (it was disconnected or removed). The plug-in does not take the connection "
        "over: connect that profile again (tedge connect c8y), or remove its tenant (tedge config "
        "unset c8y.url) and restart the host to let the plug-in connect a profile of its own.");
    // The second pass matters as much as the first: once the loss has been reported, a later check
    // must not start a connection of its own or bring the stopped mapper back.
    for (const char *pass : {"disconnected", "and later"}) {
        EXPECT_FALSE(plugin->ensureConnectionHealth(&device)) << pass;
        EXPECT_EQ(device.lastError, expected) << pass;
        expectNothingOfItsOwn(pass);
        EXPECT_TRUE(
            host.commandsMatching(QStringLiteral("^tedge connect|^tedgectl start")).isEmpty())
            << pass;
    }
    // Also when its owner removed it.
    host.onCommand(kConfigList, QStringLiteral("device.id=gateway-1\n"));
    // The listing no longer contains the tenant, yet the error still names it. The text therefore
    // has to come from what was kept at the time of joining and cannot be read from the current
    // configuration.
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(device.lastError, expected);
    expectNothingOfItsOwn("removed");
}

TEST_F(JoiningProfile, AnIdentityChangeAwayFromTheJoinedProfileLeavesItAlone)
{
    connectDefaultProfile(kDefaultProfileListing);
    host.devices = {device};
    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();

    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("gateway-2"));
    // The host's list is refreshed with the changed copy. With the old one, the owner in the list
    // would still ask for 'gateway-1'.
    host.devices = {device};
    host.clearRecords();
    // The result is ignored, as a new enrollment follows the reset; the checks below are about
    // which profile was touched.
    plugin->ensureProfile(&device);
    EXPECT_FALSE(CumulocityInternal::cloudConnection().joined);
    // After the join is given up, the device ID comes from the instance's setting again and not
    // from the profile that was joined.
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("gateway-2"));
    // The existing identity-change path of the plug-in's own profile runs (its
    // identity reset, a new enrollment); nothing of the default one is touched.
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Resetting connector identity for profile "
                                           "'vozarozavo_connector'. Reason: Connector identity "
                                           "changed (device ID 'gateway-1' -> 'gateway-2').")));
    // Comparing the whole list fixes the order too: first the own profile's connection test, then
    // its disconnect. A command for the default profile in between would make the lists differ.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^tedge (dis)?connect c8y.*")),
              QStringList({kConnectionTestCommand, kDisconnectCommand}));
    // Matches connects and disconnects that name no profile, with or without the redirection at
    // the end; these would act on the default profile.
    EXPECT_TRUE(
        host.commandsMatching(QStringLiteral("^tedge (dis)?connect c8y( 2>&1)?$")).isEmpty());
    // The blank or line end after the name keeps services with an "@" part out of the match, so
    // this finds commands for the default profile's mapper alone.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("tedge-mapper-c8y( |$)")).isEmpty());
    // The default profile is still connected but now belongs to another device than the one asked
    // for. It has thus gone from joined to foreign, and the warning for such profiles applies.
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral("Another thin-edge.io c8y profile connects this gateway to Cumulocity: "
                       "default c8y profile, tenant 'tenant.example.com', device 'gateway-1'. Its "
                       "mapper forwards all te/ data by default, so this plug-in's values reach "
                       "that tenant too; limit that profile's c8y.topics to keep them out.")));
}

} // namespace
