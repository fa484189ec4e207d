// How long one host call can hold the host's thread when a dependency hangs:
// the broker (SIGSTOP: it takes connections and never answers), the local
// Cumulocity proxy, or the tedge tool. Every command the call runs carries its
// limit (recorded by the scripted host beside the command), so the worst case
// is computed from the limits, not timed: the full bound of every command that
// reaches the hung dependency, plus the pauses the call takes; everything else
// answers at once here. Once a program has been cut off, its further commands
// within the hold are not run, so they cost nothing.
#include "operations_helpers.h"

#include <QRegularExpression>

#include <iostream>

using namespace testsupport;

namespace {

enum class Dependency { None, Broker, Proxy, Tedge };

const char *dependencyName(Dependency dependency)
{
    switch (dependency) {
    case Dependency::None:
        return "none";
    case Dependency::Broker:
        return "broker";
    case Dependency::Proxy:
        return "proxy";
    case Dependency::Tedge:
        return "tedge";
    }
    return "?";
}

// The commands that wait for the dependency: publishes and tedge's connection
// test, connect and disconnect talk to the broker; curl goes through the
// proxy; every tedge run is the tool.
QString dependencyPattern(Dependency dependency)
{
    switch (dependency) {
    case Dependency::None:
        return QString();
    case Dependency::Broker:
        return QStringLiteral("(mosquitto_pub|tedge mqtt pub|tedge connect|tedge disconnect) .*");
    case Dependency::Proxy:
        return QStringLiteral("(curl |sh -lc 'body=\\$\\(curl ).*");
    case Dependency::Tedge:
        return QStringLiteral("tedge .*");
    }
    return QString();
}

enum class Call { Init, WriteSteady, WriteTestDue, ReadSteady, ReadTestDue };

const char *callName(Call call)
{
    switch (call) {
    case Call::Init:
        return "init";
    case Call::WriteSteady:
        return "writeData";
    case Call::WriteTestDue:
        return "writeData (test due)";
    case Call::ReadSteady:
        return "readData";
    case Call::ReadTestDue:
        return "readData (test due)";
    }
    return "?";
}

struct BoundCase {
    Call call;
    Dependency dependency;
    int worstSeconds; // computed from the limits of the commands the call runs
    bool result; // what the call reports
};

void PrintTo(const BoundCase &row, std::ostream *os)
{
    *os << callName(row.call) << " / " << dependencyName(row.dependency);
}

class CommandBounds : public EdgeFixture, public ::testing::WithParamInterface<BoundCase> {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        host.devices = {device};
    }

    // The device as it is after a good start: profile ready, connection
    // verdict taken `age` seconds ago.
    void connectedSince(int ageSeconds)
    {
        const QDateTime takenAt = now.addSecs(-ageSeconds);
        Cumulocity::withDeviceState(device.id, [&takenAt](Cumulocity::DeviceState &state) {
            state.profileReady = true;
            state.lastConnectionTestAt = takenAt;
            state.lastConnectionTestOk = true;
        });
    }

    bool run(Call call)
    {
        LogList list;
        list.device = device;
        switch (call) {
        case Call::Init:
            // Without an application object the start-up jobs run within init.
            return plugin->init();
        case Call::WriteSteady:
        case Call::WriteTestDue:
            list.dataItems.append(telemetry());
            return plugin->writeData(&list);
        case Call::ReadSteady:
        case Call::ReadTestDue:
            return plugin->readData(&list);
        }
        return false;
    }

    static DataItem telemetry()
    {
        DataItem value;
        value.item.uid = QStringLiteral("1_TELEMETRY");
        value.item.name = QStringLiteral("Temp");
        value.values.insert(QStringLiteral("value"), QStringLiteral("21.5"));
        return value;
    }

    // Seconds the call can take against the hung dependency, from the bounds
    // the commands it ran carry.
    int worstSeconds(Dependency dependency, QStringList *unbounded) const
    {
        static const QRegularExpression pause(QStringLiteral("^sleep ([0-9]+)$"));
        const QRegularExpression hung(
            QRegularExpression::anchoredPattern(dependencyPattern(dependency)));
        int seconds = 0;
        for (const CommandCall &call : host.commandCalls()) {
            if (call.boundSeconds < 0)
                unbounded->append(call.command);
            const QRegularExpressionMatch sleep = pause.match(call.command);
            if (sleep.hasMatch())
                seconds += sleep.captured(1).toInt();
            else if (dependency != Dependency::None && hung.match(call.command).hasMatch())
                seconds += call.boundSeconds;
        }
        return seconds;
    }
};

TEST_P(CommandBounds, WorstCaseFromTheLimits)
{
    const BoundCase &row = GetParam();
    if (row.call == Call::WriteSteady || row.call == Call::ReadSteady)
        connectedSince(10);
    else if (row.call != Call::Init)
        connectedSince(CumulocityInternal::kConnectionTestIntervalSeconds);
    if (row.dependency != Dependency::None)
        host.onCommandHanging(dependencyPattern(row.dependency));

    EXPECT_EQ(run(row.call), row.result);

    QStringList unbounded;
    const int worst = worstSeconds(row.dependency, &unbounded);
    EXPECT_TRUE(unbounded.isEmpty()) << unbounded.join(QLatin1Char('\n')).toStdString();
    if (row.call == Call::Init && row.dependency == Dependency::Tedge) {
        // The profile's listing runs beside its connection test; whichever is
        // cut off first holds tedge, so the other one may not run at all. Both
        // counted one after the other is the bound (they overlap: 32 s).
        EXPECT_LE(worst, row.worstSeconds);
        EXPECT_GE(worst, 12);
    } else {
        EXPECT_EQ(worst, row.worstSeconds);
    }
    std::cout << "worst case " << callName(row.call) << " against a hung "
              << dependencyName(row.dependency) << ": " << worst << " s in "
              << host.commandCalls().size() << " commands\n";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CommandBounds,
    ::testing::Values(BoundCase{Call::Init, Dependency::None, 0, true},
                      BoundCase{Call::Init, Dependency::Broker, 32, true},
                      BoundCase{Call::Init, Dependency::Proxy, 40, true},
                      BoundCase{Call::Init, Dependency::Tedge, 44, true},
                      BoundCase{Call::WriteSteady, Dependency::None, 0, true},
                      // The publish gives up after its keepalive: 5 s, 10 s once
                      // connected.
                      BoundCase{Call::WriteSteady, Dependency::Broker, 10, false},
                      BoundCase{Call::WriteSteady, Dependency::Proxy, 40, false},
                      BoundCase{Call::WriteSteady, Dependency::Tedge, 0, true},
                      BoundCase{Call::WriteTestDue, Dependency::None, 0, true},
                      // The failed test (30 s + 2 s) and then the connector service's
                      // "down" report, one publish that gets no answer (10 s).
                      BoundCase{Call::WriteTestDue, Dependency::Broker, 42, false},
                      BoundCase{Call::WriteTestDue, Dependency::Proxy, 40, false},
                      BoundCase{Call::WriteTestDue, Dependency::Tedge, 32, false},
                      BoundCase{Call::ReadSteady, Dependency::None, 0, true},
                      BoundCase{Call::ReadSteady, Dependency::Broker, 0, true},
                      BoundCase{Call::ReadSteady, Dependency::Proxy, 40, false},
                      BoundCase{Call::ReadSteady, Dependency::Tedge, 0, true},
                      BoundCase{Call::ReadTestDue, Dependency::None, 0, true},
                      BoundCase{Call::ReadTestDue, Dependency::Broker, 32, false},
                      BoundCase{Call::ReadTestDue, Dependency::Proxy, 40, false},
                      BoundCase{Call::ReadTestDue, Dependency::Tedge, 32, false}),
    [](const ::testing::TestParamInfo<BoundCase> &info) {
        QString name = QString::fromLatin1(callName(info.param.call)) + QLatin1Char('_')
            + QString::fromLatin1(dependencyName(info.param.dependency));
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("_"));
        return name.toStdString();
    });

// A publish the broker never answers fails with its reason, on the device and
// in the log, and is still one command.
TEST_F(CommandBounds, AHungBrokerFailsThePublishWithItsReason)
{
    connectedSince(10);
    host.onCommandHanging(QStringLiteral("mosquitto_pub .*"));
    LogList list;
    list.device = device;
    list.dataItems = {telemetry(), telemetry()};
    EXPECT_FALSE(plugin->writeData(&list));
    const QString reason = QStringLiteral("The local MQTT broker (127.0.0.1:1883) did not take the "
                                          "message within 12 seconds; it was not published.");
    EXPECT_EQ(list.device.lastError, reason);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("Failed to publish to Cumulocity. Topic: "
                                           "te/device/main///m/Temp Error: ")
                                + reason));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub ")),
              QStringList{mosquittoPubLine(QStringLiteral("te/device/main///m/Temp"),
                                           QStringLiteral("{\"Temp\":21.5}"))});
}

// A publish that took longer than its limit (a broker whose listen queue is
// full holds the connection attempt for the kernel's SYN retries) holds the
// publisher like a cut-off; after the hold the next publishes run under the
// limit until one ends in time, and then as they are again.
TEST_F(CommandBounds, AfterALatePublishTheNextRunUnderTheLimitUntilOneIsInTime)
{
    using CumulocityInternal::advanceCommandClockForTesting;
    connectedSince(10);
    const QString publish = QStringLiteral("mosquitto_pub .*");
    host.onCommandTaking(publish, 130, QStringLiteral("Error: Connection timed out\n"));
    LogList list;
    list.device = device;
    list.dataItems = {telemetry()};
    EXPECT_FALSE(plugin->writeData(&list));
    EXPECT_EQ(
        list.device.lastError,
        QStringLiteral("The local MQTT broker (127.0.0.1:1883) did not take the message within "
                       "12 seconds; it was not published."));
    // Within the hold nothing runs.
    LogList held = list;
    EXPECT_FALSE(plugin->writeData(&held));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub ")).size(), 1);

    // After it, the broker still lets the connection wait: the wrapper cuts
    // the publish off at its limit.
    advanceCommandClockForTesting(qint64(CumulocityInternal::kHungProgramHoldSeconds) * 1000);
    LogList cut = list;
    EXPECT_FALSE(plugin->writeData(&cut));
    EXPECT_EQ(cut.device.lastError, list.device.lastError);
    // The broker answers again: the wrapped publish ends in time, and the
    // one after it runs as it is.
    advanceCommandClockForTesting(qint64(CumulocityInternal::kHungProgramHoldSeconds) * 1000);
    host.onCommandMatching(publish, QString());
    LogList inTime = list;
    EXPECT_TRUE(plugin->writeData(&inTime));
    LogList plain = list;
    EXPECT_TRUE(plugin->writeData(&plain));

    QList<int> bounds;
    for (const CommandCall &call : host.commandCalls()) {
        if (call.command.contains(QLatin1String(" -t 'te/device/main///m/Temp' ")))
            bounds.append(call.boundSeconds);
    }
    // As it is (keepalive bound), under the limit twice, as it is.
    EXPECT_EQ(bounds, (QList<int>{10, 14, 14, 10}));
}

// Once a publish was cut off, the next ones within the hold fail at once: a
// host cycle waits for a hung broker once.
TEST_F(CommandBounds, AfterAHungPublishTheNextFailsAtOnce)
{
    connectedSince(10);
    host.onCommandHanging(QStringLiteral("mosquitto_pub .*"));
    LogList first;
    first.device = device;
    first.dataItems = {telemetry()};
    EXPECT_FALSE(plugin->writeData(&first));
    LogList second = first;
    EXPECT_FALSE(plugin->writeData(&second));
    EXPECT_EQ(second.device.lastError,
              QStringLiteral("The local MQTT broker (127.0.0.1:1883) did not take a message within "
                             "12 seconds less than 30 seconds ago; this one was not published."));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub ")).size(), 1);
}

// A connection test cut off at its limit is a failed test, not a silent pass.
TEST_F(CommandBounds, AConnectionTestCutOffFailsTheCheck)
{
    connectedSince(CumulocityInternal::kConnectionTestIntervalSeconds);
    host.onCommandHanging(QRegularExpression::escape(kConnectionTestCommand));
    LogList list;
    list.device = device;
    EXPECT_FALSE(plugin->readData(&list));
    const QString reason =
        QStringLiteral("Error: The command got no answer within its time limit of "
                       "30 seconds and was stopped: ")
        + kConnectionTestCommand;
    EXPECT_EQ(list.device.lastError, reason);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("Cumulocity connection test failed: ") + reason));
}

// ---------------------------------------------------------------------------
// Every command builder: the program it waits for, its limit, and the line as
// the host runs it (bound: limit + the kill grace of 2 seconds under
// "timeout", curl's own --max-time, mosquitto_pub's keepalive bound, 0 for
// shell builtins).
// ---------------------------------------------------------------------------

struct BuilderCase {
    const char *name;
    CumulocityInternal::HostCommand command;
    QString program;
    int limitSeconds; // 0: runs as it is
    int boundSeconds; // of the line as the host runs it
    bool hostFlag;
};

void PrintTo(const BuilderCase &row, std::ostream *os)
{
    *os << row.name;
}

QList<BuilderCase> builderCases()
{
    using namespace CumulocityInternal;
    const QString profile = kDefaultProfile;
    const QString tedge = QStringLiteral("tedge");
    const QString curl = QStringLiteral("curl");
    const QString pgrep = QStringLiteral("pgrep");
    const QString systemctl = QStringLiteral("systemctl");
    const QString tedgectl = QStringLiteral("tedgectl");
    const QString openssl = QStringLiteral("openssl");
    const QString tail = QStringLiteral("tail");
    const QString cert = QStringLiteral("/etc/tedge/device-certs/x.pem");
    QList<BuilderCase> rows = {
        {"ToolProbe", toolProbeCommand("tedge"), QString(), 0, 0, false},
        {"ToolProbeMosquittoPub", toolProbeCommand("mosquitto_pub"), QString(), 0, 0, false},
        {"ToolProbeOpenssl", toolProbeCommand("openssl"), QString(), 0, 0, false},
        {"ToolProbeAgent", toolProbeCommand("tedge-agent"), QString(), 0, 0, true},
        {"ProcessProbe", processProbeCommand("mosquitto"), pgrep, 10, 12, true},
        {"Pid1Probe", kPid1Probe, QStringLiteral("cat"), 10, 12, true},
        {"MosquittoPub", mqttPublishCommand("mosquitto_pub", "te/x", "{\"a\":1}", true),
         QStringLiteral("mosquitto_pub"), 12, 10, true},
        {"TedgePub", mqttPublishCommand("tedge", "te/x", "it's", false), tedge, 12, 14, true},
        {"IdentityStatus", identityStatusCommand("gw%201"), curl, 0, 20, true},
        {"ManagedObjectId", managedObjectIdCommand("gw"), curl, 0, 20, true},
        {"RequiredAvailability", requiredAvailabilityCommand("4711"), curl, 0, 20, true},
        {"PositionRead", positionReadCommand("4711"), curl, 0, 20, true},
        {"InventoryPut", inventoryPutCommand("4711", "{\"a\":\"b'c\"}"), curl, 0, 20, true},
        {"MapperProbe", mapperProbeCommand(profile), pgrep, 10, 12, true},
        {"MapperProbeDefaultProfile", mapperProbeCommand(QString()), pgrep, 10, 12, true},
        {"MapperKill", mapperKillCommand(profile), pgrep, 10, 12, true},
        {"PauseOne", pauseCommand(1), QStringLiteral("sleep"), 2, 4, true},
        {"PauseTwo", pauseCommand(2), QStringLiteral("sleep"), 3, 5, true},
        {"MakeExecutable", makeExecutableCommand("/usr/local/bin/x"), QStringLiteral("chmod"), 10,
         12, true},
        {"BrokerSystemdStart", kBrokerSystemdStartCommand, systemctl, 20, 22, true},
        {"ServiceManagerStart", serviceManagerStartCommand(mapperServiceName(profile)), tedgectl,
         20, 22, true},
        {"ServiceManagerStop", serviceManagerStopCommand(mapperServiceName(profile)), tedgectl, 10,
         12, true},
        {"SystemdStop", systemdStopCommand(mapperServiceName(profile)), systemctl, 10, 12, true},
        {"ConfigGet", profileConfigGetCommand("c8y.url", profile), tedge, 10, 12, true},
        {"ConfigList", profileConfigListCommand("c8y.profiles.x."), tedge, 10, 12, true},
        {"ConfigListAll", kConfigListCommand, tedge, 10, 12, true},
        {"ConfigSet", profileConfigSetCommand("c8y.url", "t.example", profile), tedge, 10, 12,
         true},
        {"Connect", profileConnectCommand(profile), tedge, 60, 62, true},
        {"ConnectionTest", connectionTestCommand(profile), tedge, 30, 32, true},
        {"Disconnect", profileDisconnectCommand(profile), tedge, 60, 62, true},
        // A disconnect and a connect.
        {"Reconnect", profileReconnectCommand(profile), tedge, 120, 122, true},
        {"CertificateCreate", certificateCreateCommand("gw", profile), tedge, 10, 12, true},
        {"CertificateDownload", certificateDownloadCommand("gw", "t.example", profile, "8s"), tedge,
         10, 12, true},
        {"DownloadHelp", certificateDownloadHelpCommand(), tedge, 10, 12, true},
        {"NeedsRenewal", certificateNeedsRenewalCommand(profile), tedge, 10, 12, true},
        // A request to the tenant's certificate authority and tedge's start.
        {"CertificateRenew", certificateRenewCommand(profile), tedge, 30, 32, true},
        {"RenewedCertificateRemove", renewedCertificateRemoveCommand(cert), QStringLiteral("rm"),
         10, 12, true},
        {"RenewalTimerProbe", certificateRenewalTimerProbe(profile), systemctl, 10, 12, true},
        {"CertificateFacts", certificateFactsCommand(cert), openssl, 10, 12, true},
        {"CertificateExpiry", certificateExpiryCommand(cert), openssl, 10, 12, true},
        {"LogTail", logTailCommand("/tmp/x.log"), tail, 10, 12, true},
        {"LogTailFromOffset", logTailCommand("/tmp/x.log", 10), tail, 10, 12, true},
        {"MapperLogTail", mapperLogTailCommand(profile), tail, 10, 12, true},
        {"BrokerDaemonStart", brokerDaemonStartCommand("/usr/sbin/mosquitto", "/tmp/m.log"),
         QStringLiteral("mosquitto"), 10, 12, true},
        {"AgentDaemonStart", daemonStartCommand("tedge-agent", "tedge-agent", "/tmp/a.log"),
         QStringLiteral("tedge-agent"), 10, 12, true},
        {"Version", thinEdgeVersionCommand(), tedge, 10, 12, true},
        {"Install", thinEdgeInstallCommand(), kInstallScriptPath, 900, 902, true},
        // thin-edge.io's default profile (a joined connection): the same bounds
        // without a profile option.
        {"ConnectionTestDefaultProfile", connectionTestCommand(QString()), tedge, 30, 32, true},
        {"ReconnectDefaultProfile", profileReconnectCommand(QString()), tedge, 120, 122, true},
        {"NeedsRenewalDefaultProfile", certificateNeedsRenewalCommand(QString()), tedge, 10, 12,
         true},
        {"CertificateRenewDefaultProfile", certificateRenewCommand(QString()), tedge, 30, 32, true},
        {"ServiceManagerStartDefaultProfile",
         serviceManagerStartCommand(mapperServiceName(QString())), tedgectl, 20, 22, true},
    };
    const QList<HostCommand> starts = mapperStartCommands(profile);
    // The same starts with their output sent elsewhere (a log that is not root's own).
    const QList<HostCommand> startsToNull = mapperStartCommands(profile, "/dev/null");
    static const char *names[] = {"MapperStart1", "MapperStart2", "MapperStart3", "MapperStart4"};
    static const char *namesToNull[] = {"MapperStartToNull1", "MapperStartToNull2",
                                        "MapperStartToNull3", "MapperStartToNull4"};
    static const char *programs[] = {"tedge-mapper", "tedge-mapper", "tedge-mapper-c8y",
                                     "tedge-mapper-c8y"};
    for (int i = 0; i < starts.size() && i < 4; ++i)
        rows.append({names[i], starts[i].followedBy(" 2>&1"), programs[i], 10, 12, true});
    for (int i = 0; i < startsToNull.size() && i < 4; ++i)
        rows.append(
            {namesToNull[i], startsToNull[i].followedBy(" 2>&1"), programs[i], 10, 12, true});
    const QList<HostCommand> defaultStarts = mapperStartCommands(QString());
    static const char *defaultNames[] = {"MapperStartDefaultProfile1",
                                         "MapperStartDefaultProfile2"};
    for (int i = 0; i < defaultStarts.size() && i < 2; ++i)
        rows.append(
            {defaultNames[i], defaultStarts[i].followedBy(" 2>&1"), programs[2 * i], 10, 12, true});
    return rows;
}

class BuilderBounds : public ::testing::TestWithParam<BuilderCase> {
protected:
    void SetUp() override { CumulocityInternal::forgetHungPrograms(); }
    void TearDown() override { CumulocityInternal::forgetHungPrograms(); }
};

// The bound is the builder's: the host runs the line the builder made, under
// its limit or, where it needs none, as it is.
TEST_P(BuilderBounds, TheCommandCarriesItsBound)
{
    const BuilderCase &row = GetParam();
    EXPECT_EQ(row.command.program, row.program);
    EXPECT_EQ(row.command.limitSeconds, row.limitSeconds);
    EXPECT_EQ(row.command.hostFlag, row.hostFlag);
    ScriptedBackend host;
    ScopedBackend installed(&host);
    CumulocityInternal::runHostCommand(row.command);
    ASSERT_EQ(host.commandCalls().size(), 1);
    const CommandCall call = host.commandCalls().constFirst();
    EXPECT_EQ(call.command, row.command.line);
    EXPECT_EQ(call.boundSeconds, row.boundSeconds);
    EXPECT_EQ(call.flag, row.hostFlag);
}

// The hold after a cut-off is the program's the command waits for, not its
// line's first word: a hung agent start holds the agent's starts only, and a
// hung mapper loop holds the process look-ups it is made of.
TEST_F(BuilderBounds, TheHoldIsKeyedOnTheProgram)
{
    using namespace CumulocityInternal;
    ScriptedBackend host;
    ScopedBackend installed(&host);
    const HostCommand agentStart = daemonStartCommand("tedge-agent", "tedge-agent", "/tmp/a.log");
    const HostCommand brokerStart = brokerDaemonStartCommand("/usr/sbin/mosquitto", "/tmp/m.log");
    host.onCommandHanging(QRegularExpression::escape(agentStart.line));
    host.onCommandHanging(QRegularExpression::escape(mapperKillCommand(kDefaultProfile).line));
    CommandEnd end = CommandEnd::Finished;
    runHostCommand(agentStart, &end);
    EXPECT_EQ(end, CommandEnd::CutOff);
    runHostCommand(agentStart, &end);
    EXPECT_EQ(end, CommandEnd::Held);
    runHostCommand(brokerStart, &end);
    EXPECT_EQ(end, CommandEnd::Finished);

    runHostCommand(mapperKillCommand(kDefaultProfile), &end);
    EXPECT_EQ(end, CommandEnd::CutOff);
    runHostCommand(processProbeCommand("mosquitto"), &end);
    EXPECT_EQ(end, CommandEnd::Held);
    runHostCommand(logTailCommand("/tmp/a.log"), &end);
    EXPECT_EQ(end, CommandEnd::Finished);
    EXPECT_EQ(host.commandCalls().size(), 4);
}

INSTANTIATE_TEST_SUITE_P(Builders, BuilderBounds, ::testing::ValuesIn(builderCases()),
                         [](const ::testing::TestParamInfo<BuilderCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
