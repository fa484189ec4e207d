// Connecting the profile and recovering from the failures "tedge connect"
// reports in containers: the broker restart and the mapper start.
#include "plugin_fixture.h"
#include "profile_helpers.h"

using namespace testsupport;

namespace {

// Broker restart failure, multi-line and ending in a newline. Expectations pass it through
// formatCommandOutput, because the recorded error holds the formatted text and not this raw
// output.
const QString kRestartFailure = QStringLiteral(
    "Error: failed to connect c8y cloud.\nCaused by:\n    Failed to restart mosquitto "
    "service: Command \"systemctl restart mosquitto\" failed\n");
// Names the mapper service and not mosquitto. The tests that use it run with "systemd" as process
// one, so the mapper recovery they expect does not depend on container mode.
const QString kMapperFailure =
    QStringLiteral("Error: failed to connect c8y cloud.\nCaused by:\n    Service "
                   "tedge-mapper-c8y@vozarozavo_connector failed to start\n");
// After an accepted container recovery this text takes the place of the failing command's own
// output in the "tedge connect output: " log line.
const QString kContainerMessage =
    QStringLiteral("tedge connect service restart failed in container mode; using existing bridge "
                   "with manual daemons.");
// Announces that the recovery is being tried, not that it worked: it is expected both when the
// fallback test passes and when it reports an error.
const QString kRecoveryWarning =
    QStringLiteral("tedge connect failed on mosquitto service restart in container mode; applying "
                   "manual daemon fallback.");

// The profile settings match and the certificate is in place; the initial
// connection test fails, so the profile is reconnected without a disconnect.
class ProfileConnect : public ProfileFixture {
protected:
    // The first connection test (before the decision) fails; later ones print
    // what `fallbackTest` says.
    void scriptTests(const QString &fallbackTest)
    {
        // The answers are used up in order: the first run gets the error that leads to a
        // reconnect, the second gets `fallbackTest`. In tests that expect a single run, the second
        // answer is there to show that nobody asked for it.
        host.onCommandSequence(
            exactly(kConnectionTestCommand),
            {QStringLiteral("Error: failed to test connection to c8y\n"), fallbackTest});
    }

    // Takes the output as it appears in the record, so callers pass it without its final newline
    // or already formatted. "Error: unable to reach tenant" becomes "tedge connect failed. Error:
    // unable to reach tenant".
    void expectConnectFailure(const QString &connectOutput)
    {
        expectFailureRecorded(QStringLiteral("tedge connect failed. ") + connectOutput);
    }
};

TEST_F(ProfileConnect, AlreadyEstablishedConnectionIsASuccess)
{
    scriptRunningMachine(host);
    scriptTests(kPassingTestOutput);
    // The output starts with "Error:" and still has to count as success, so the wording about an
    // established connection must be recognised before the output is treated as a failure.
    host.onCommand(kConnectCommand,
                   QStringLiteral("Error: Connection is already established to c8y\n"));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("tedge connect: profile 'vozarozavo_connector' is already "
                                   "connected.")));
    expectSuccessRecorded();
}

TEST_F(ProfileConnect, PlainConnectErrorFailsWithoutRecovery)
{
    // Process one is "bash", as in the container tests below. The machine would thus allow the
    // recovery, and it is the error text alone, with no mention of a mosquitto restart, that keeps
    // it from starting.
    scriptRunningMachine(host, QStringLiteral("bash"));
    scriptTests(kPassingTestOutput);
    host.onCommand(kConnectCommand, QStringLiteral("Error: unable to reach tenant\n"));
    ASSERT_FALSE(plugin->ensureProfile(&device));
    expectConnectFailure(QStringLiteral("Error: unable to reach tenant"));
    // The single run is the one before the decision. The passing answer scripted for a second run
    // stays unused; using it could turn this failure into a success.
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
    EXPECT_FALSE(host.hasLog(QStringLiteral("warning"), kRecoveryWarning));
}

TEST_F(ProfileConnect, ContainerRecoveryAcceptsBridgeWhenFallbackTestPasses)
{
    scriptRunningMachine(host, QStringLiteral("bash"));
    scriptTests(kPassingTestOutput);
    host.onCommand(kConnectCommand, kRestartFailure);

    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), kRecoveryWarning));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("Container fallback validated by 'tedge connect --test'.")));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("tedge connect output: ") + kContainerMessage));
    // One run before the decision, which fails, and one after the failed connect, which passes and
    // validates the fallback.
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 2);
    bool sawFallbackTiming = false;
    bool sawPid1Timing = false;
    // Each flag collects matches over the whole debug log, so the order of the two timings does
    // not matter. Only the start of a message is compared, because the measured duration after it
    // differs from run to run.
    for (const QString &message : host.logMessages(QStringLiteral("debug"))) {
        sawFallbackTiming |= message.startsWith(
            QStringLiteral("ensureProfile timing [tedge connect c8y --test (fallback)]: "));
        sawPid1Timing |=
            message.startsWith(QStringLiteral("ensureProfile timing [read pid1 comm]: "));
    }
    EXPECT_TRUE(sawFallbackTiming);
    EXPECT_TRUE(sawPid1Timing);
    expectSuccessRecorded();
}

TEST_F(ProfileConnect, ContainerRecoveryFailsWhenFallbackTestReportsError)
{
    scriptRunningMachine(host, QStringLiteral("bash"));
    // Both runs of the connection test now report an error, so the recovery is started but has
    // nothing to validate it.
    scriptTests(QStringLiteral("Error: bridge is down\n"));
    host.onCommand(kConnectCommand, kRestartFailure);

    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), kRecoveryWarning));
    EXPECT_FALSE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("Container fallback validated by 'tedge connect --test'.")));
    const QString formatted = CumulocityInternal::formatCommandOutput(kRestartFailure);
    // The record keeps both causes: the formatted connect output first, then the fallback test's
    // own output without its newline.
    expectConnectFailure(formatted
                         + QStringLiteral(" Fallback test failed: Error: bridge is down"));
}

// A broker restart failure that the container recovery does not mend: the
// connect failure stands and no connection test runs after the decision.
struct UnmendedRestartCase {
    const char *name;
    const char *pid1;
    // False makes the probe for a running tedge-agent come back empty.
    bool agentComesUp;
    // Whether the recovery warning is expected. The outcome is a failure in both cases; this is
    // what tells "not tried" from "tried in vain".
    bool recoveryTried;
};

class UnmendedRestart : public ProfileConnect,
                        public ::testing::WithParamInterface<UnmendedRestartCase> { };

TEST_P(UnmendedRestart, FailsWithTheConnectOutput)
{
    const UnmendedRestartCase &c = GetParam();
    scriptRunningMachine(host, QString::fromLatin1(c.pid1));
    scriptTests(kPassingTestOutput);
    host.onCommand(kConnectCommand, kRestartFailure);
    // pgrep prints the IDs of matching processes, so an empty answer means that no agent runs. It
    // is scripted after the running machine, whose setup is shared with the other case.
    if (!c.agentComesUp)
        host.onCommand(QStringLiteral("pgrep -x tedge-agent 2>/dev/null"), QString());

    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_EQ(host.hasLog(QStringLiteral("warning"), kRecoveryWarning), c.recoveryTried);
    // Only the test before the decision ran.
    EXPECT_EQ(host.countCommands(kConnectionTestCommand), 1);
    expectConnectFailure(CumulocityInternal::formatCommandOutput(kRestartFailure));
}

INSTANTIATE_TEST_SUITE_P(ProfileConnect, UnmendedRestart,
                         ::testing::Values(
                             // No container: the recovery is not tried at all.
                             UnmendedRestartCase{"ProcessOneIsSystemd", "systemd", true, false},
                             // In a container the agent is installed but never comes up.
                             UnmendedRestartCase{"ContainerDaemonCannotStart", "bash", false,
                                                 true}),
                         [](const ::testing::TestParamInfo<UnmendedRestartCase> &info) {
                             // The names become part of the test names, where GoogleTest accepts
                             // only letters, digits and underscores and wants them unique. New
                             // cases need names of that form.
                             return std::string(info.param.name);
                         });

TEST_F(ProfileConnect, MapperRecoveryAcceptsAMapperThatRuns)
{
    scriptRunningMachine(host, QStringLiteral("systemd"));
    scriptTests(kPassingTestOutput);
    host.onCommand(kConnectCommand, kMapperFailure);

    ASSERT_TRUE(plugin->ensureProfile(&device));

    EXPECT_TRUE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("tedge connect reported mapper startup failure, but mapper "
                                   "fallback startup succeeded.")));
    // Unlike the container recovery, this one logs the formatted failure output itself; there is
    // no substitute message.
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("tedge connect output: ")
                                + CumulocityInternal::formatCommandOutput(kMapperFailure)));
    expectSuccessRecorded();
}

TEST_F(ProfileConnect, MapperRecoveryFailsWhenTheMapperStaysDown)
{
    scriptRunningMachine(host, QStringLiteral("systemd"));
    scriptTests(kPassingTestOutput);
    host.onCommand(kConnectCommand, kMapperFailure);
    // No process ID comes back from the mapper probe, so the fallback start cannot be confirmed
    // and the original connect failure is what gets recorded.
    host.onCommandMatching(kMapperProbePattern, QString());

    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_FALSE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("tedge connect reported mapper startup failure, but mapper "
                                   "fallback startup succeeded.")));
    expectConnectFailure(CumulocityInternal::formatCommandOutput(kMapperFailure));
}

TEST_F(ProfileConnect, ShimFailureStopsBeforeTheConnect)
{
    scriptRunningMachine(host, QStringLiteral("bash"));
    scriptTests(kPassingTestOutput);
    // /etc/tedge cannot take the system configuration: a file blocks the path.
    QFile::remove(QStringLiteral("/etc/tedge/system.toml"));
    // A directory with the file's name makes the write fail. The regular file has to go first,
    // since mkpath cannot create a directory where a file exists.
    QDir().mkpath(QStringLiteral("/etc/tedge/system.toml"));

    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_EQ(host.countCommands(kConnectCommand), 0);
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.profileReady);
    // An invalid time means that no outcome was stored for the device: this stop shows in
    // lastError, not as a recorded connection result.
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
    EXPECT_TRUE(device.lastError.startsWith(
        QStringLiteral("Failed to write thin-edge system configuration to")));
    // QFile::remove does not delete directories, so the obstacle is removed through QDir. Left in
    // place, it would block the system configuration for later tests as well.
    QDir(QStringLiteral("/etc/tedge/system.toml")).removeRecursively();
}

TEST_F(ProfileConnect, MapperDownAfterConnectReturnsFalseWithoutRecording)
{
    scriptRunningMachine(host, QStringLiteral("systemd"));
    scriptTests(kPassingTestOutput);
    // The connect itself reports no error here; it is the empty mapper probe that makes the pass
    // fail. That is why lastError speaks of the mapper and does not start with "tedge connect
    // failed."
    host.onCommand(kConnectCommand, QStringLiteral("done\n"));
    host.onCommandMatching(kMapperProbePattern, QString());

    ASSERT_FALSE(plugin->ensureProfile(&device));

    EXPECT_TRUE(device.lastError.startsWith(
        QStringLiteral("tedge-mapper is not running for profile 'vozarozavo_connector'.")));
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.profileReady);
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
}

} // namespace
