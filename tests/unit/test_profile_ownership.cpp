// The gateway's one connection: which device instance owns it, what the
// others may do with it, and another thin-edge.io c8y profile that already
// connects the gateway.
#include "plugin_fixture.h"
#include "profile_helpers.h"

using namespace testsupport;

namespace {

// The tests script this command's answer to show the plug-in which other profiles exist, with
// their tenants and device IDs.
const QString kConfigList = QStringLiteral("tedge config list 2>/dev/null");
// The tests create and remove this file on disk. Its presence is one of two signs that the default
// profile is connected, the other being a running mapper.
const QString kDefaultBridge = QStringLiteral("/etc/tedge/mosquitto-conf/c8y-bridge.conf");
// The mapper probes: thin-edge.io's default profile is found by environment
// only; a named one by its --profile option first.
const QString kDefaultMapperProbe = QStringLiteral("for pid in \\$\\(pgrep -u .*");
// Builds a regular expression for the probe command. The escaped brackets match the literal text
// "[ =]" in that command, where it lets pgrep accept both "--profile fleet" and "--profile=fleet".
// The profile name goes in unescaped, so it should hold no special characters.
QString namedMapperProbe(const QString &profile)
{
    return QStringLiteral("pgrep -u .* -f .*--profile\\[ =\\]") + profile + QStringLiteral(".*");
}

// Starts from a gateway that is already connected: `device` is instance 1 with its settings in
// place, the connection test passes and the plug-in's mapper runs. Each test then adds a second
// instance or another thin-edge.io profile and checks which commands still run.
class ProfileOwnership : public ProfileFixture {
protected:
    void SetUp() override
    {
        ProfileFixture::SetUp();
        // The value "1" is a second way to write the mode "otp", as the error texts below show,
        // while "0" reads as manual.
        device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("1"));
        device.settings.insert(QStringLiteral("one_time_password"), QStringLiteral("otp-1"));
        scriptRunningMachine(host);
        // Passes from the first call on, so a profile that needs no change is accepted without a
        // connect command.
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
        // Only the plug-in's own mapper runs.
        host.onCommandMatching(kMapperProbePattern, QString());
        // The general probe pattern comes first and the narrower ones after it, so that the
        // default profile and the plug-in's profile can be answered separately. The 202 stands for
        // the process ID that pgrep prints.
        host.onCommandMatching(kDefaultMapperProbe, QString());
        host.onCommandMatching(namedMapperProbe(kProfile), QStringLiteral("202\n"));
    }

    // Another instance, listed after `device` by the host, asking for the
    // given tenant, device ID and mode.
    DeviceInstancePlugin otherInstance(const QString &tenant, const QString &deviceId,
                                       const QString &mode)
    {
        // The id 2 is also the key under which deviceState(2) looks up this instance's state.
        DeviceInstancePlugin other = makeDevice(2, tenant);
        other.settings.insert(QStringLiteral("device_id"), deviceId);
        other.settings.insert(QStringLiteral("onboarding_mode"), mode);
        other.settings.insert(QStringLiteral("one_time_password"), QStringLiteral("otp-2"));
        // Returned by value. The caller must put it into host.devices itself, and that list holds
        // a copy, so errors are read from the caller's object.
        return other;
    }

    // An empty result is the tests' proof that no thin-edge.io setting was written.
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
        // The position gives the id: the first address belongs to instance 1.
        QStringList addresses; // per instance id 1, 2, 3
        // Zero can stand for none because the ids here start at 1.
        int owner;             // 0: none
    };
    const QList<Case> cases = {
        {"first", {"t1.example.com", "t2.example.com", "t3.example.com"}, 1},
        {"first without address skipped", {"", "https://t2.example.com/", "t3.example.com"}, 2},
        {"blank address skipped", {"  ", "", "t3.example.com"}, 3},
        {"none", {"", " ", ""}, 0},
    };
    for (const Case &c : cases) {
        QList<DeviceInstancePlugin> devices;
        for (int i = 0; i < c.addresses.size(); ++i)
            devices.append(makeDevice(i + 1, c.addresses.at(i)));
        const DeviceInstancePlugin *owner = Cumulocity::connectionOwner(devices);
        // A missing owner comes back as a null pointer and is mapped to 0 for the comparison.
        EXPECT_EQ(owner ? owner->id : 0, c.owner) << c.name;

        host.devices = devices;
        DeviceInstancePlugin found;
        EXPECT_EQ(plugin->connectionOwner(&found), c.owner != 0) << c.name;
        // Without an owner `found` carries no meaning, so its id is compared only when one is
        // expected.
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
    // Each case differs from the owner in one point only, so a check that ignored the tenant, the
    // device ID or the mode would let one of them through.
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
        // Empties the record, so that the checks for no command and for the logged error concern
        // this case alone.
        host.clearRecords();
        DeviceInstancePlugin other = otherInstance(c.tenant, c.deviceId, c.mode);
        host.devices = {device, other};
        // The owner's half of the text is the same in each case because `device` does not change.
        // Only `wanted` varies.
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
        // The error was cleared just before, so the text checked next must have been set by the
        // health check itself.
        EXPECT_FALSE(plugin->ensureConnectionHealth(&other)) << c.name;
        EXPECT_EQ(other.lastError, expected) << c.name;
    }
}

TEST_F(ProfileOwnership, AnInstanceWithTheOwnersIdentitySharesTheConnection)
{
    // Written differently, the same tenant, device ID and mode.
    DeviceInstancePlugin other =
        otherInstance(QStringLiteral("https://tenant.example.com/"), kDeviceId, QStringLiteral("otp"));
    host.devices = {device, other};

    // Instance 2 passes although instance 1 is the owner, because it asks for nothing that would
    // change the connection.
    ASSERT_TRUE(plugin->ensureProfile(&other)) << other.lastError.toStdString();
    EXPECT_TRUE(configSetCommands().isEmpty());
    // The connection test already passes, so sharing the connection needs no new connect.
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_TRUE(other.lastError.isEmpty());
    // And the owner goes on as before.
    ASSERT_TRUE(plugin->ensureProfile(&device)) << device.lastError.toStdString();
}

TEST_F(ProfileOwnership, WhenTheOwnerIsRemovedTheNextInstanceTakesOverAsForAnIdentityChange)
{
    DeviceInstancePlugin other = otherInstance(QStringLiteral("other.example.com"),
                                               QStringLiteral("gateway-2"), QStringLiteral("otp"));
    // With both instances listed, the first one owns the connection and the second is refused.
    host.devices = {device, other};
    EXPECT_FALSE(plugin->ensureProfile(&other));
    // The refused pass must leave the owner's connection up. It also fixes the count at 0, so the
    // single disconnect checked at the end belongs to the takeover.
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 0);

    // Leaves the owner out of the host's list, which is all it takes for the next instance to
    // become the owner.
    host.devices = {other};
    // The return value is not checked. This test is about the takeover and the identity reset, not
    // about whether the new connection succeeds.
    plugin->ensureProfile(&other);
    EXPECT_FALSE(other.lastError.startsWith(QStringLiteral("Another device instance owns")))
        << other.lastError.toStdString();
    // The reason names the old value before the new one, for the tenant and for the device ID, so
    // both changes must be noticed in the same pass.
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("info"),
        QStringLiteral("Resetting connector identity for profile 'vozarozavo_connector'. Reason: "
                       "Connector identity changed (tenant 'tenant.example.com' -> "
                       "'other.example.com', device ID 'gateway-1' -> 'gateway-2').")));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 1);
}

// --- Another profile already connects the gateway ----------------------------

const QString kSameDeviceError = QStringLiteral(
    "This gateway is already connected to Cumulocity as device 'gateway-1' of tenant "
    "'tenant.example.com' through thin-edge.io's %1. A second connection with the same device "
    "ID would displace it, so profile 'vozarozavo_connector' is not connected. Disconnect the "
    "other profile (%2) or give this device instance another device ID.");

TEST_F(ProfileOwnership, AConnectedProfileForTheSameDeviceStopsTheConfiguration)
{
    struct Case {
        const char *name;
        QString listing;
        bool bridge;      // the default profile's bridge file
        // Three kinds of value: "-" for no mapper, an empty string for the default profile's
        // mapper, and otherwise the name of the profile.
        QString mapperOf; // the profile whose mapper runs ("-" for none)
        // Fills %1 of kSameDeviceError, while `disconnect` fills %2 with the command for that very
        // profile.
        QString label;
        QString disconnect;
    };
    // The second case has no c8y.device.id, so the gateway's general device.id counts for the
    // default profile. In the third case the fleet profile's own ID counts and not the general
    // neb-gateway. That listing also holds the plug-in's own profile with the same device, which
    // must not be reported as another connection.
    const QList<Case> cases = {
        {"default profile, bridge configured",
         QStringLiteral("c8y.device.id=gateway-1\nc8y.url=tenant.example.com\n"), true,
         QStringLiteral("-"), QStringLiteral("default c8y profile"),
         QStringLiteral("tedge disconnect c8y")},
        {"default profile, the gateway's device id, mapper running",
         QStringLiteral("c8y.url=https://tenant.example.com/\ndevice.id=gateway-1\n"), false,
         QString(), QStringLiteral("default c8y profile"), QStringLiteral("tedge disconnect c8y")},
        {"named profile, mapper running",
         QStringLiteral("c8y.profiles.fleet.device.id = \"gateway-1\"\n"
                        "c8y.profiles.fleet.url=tenant.example.com\n"
                        "c8y.profiles.vozarozavo_connector.device.id=gateway-1\n"
                        "c8y.profiles.vozarozavo_connector.url=tenant.example.com\n"
                        "device.id=neb-gateway\n"),
         false, QStringLiteral("fleet"), QStringLiteral("c8y profile 'fleet'"),
         QStringLiteral("tedge disconnect c8y --profile fleet")},
    };
    for (const Case &c : cases) {
        host.clearRecords();
        // Replaces the listing of the case before, as the probe answers below are replaced too.
        host.onCommand(kConfigList, c.listing);
        // The file may remain from the previous case and would make a profile look connected that
        // this case connects by its mapper alone.
        QFile::remove(kDefaultBridge);
        if (c.bridge)
            writeFile(kDefaultBridge, "connection edge_to_c8y\n");
        // Only an empty mapperOf gives the default profile a process. Both "-" and "fleet" leave
        // its probe without an answer.
        host.onCommandMatching(kDefaultMapperProbe, c.mapperOf.isEmpty() ? QStringLiteral("404\n") : QString());
        host.onCommandMatching(namedMapperProbe(QStringLiteral("fleet")),
                               c.mapperOf == QLatin1String("fleet") ? QStringLiteral("505\n") : QString());
        // The plug-in's own profile is not connected yet.
        QFile::remove(kBridgeConfigPath);
        // With its bridge file gone and no mapper found, the plug-in's profile has nothing to end,
        // which is why no disconnect is expected below.
        host.onCommandMatching(namedMapperProbe(kProfile), QString());
        const QString expected = kSameDeviceError.arg(c.label, c.disconnect);

        EXPECT_FALSE(plugin->ensureProfile(&device)) << c.name;
        EXPECT_EQ(device.lastError, expected) << c.name;
        EXPECT_TRUE(host.hasLog(QStringLiteral("error"), expected)) << c.name;
        // Nothing of the plug-in's profile is written, enrolled or connected.
        EXPECT_TRUE(configSetCommands().isEmpty()) << c.name;
        // The single pattern covers certificate, connect and disconnect commands, whatever their
        // options.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("^tedge (cert|connect|disconnect)")).isEmpty())
            << c.name;
        // Enrolment passes the one-time password through a shell read, so it would not show up in
        // the pattern for tedge commands above.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("read -r DEVICE_ONE_TIME_PASSWORD")).isEmpty())
            << c.name;
    }
}

TEST_F(ProfileOwnership, ThePluginsOwnConnectionToTheSameDeviceIsEnded)
{
    // The listing makes the default profile the same device and tenant as the plug-in's profile,
    // and the bridge file written next marks it as connected.
    host.onCommand(kConfigList, QStringLiteral("c8y.device.id=gateway-1\nc8y.url=tenant.example.com\n"));
    writeFile(kDefaultBridge, "connection edge_to_c8y\n");

    // In contrast to the test above, the plug-in's mapper still answers with 202, so its own
    // connection has to be taken down before the pass fails.
    EXPECT_FALSE(plugin->ensureProfile(&device));
    EXPECT_EQ(device.lastError, kSameDeviceError.arg(QStringLiteral("default c8y profile"),
                                                     QStringLiteral("tedge disconnect c8y")));
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("Disconnecting thin-edge profile 'vozarozavo_connector': "
                                           "the gateway is already connected to the same "
                                           "Cumulocity device through thin-edge.io's default c8y "
                                           "profile.")));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 1);
    // Ending the connection takes two steps: the disconnect command and one shell loop that kills
    // the processes found.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^for pid in .* kill ")).size(), 1);
    EXPECT_TRUE(configSetCommands().isEmpty());
}

TEST_F(ProfileOwnership, AProfileNotConnectedOrForAnotherDeviceDoesNotStopTheConfiguration)
{
    struct Case {
        const char *name;
        QString listing;
        bool bridge;
        // The part of the warning that names the profile, its tenant and its device.
        QString warning; // empty: none
    };
    // The first two cases are no live connection: one has neither bridge nor mapper, the other a
    // bridge but no tenant. The last two are connected but differ in the device ID or the tenant,
    // so they cannot displace this gateway and lead to a warning instead of an error.
    const QList<Case> cases = {
        {"same device, neither bridge nor mapper",
         QStringLiteral("c8y.device.id=gateway-1\nc8y.url=tenant.example.com\n"), false, QString()},
        {"no tenant", QStringLiteral("c8y.device.id=gateway-1\nc8y.url=\n"), true, QString()},
        {"another device",
         QStringLiteral("c8y.device.id=gateway-9\nc8y.url=tenant.example.com\n"), true,
         QStringLiteral("default c8y profile, tenant 'tenant.example.com', device 'gateway-9'")},
        {"another tenant",
         QStringLiteral("c8y.url=fleet.example.com\ndevice.id=gateway-1\n"), true,
         QStringLiteral("default c8y profile, tenant 'fleet.example.com', device 'gateway-1'")},
    };
    for (const Case &c : cases) {
        // The warning is given once and then held back, so each case has to begin without the
        // state of the one before.
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        host.onCommand(kConfigList, c.listing);
        QFile::remove(kDefaultBridge);
        // SetUp leaves the default profile without a mapper, so here the bridge file alone decides
        // whether it counts as connected.
        if (c.bridge)
            writeFile(kDefaultBridge, "connection edge_to_c8y\n");
        device.lastError.clear();

        EXPECT_TRUE(plugin->ensureProfile(&device)) << c.name << ": " << device.lastError.toStdString();
        // Takes the complete list of warnings, so an additional, unrelated one also fails the
        // case.
        const QStringList warnings = host.logMessages(QStringLiteral("warning"));
        if (c.warning.isEmpty()) {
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
        // The second pass runs on the same state with an emptied log, so a repeated warning would
        // show up in the next check.
        EXPECT_TRUE(plugin->ensureProfile(&device)) << c.name;
        EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList()) << c.name;
    }
}

} // namespace
