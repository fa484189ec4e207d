// Connection health: the cached connection test, the expired certificate and
// the inventory visibility check.
#include "plugin_fixture.h"
#include "profile_helpers.h"

#include <functional>

using namespace testsupport;

namespace {

// The ID is spelled out here while SetUp fills device_id from kDeviceId. Both must name the same
// external ID, otherwise the scripted status never meets the query. The same string also counts
// the queries and finds them in the command order, so a change in the command's wording fails
// several tests at once.
const QString kCurlGateway = identityStatusLine(QStringLiteral("gateway-1"));
const QString kDisconnectCommand =
    QStringLiteral("tedge disconnect c8y --profile 'vozarozavo_connector' 2>&1");
const QString kMapperStart =
    QStringLiteral("tedgectl start tedge-mapper-c8y@'vozarozavo_connector' 2>&1");
// The final error when the device is still missing after a reconnect. The 120 seconds in the text
// are the same hold-back that ReconnectForAMissingDeviceIsHeldBack120Seconds measures, so the two
// have to change together.
const QString kNotOnboarded = QStringLiteral(
    "Device is connected to Cumulocity but not onboarded in inventory. External ID 'gateway-1' "
    "was not found, not even after reconnecting the thin-edge profile. Check in Cumulocity's "
    "Device Management that the device exists with this external ID (type c8y_Serial) and that "
    "its certificate is trusted; the profile is reconnected again at most every 120 seconds.");
// Logged when the first inventory query answers 404, before the profile is disconnected and
// connected again. It is a progress warning, and the device's error text is empty again if the
// second query succeeds.
const QString kReconnectWarning =
    QStringLiteral("External ID 'gateway-1' was not found in Cumulocity. Reconnecting thin-edge "
                   "profile 'vozarozavo_connector' to create the device.");

// Starts each test from a healthy device: running machine, passing connection test, inventory
// status 200, profile ready and a clock that moves only by hand. A test then overrides the one
// answer it is about, calls ensureConnectionHealth, and reads the result in three places: the
// device's error text, the stored DeviceState and the recorded commands and logs.
class ConnectionHealth : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        // A fixed UTC instant lets tests compare stored timestamps exactly, for example
        // start.addSecs(120), whatever the time zone or speed of the machine.
        start = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);
        setNow(start);
        // The id 1 is also the key for deviceState(1), withDeviceState(1, ...) and
        // recordConnectionVerdict(1, ...) in the tests. Changing it here alone would make them
        // look at another device's state.
        device = makeDevice(1, kTenant);
        device.settings.insert(QStringLiteral("device_id"), kDeviceId);
        // A leftover error, so that an empty lastError after a successful call proves it was
        // cleared and not merely never set.
        device.lastError = QStringLiteral("old failure");
        scriptRunningMachine(host);
        // These two answers are defaults. A test that scripts the same command again replaces
        // them, which is how the failure cases are built.
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
        host.onCommand(kCurlGateway, QStringLiteral("200"));
        setProfileReady();
    }

    // With the flag set, a health check goes straight to the daemons and the connection test.
    // Tests that want the profile configuration to run set it back to false.
    void setProfileReady()
    {
        Cumulocity::withDeviceState(
            1, [](Cumulocity::DeviceState &state) { state.profileReady = true; });
    }

    // Offsets count from start, not from the previous call, so at(30 + 119) means 149 seconds
    // after start. Negative values move the clock back.
    void at(int secondsAfterStart) { setNow(start.addSecs(secondsAfterStart)); }

    // Makes the profile's certificate read as expired.
    void expireCertificate()
    {
        // The certificate has to be in place before its expiry can be read, and openssl has to be
        // found. The scripted check then answers with the EXPIRED marker and the notAfter date,
        // which lies about ten hours before start. The date text reappears in the expected error
        // message.
        provisionCertificate(host);
        host.onCommand(QStringLiteral("command -v openssl 2>/dev/null"),
                       QStringLiteral("/usr/bin/openssl\n"));
        host.onCommandMatching(QStringLiteral("if openssl x509 .*"),
                               QStringLiteral("EXPIRED\nnotAfter=Feb 28 23:59:59 2026 GMT\n"));
    }

    // Looks at the commands recorded since the last clearRecords, so a test whose earlier call did
    // reach the cloud must clear first. The curl pattern is wider than kCurlGateway on purpose: a
    // query for another external ID counts too.
    bool ranAnyCloudCheck() const
    {
        return host.countCommands(kConnectionTestCommand) > 0
            || !host.commandsMatching(QStringLiteral("^curl ")).isEmpty();
    }

    QDateTime start;
    DeviceInstancePlugin device;
};

TEST_F(ConnectionHealth, NullDeviceFails)
{
    // The null check has to come before the first probe, so not a single command may be recorded.
    EXPECT_FALSE(plugin->ensureConnectionHealth(nullptr));
    EXPECT_TRUE(host.commands().isEmpty());
}

// Pins the order of a full check on a healthy machine: tedge probe, mapper, connection test,
// agent, inventory query. The other tests vary single steps of this sequence.
TEST_F(ConnectionHealth, FirstCallTestsKeepsDaemonsAndChecksInventory)
{
    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));

    EXPECT_TRUE(device.lastError.isEmpty());
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_EQ(state.lastConnectionTestAt, start);
    EXPECT_TRUE(state.lastConnectionTestOk);
    EXPECT_TRUE(state.lastConnectionTestError.isEmpty());

    const QList<CommandCall> calls = host.commandCalls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first().command, kTedgeProbe);
    EXPECT_FALSE(calls.first().flag);
    // -1 stands for not seen. The comparisons after the loop form a chain: the mapper index must
    // be at least 0 and each later index strictly greater than the one before, so a step that
    // never ran fails its comparison as well.
    int mapperIndex = -1;
    int testIndex = -1;
    int agentIndex = -1;
    int curlIndex = -1;
    for (int i = 0; i < calls.size(); ++i) {
        // Keeps the first mapper command, while the other indexes keep the last match. What
        // matters is that looking after the mapper began before the test.
        if (mapperIndex < 0 && calls.at(i).command.contains(QStringLiteral("edge-mapper")))
            mapperIndex = i;
        if (calls.at(i).command == kConnectionTestCommand) {
            testIndex = i;
            EXPECT_TRUE(calls.at(i).flag);
        }
        if (calls.at(i).command == QLatin1String("pgrep -x tedge-agent 2>/dev/null"))
            agentIndex = i;
        if (calls.at(i).command == kCurlGateway) {
            curlIndex = i;
            EXPECT_TRUE(calls.at(i).flag);
        }
    }
    EXPECT_GE(mapperIndex, 0);
    // The test goes through the mapper's built-in bridge: the mapper is looked
    // after first.
    EXPECT_GT(testIndex, mapperIndex);
    EXPECT_GT(agentIndex, testIndex);
    EXPECT_GT(curlIndex, agentIndex);
    // thin-edge.io is installed: no installation and no profile configuration.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("thinedge_install")).isEmpty());
    // The listing command stands for a profile configuration run throughout these tests: a count
    // of 0 means none ran, 1 means one did.
    EXPECT_EQ(host.countCommands(kListingCommand), 0);
}

struct TestOutputCase {
    const char *name;
    QString output;
    bool fails;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be reported as raw bytes instead of its name.
void PrintTo(const TestOutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class TestOutputVerdict : public ConnectionHealth,
                          public ::testing::WithParamInterface<TestOutputCase> { };

// The verdict comes from the text the command printed. Each case is checked for the return value,
// the stored verdict and its time, and the error text.
TEST_P(TestOutputVerdict, DecidesTheResult)
{
    host.onCommand(kConnectionTestCommand, GetParam().output);
    const bool healthy = plugin->ensureConnectionHealth(&device);
    EXPECT_EQ(healthy, !GetParam().fails);
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_EQ(state.lastConnectionTestOk, !GetParam().fails);
    EXPECT_EQ(state.lastConnectionTestAt, start);
    if (GetParam().fails) {
        // The expected text is built with CumulocityInternal's own formatter, so its rules are not
        // repeated here. FailedVerdictIsCachedFor119SecondsAndRetestedAt120 pins one formatted
        // result as a literal.
        const QString formatted = CumulocityInternal::formatCommandOutput(GetParam().output);
        EXPECT_EQ(device.lastError, formatted);
        EXPECT_EQ(state.lastConnectionTestError, formatted);
        EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                                QStringLiteral("Cumulocity connection test failed: ") + formatted));
        // A failed connection test ends the call, so the inventory is not queried.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("^curl ")).isEmpty());
    } else {
        EXPECT_TRUE(state.lastConnectionTestError.isEmpty());
        EXPECT_TRUE(device.lastError.isEmpty());
    }
}

// Two phrases mean failure, in upper or lower case: "error:" with its colon, and "failed to test
// connection". The words alone do not, so "1 probe failed, retried, connection ok" and "no errors
// seen" pass. Empty output passes too.
INSTANTIATE_TEST_SUITE_P(
    Outputs, TestOutputVerdict,
    ::testing::Values(
        TestOutputCase{"lower-case error colon", QStringLiteral("error: connection refused\n"),
                       true},
        TestOutputCase{"upper-case Error colon", QStringLiteral("ERROR: tls handshake\n"), true},
        TestOutputCase{"failed to test connection",
                       QStringLiteral("Checking...\nFailed To Test Connection to c8y\n"), true},
        TestOutputCase{"failed alone", QStringLiteral("1 probe failed, retried, connection ok\n"),
                       false},
        TestOutputCase{"error without colon", QStringLiteral("no errors seen\n"), false},
        TestOutputCase{"empty", QString(), false}),
    [](const ::testing::TestParamInfo<TestOutputCase> &info) {
        // GoogleTest allows only letters, digits and underscores in test names, and these case
        // names contain spaces. The index is used instead, so the third case ends in /2.
        return std::to_string(info.index);
    });

// The period is half open: a verdict from second 0 serves up to second 119 and is due again at
// exactly 120.
TEST_F(ConnectionHealth, FailedVerdictIsCachedFor119SecondsAndRetestedAt120)
{
    host.onCommand(kConnectionTestCommand, QStringLiteral("Error: connection refused\n"));
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));

    at(119);
    host.clearRecords();
    // Emptied by hand, so the text found after the next call can only have been restored from the
    // stored verdict.
    device.lastError.clear();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(device.lastError, QStringLiteral("Error: connection refused"));
    EXPECT_FALSE(ranAnyCloudCheck());
    // A cached failure costs no local work either: the daemons are not even probed.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("systemctl|pgrep")).isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
    EXPECT_EQ(deviceState(1).lastConnectionTestAt, start);

    // Due again, the profile that failed its test is configured again; its
    // run's own test is the new verdict.
    at(120);
    host.clearRecords();
    host.onCommand(kConnectionTestCommand, kPassingTestOutput);
    // A profile configuration run needs a certificate, a bridge configuration and a listing that
    // shows the tenant and device ID. Without these the run at second 120 would not succeed.
    provisionCertificate(host);
    writeBridgeConfig();
    host.onCommand(kListingCommand, profileListing(kTenant, kDeviceId));
    EXPECT_TRUE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kListingCommand), 1);
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
    EXPECT_EQ(deviceState(1).lastConnectionTestAt, start.addSecs(120));
    EXPECT_TRUE(deviceState(1).profileReady);
    EXPECT_TRUE(device.lastError.isEmpty());
}

// A failed test clears profileReady but does not configure the profile in the same call. The
// repair waits until the verdict is due again, which keeps a lasting outage from causing a profile
// run on each check.
TEST_F(ConnectionHealth, FailedTestLeavesTheProfileNotReady)
{
    host.onCommand(kConnectionTestCommand,
                   QStringLiteral("error: Failed to verify device is connected to Cumulocity: "
                                  "Connection to Cumulocity is not healthy\n"));
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_FALSE(deviceState(1).profileReady);
    EXPECT_EQ(host.countCommands(kListingCommand), 0);
    // Not before the verdict is due: no profile run, nothing at all.
    at(60);
    host.clearRecords();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_FALSE(ranAnyCloudCheck());
    EXPECT_EQ(host.countCommands(kListingCommand), 0);
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("systemctl|pgrep|tedge connect")).isEmpty());
}

TEST_F(ConnectionHealth, StoppedMapperIsStartedBeforeTheTest)
{
    // The first probe finds no mapper process and the second finds one, so the start command has
    // to fall between them.
    host.onCommandSequence(
        kMapperProbePattern,
        {QString(), QStringLiteral("202 tedge-mapper c8y --profile vozarozavo_connector\n")});

    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));
    const QStringList commands = host.commands();
    const int started = commands.indexOf(kMapperStart);
    // indexOf returns -1 for a missing command, and -1 would pass the comparison below. Asserting
    // a real index first rules that out.
    ASSERT_GE(started, 0) << commands.join(QLatin1Char('\n')).toStdString();
    EXPECT_LT(started, commands.indexOf(kConnectionTestCommand));
    EXPECT_TRUE(deviceState(1).lastConnectionTestOk);
}

// Positive and negative verdicts are cached differently. A fresh negative one answers the call
// alone, while a fresh positive one saves only the connection test and the daemon checks; the
// inventory is still queried on each call.
TEST_F(ConnectionHealth, PositiveVerdictSkipsTheTestButStillChecksInventory)
{
    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));

    at(119);
    host.clearRecords();
    device.lastError = QStringLiteral("stale");
    EXPECT_TRUE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 0);
    EXPECT_EQ(host.countCommands(kCurlGateway), 1);
    EXPECT_TRUE(
        host.commandsMatching(QStringLiteral("systemctl|tedge-agent|tedge-mapper")).isEmpty());
    EXPECT_TRUE(device.lastError.isEmpty());

    // The test runs again 120 seconds after the first one. The call at second 119 must therefore
    // not have renewed the timestamp, or the verdict would be one second old here.
    at(120);
    host.clearRecords();
    EXPECT_TRUE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
}

// After the step back the stored verdict lies 600 seconds in the future. That negative age must
// count as fresh, so the old failure is repeated and no command reaches the cloud.
TEST_F(ConnectionHealth, ClockGoingBackwardsKeepsTheVerdictFresh)
{
    host.onCommand(kConnectionTestCommand, QStringLiteral("Error: down\n"));
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    at(-600);
    host.clearRecords();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_FALSE(ranAnyCloudCheck());
}

// Expiry is looked at before a cached positive verdict is used, and it replaces that verdict with
// a negative one stamped with the time of the finding.
TEST_F(ConnectionHealth, ExpiredCertificateFailsEvenWithinAFreshPositivePeriod)
{
    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));

    at(30);
    expireCertificate();
    host.clearRecords();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));

    const QString message =
        QStringLiteral("Connector device certificate is expired. Expired at Feb 28 "
                       "23:59:59 2026 GMT.");
    EXPECT_EQ(device.lastError, message);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), message));
    EXPECT_FALSE(ranAnyCloudCheck());
    Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.lastConnectionTestOk);
    EXPECT_EQ(state.lastConnectionTestError, message);
    EXPECT_EQ(state.lastConnectionTestAt, start.addSecs(30));

    // The finding restarts the period: with the expiry gone (openssl
    // removed), the negative verdict still holds until 120 s after it.
    host.onCommand(QStringLiteral("command -v openssl 2>/dev/null"), QString());
    // Second 149 is already past 120 seconds from the original test, but only 119 from the finding
    // at second 30. A failure here shows that the period was still counted from the old timestamp.
    at(30 + 119);
    host.clearRecords();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(device.lastError, message);
    EXPECT_FALSE(ranAnyCloudCheck());

    at(30 + 120);
    host.clearRecords();
    EXPECT_TRUE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
}

TEST_F(ConnectionHealth, NotFoundThenFoundAfterReconnectSucceeds)
{
    host.onCommandSequence(exactly(kCurlGateway), {QStringLiteral("404"), QStringLiteral("200")});

    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));

    EXPECT_EQ(host.countCommands(kCurlGateway), 2);
    // "tedge connect" creates the missing device: the profile is disconnected
    // and connected between the two queries. No sync signal: it creates nothing.
    const QStringList commands = host.commands();
    const int disconnect = commands.indexOf(kDisconnectCommand);
    const int connect = commands.indexOf(kConnectCommand);
    // The chain also proves that both commands ran: a missing disconnect would give -1 and fail
    // the first comparison, a missing connect the second.
    EXPECT_LT(commands.indexOf(kCurlGateway), disconnect);
    EXPECT_LT(disconnect, connect);
    EXPECT_LT(connect, commands.lastIndexOf(kCurlGateway));
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("signal/sync")).isEmpty());
    // Compares the whole list, so any further warning in a successful recovery fails the test.
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList{kReconnectWarning});
    EXPECT_TRUE(device.lastError.isEmpty());
    EXPECT_TRUE(deviceState(1).lastConnectionTestOk);
    EXPECT_TRUE(deviceState(1).profileReady);
}

// The reconnect has its own 120-second limit, separate from the age of the verdict. Otherwise a
// device that stays missing would have its profile disconnected on each check that reaches the
// inventory.
TEST_F(ConnectionHealth, ReconnectForAMissingDeviceIsHeldBack120Seconds)
{
    host.onCommand(kCurlGateway, QStringLiteral("404"));
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectCommand), 1);
    EXPECT_EQ(device.lastError, kNotOnboarded);

    // A positive verdict within the 120 s (as a new profile run leaves it):
    // still missing, the error without another reconnect.
    const auto freshPositive = [this](int seconds) {
        at(seconds);
        Cumulocity::recordConnectionVerdict(1, true, QString(), start.addSecs(seconds));
        host.clearRecords();
    };
    freshPositive(119);
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    EXPECT_EQ(host.countCommands(kCurlGateway), 1);
    EXPECT_EQ(device.lastError, kNotOnboarded);

    freshPositive(120);
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kDisconnectCommand), 1);
    EXPECT_EQ(host.countCommands(kConnectCommand), 1);
    // One query finds the device missing and one follows the reconnect. At second 119 there was a
    // single query because no reconnect took place.
    EXPECT_EQ(host.countCommands(kCurlGateway), 2);
}

// When the connect step fails there is nothing new to ask the inventory, so the second query is
// dropped. The error names the connect failure instead of the missing device, and the profile is
// no longer ready.
TEST_F(ConnectionHealth, FailedReconnectReportsTheConnectFailure)
{
    host.onCommand(kCurlGateway, QStringLiteral("404"));
    host.onCommand(kConnectCommand, QStringLiteral("error: Cumulocity refused the connection\n"));
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kCurlGateway), 1);
    EXPECT_EQ(device.lastError,
              QStringLiteral("tedge connect failed. error: Cumulocity refused the connection"));
    EXPECT_FALSE(deviceState(1).profileReady);
    EXPECT_FALSE(deviceState(1).lastConnectionTestOk);
}

// The answers are handed out in order, one per inventory query. The expected number of queries
// shows whether a reconnect happened: 2 with it, 1 without.
struct VisibilityCase {
    const char *name;
    QStringList answers;
    int queries;
    QString message;
};

void PrintTo(const VisibilityCase &c, std::ostream *os)
{
    *os << c.name;
}

class VisibilityFailure : public ConnectionHealth,
                          public ::testing::WithParamInterface<VisibilityCase> { };

// The connection test passes in each case, yet the inventory failure overwrites its positive
// verdict. The call at second 60 is therefore answered from the stored message, without another
// test or query.
TEST_P(VisibilityFailure, TurnsTheVerdictNegativeForTheRestOfThePeriod)
{
    host.onCommandSequence(exactly(kCurlGateway), GetParam().answers);

    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));

    EXPECT_EQ(host.countCommands(kCurlGateway), GetParam().queries);
    EXPECT_EQ(device.lastError, GetParam().message);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), GetParam().message));
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.lastConnectionTestOk);
    EXPECT_EQ(state.lastConnectionTestError, GetParam().message);
    EXPECT_EQ(state.lastConnectionTestAt, start);

    at(60);
    host.clearRecords();
    device.lastError.clear();
    EXPECT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(device.lastError, GetParam().message);
    EXPECT_FALSE(ranAnyCloudCheck());
}

// Only a 404 leads to a reconnect; other failures are reported after the first query. If the
// second answer is not another 404, it decides the message, so 404 then 500 reports status 500 and
// not a missing device. Blank output and 000 both read as no response, with surrounding whitespace
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Statuses, VisibilityFailure,
    ::testing::Values(
        VisibilityCase{
            "404 twice", {QStringLiteral("404"), QStringLiteral("404")}, 2, kNotOnboarded},
        VisibilityCase{
            "404 then nothing",
            {QStringLiteral("404"), QString()},
            2,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: no response")},
        VisibilityCase{
            "404 then 500",
            {QStringLiteral("404"), QStringLiteral("500")},
            2,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: 500")},
        VisibilityCase{
            "500 without reconnect",
            {QStringLiteral("500")},
            1,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: 500")},
        VisibilityCase{
            "no answer without reconnect",
            {QStringLiteral("  \n")},
            1,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: no response")},
        // curl's "000": refused, proxy down, or its time limit reached.
        VisibilityCase{
            "000 is no answer",
            {QStringLiteral("000")},
            1,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: no response")},
        VisibilityCase{
            "404 then 000",
            {QStringLiteral("404"), QStringLiteral("000\n")},
            2,
            QStringLiteral("Failed to verify Cumulocity inventory visibility for external "
                           "ID 'gateway-1'. HTTP status: no response")}),
    [](const ::testing::TestParamInfo<VisibilityCase> &info) {
        return std::to_string(info.index);
    });

// In the query the space becomes %20, the slash %2F and the apostrophe %27. The error text keeps
// the ID as the user entered it. An unencoded query would not equal the scripted command, and its
// count would be 0.
TEST_F(ConnectionHealth, ExternalIdIsPercentEncodedInTheQueryOnly)
{
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("hall 3/gw'x"));
    const QString curl = identityStatusLine(QStringLiteral("hall%203%2Fgw%27x"));
    host.onCommand(curl, QStringLiteral("500"));

    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(curl), 1);
    EXPECT_EQ(device.lastError,
              QStringLiteral("Failed to verify Cumulocity inventory visibility for external ID "
                             "'hall 3/gw'x'. HTTP status: 500"));
}

TEST_F(ConnectionHealth, MissingTedgeThatCannotBeInstalledStopsEverything)
{
    // An empty answer to the probe means tedge is not installed, which leads to an installation
    // attempt before anything else.
    host.onCommand(kTedgeProbe, QString());
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_TRUE(host.hasLog(QStringLiteral("error"),
                            QStringLiteral("thin-edge install script not found at "
                                           "/opt/NEB/scripts/thinedge_install.sh")));
    EXPECT_FALSE(ranAnyCloudCheck());
}

// The arrange function gets both the host and the device because some failures come from the
// machine and others from the device's settings. It runs after SetUp and so overrides the healthy
// defaults. The label doubles as the test name and may not contain spaces.
struct SilentFailureCase {
    const char *label;
    std::function<void(ScriptedBackend &, DeviceInstancePlugin &)> arrange;
    QString message; // logged as an error and kept as the device's error text
};

void PrintTo(const SilentFailureCase &row, std::ostream *os)
{
    *os << row.label;
}

class FailureReason : public ConnectionHealth,
                      public ::testing::WithParamInterface<SilentFailureCase> { };

// Every failure leaves its reason in the device's error text, the one thing
// the host shows, and later calls that try nothing new keep saying it.
TEST_P(FailureReason, IsTheDevicesErrorTextOnEveryCall)
{
    const SilentFailureCase &row = GetParam();
    row.arrange(host, device);
    // The error text is emptied before each call, so the second round proves that the reason is
    // given again and does not just linger from the first.
    for (int call = 0; call < 2; ++call) {
        device.lastError.clear();
        ASSERT_FALSE(plugin->ensureConnectionHealth(&device)) << call;
        EXPECT_EQ(device.lastError, row.message) << call;
        EXPECT_FALSE(ranAnyCloudCheck());
    }
    // Checked once after both calls: the error has to be logged at least once, and repeating it is
    // neither required nor forbidden.
    EXPECT_TRUE(host.hasLog(QStringLiteral("error"), row.message));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureReason,
    ::testing::Values(
        SilentFailureCase{"NoInstallScript",
                          [](ScriptedBackend &backend, DeviceInstancePlugin &) {
                              backend.onCommand(kTedgeProbe, QString());
                              backend.existingFiles = QSet<QString>{};
                          },
                          QStringLiteral("thin-edge install script not found at "
                                         "/opt/NEB/scripts/thinedge_install.sh")},
        SilentFailureCase{
            "InstallationFails",
            [](ScriptedBackend &backend, DeviceInstancePlugin &) {
                backend.onCommand(kTedgeProbe, QString());
                // The script exists and runs, but the tedge probe stays empty afterwards, so the
                // installation counts as failed. The end of the script's output becomes part of
                // the message, without its final newline.
                backend.existingFiles =
                    QSet<QString>{QStringLiteral("/opt/NEB/scripts/thinedge_install.sh")};
                backend.onCommand(QStringLiteral("/opt/NEB/scripts/thinedge_install.sh "
                                                 "--skip-fleet-manager-config 2>&1"),
                                  QStringLiteral("Fetching packages\nE: network unreachable\n"));
            },
            QStringLiteral("thin-edge installation failed or tedge is still unavailable. "
                           "Install script output tail: Fetching packages\nE: network "
                           "unreachable")},
        SilentFailureCase{
            "EmptyTenant",
            [](ScriptedBackend &, DeviceInstancePlugin &device) {
                // Two blanks must count as an empty tenant. The ready flag has to be cleared as
                // well, since the address is checked during profile configuration, which a ready
                // profile skips.
                device.address = QStringLiteral("  ");
                Cumulocity::withDeviceState(
                    device.id, [](Cumulocity::DeviceState &state) { state.profileReady = false; });
            },
            QStringLiteral("Tenant URL is empty. Please configure the device address.")}),
    [](const ::testing::TestParamInfo<SilentFailureCase> &info) {
        return std::string(info.param.label);
    });

TEST_F(ConnectionHealth, ProfileNotReadyRunsProfileConfigurationFirst)
{
    Cumulocity::withDeviceState(1,
                                [](Cumulocity::DeviceState &state) { state.profileReady = false; });
    // Complements the EmptyTenant case with a truly empty address. The tenant error in the log is
    // the sign that the profile configuration was entered before any cloud check.
    device.address.clear();
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("error"),
                    QStringLiteral("Tenant URL is empty. Please configure the device address.")));
    EXPECT_FALSE(ranAnyCloudCheck());
}

TEST_F(ConnectionHealth, ProfileConfiguredOnFirstCallThenCachedVerdictServes)
{
    Cumulocity::withDeviceState(1,
                                [](Cumulocity::DeviceState &state) { state.profileReady = false; });
    provisionCertificate(host);
    writeBridgeConfig();
    host.onCommand(kListingCommand, profileListing(kTenant, kDeviceId));

    ASSERT_TRUE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kListingCommand), 1);
    // The profile run's own test is the verdict: no second test in this call.
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
    EXPECT_EQ(host.countCommands(kCurlGateway), 1);
    EXPECT_TRUE(deviceState(1).profileReady);
}

// A broker problem is local and says nothing about the cloud connection, so no verdict is stored.
// The invalid timestamp means no 120-second period has begun. The reason still reaches the
// device's error text.
TEST_F(ConnectionHealth, BrokerFailureLeavesTheCacheUntouched)
{
    host.onCommand(kPid1Command, QString());
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 0);
    EXPECT_FALSE(deviceState(1).lastConnectionTestAt.isValid());
    EXPECT_EQ(
        device.lastError,
        QStringLiteral("Cannot determine PID 1, refusing to start an unmanaged Mosquitto broker."));
}

TEST_F(ConnectionHealth, MapperThatCannotStartStopsTheCheckBeforeTheTest)
{
    // Each probe answers empty, including the ones after a start attempt, so the mapper never
    // appears to come up. Compare StoppedMapperIsStartedBeforeTheTest, where the second probe
    // succeeds.
    host.onCommandMatching(kMapperProbePattern, QString());
    ASSERT_FALSE(plugin->ensureConnectionHealth(&device));
    // Only the beginning of the message is pinned, so the detail that follows it can change
    // without breaking this test.
    EXPECT_TRUE(device.lastError.startsWith(
        QStringLiteral("tedge-mapper is not running for profile 'vozarozavo_connector'.")));
    EXPECT_FALSE(ranAnyCloudCheck());
    EXPECT_FALSE(deviceState(1).lastConnectionTestAt.isValid());
    // Unlike a failed connection test, a mapper that will not start leaves the profile marked as
    // ready.
    EXPECT_TRUE(deviceState(1).profileReady);
}

} // namespace
