// Mapper probe and the five start commands, with scripted command outputs.
// The mapper's built-in bridge reports its own health: nothing here publishes
// it.
#include "publish_helpers.h"

using namespace testsupport;

namespace {

// Checks the exact shell lines used to look for a mapper and to start one, and what the plug-in
// makes of their answers. The constants rebuild those lines piece by piece; each test scripts
// answers in the host, calls ensureMapperRunning or isMapperProcessRunning, and compares the
// recorded commands, log messages and lastError. A probe that prints nothing means no mapper, so a
// test that scripts no answer plays the failing case. Because whole lines are compared, a change
// to a probe or start command has to be made here too.
const QString kProfile = QStringLiteral("vozarozavo_connector");
// A mapper is the program (tedge-mapper c8y, or tedge-mapper-c8y; also run by
// its interpreter) of root, thin-edge.io's user or the host's user. Of the
// profile: named in its --profile option, or, only without that option, in
// its environment.
const QString kMapperProgram = QStringLiteral(
    "'^(([^ ]*/)?(python3(\\.[0-9]+)?|sh|bash) )?([^ ]*/)?tedge-mapper(-c8y|( -[^ ]+( [^- ][^ ]*)?)* c8y)");
// The shell works out the ids when the line runs: 0, the id of tedge, then the caller's own. With
// -f the pattern is held against the whole command line, not only the process name.
const QString kTrusted = QStringLiteral("pgrep -u 0,$(id -u tedge 2>/dev/null),$(id -u) -f ");
// Closes the quote that kMapperProgram opens. The tail ( |$) ends the name, so a profile called
// vozarozavo_connector2 does not match.
const QString kByOption = kTrusted + kMapperProgram
    + QStringLiteral("( .*)? --profile[ =]vozarozavo_connector( |$)' 2>/dev/null");
// Lists candidates with pgrep, drops those that carry a --profile argument and prints the pids for
// which `chosen`, a shell condition on $pid, holds. Arguments in /proc/$pid/cmdline are separated
// by NUL, hence grep -z; (=|$) catches both "--profile=x" and a lone "--profile" whose value is
// the next argument.
QString environmentLoop(const QString &chosen)
{
    return QStringLiteral("for pid in $(") + kTrusted + kMapperProgram
        + QStringLiteral(
               "( |$)' 2>/dev/null); do if ! grep -qzE '^--profile(=|$)' /proc/$pid/cmdline 2>/dev/null && ")
        + chosen + QStringLiteral("; then echo \"$pid\"; fi; done");
}
// The two halves are joined by a semicolon, so the environment loop runs whatever pgrep returned,
// and output from either half counts. With -x and -F the environment entry must equal the text as
// a whole, so a longer profile name is not taken for this one.
const QString kProbe = kByOption + QStringLiteral("; ")
    + environmentLoop(QStringLiteral(
        "grep -qzxF 'TEDGE_CLOUD_PROFILE=vozarozavo_connector' /proc/$pid/environ 2>/dev/null"));
// thin-edge.io's default profile: a mapper naming no profile either way.
const QString kDefaultProfileProbe = environmentLoop(
    QStringLiteral("! grep -qzE '^TEDGE_CLOUD_PROFILE=.' /proc/$pid/environ 2>/dev/null"));
// The start commands append to this file and the failure path reads its tail, so both must name
// the same path.
const QString kLogFile =
    QStringLiteral("'/var/log/neb-cumulocity/tedge-mapper-c8y-vozarozavo_connector.log'");
// The order is the order of the attempts: tedgectl first, then each program name with the option
// and with the environment variable. The host sees each line with " 2>&1" added, which the tests
// append, while the log names the bare command.
const QStringList kStartCommands = {
    QStringLiteral("tedgectl start tedge-mapper-c8y@'vozarozavo_connector'"),
    QStringLiteral("setsid nohup tedge-mapper c8y --profile 'vozarozavo_connector' >> ") + kLogFile
        + QStringLiteral(" 2>&1 &"),
    QStringLiteral(
        "setsid nohup env TEDGE_CLOUD_PROFILE='vozarozavo_connector' tedge-mapper c8y >> ")
        + kLogFile + QStringLiteral(" 2>&1 &"),
    QStringLiteral("setsid nohup tedge-mapper-c8y --profile 'vozarozavo_connector' >> ") + kLogFile
        + QStringLiteral(" 2>&1 &"),
    QStringLiteral(
        "setsid nohup env TEDGE_CLOUD_PROFILE='vozarozavo_connector' tedge-mapper-c8y >> ")
        + kLogFile + QStringLiteral(" 2>&1 &"),
};

class MapperTest : public PublishFixture {
protected:
    void SetUp() override
    {
        PublishFixture::SetUp();
        // 2026-01-10T12:00:00.123Z
        setNow(QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0, 123), Qt::UTC));
        useMosquittoPub();
    }
    // Leaves out the look-up of mosquitto_pub, so the expected lists hold only the probes, start
    // commands, waits and log reads.
    QStringList work() const { return commandsOtherThan({kMosquittoPubProbe}); }
};

TEST_F(MapperTest, RunningMapperIsLeftAloneAndNotAnnounced)
{
    host.onCommand(kProbe, QStringLiteral("812 tedge-mapper c8y --profile vozarozavo_connector\n"));
    DeviceInstancePlugin device = makeDevice(3);
    device.lastError = QStringLiteral("old");

    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, &device));
    // The second call probes again: a mapper found once is not remembered, so one that dies
    // between calls is noticed.
    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, &device));
    // A retained "up" of ours would overwrite the bridge's own "down".
    EXPECT_EQ(host.commands(), (QStringList{kProbe, kProbe}));
    // Finding a running mapper does not clear an older error of the device.
    EXPECT_EQ(device.lastError, QStringLiteral("old"));
    for (const CommandCall &call : host.commandCalls())
        EXPECT_TRUE(call.flag) << call.command.toStdString();
}

TEST_F(MapperTest, FirstCommandThatBringsTheMapperUpEndsTheAttempts)
{
    // The first answer is for the probe before any start, the second for the one after the first
    // command. The probe is full of regular expression characters, so it must be escaped to match
    // itself.
    host.onCommandSequence(QRegularExpression::escape(kProbe),
                           {QString(), QStringLiteral("900 tedge-mapper c8y")});

    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, nullptr));
    // Nothing is published after the start either: the commands are all.
    EXPECT_EQ(host.commands(),
              QStringList({kProbe, kStartCommands[0] + QStringLiteral(" 2>&1"),
                           QStringLiteral("sleep 1"), kProbe}));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Mapper process started after command: "
                                   "tedgectl start tedge-mapper-c8y@'vozarozavo_connector'")));
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^setsid nohup")).isEmpty());
}

TEST_F(MapperTest, LaterCommandsAreTriedInOrderAndTheirOutputLogged)
{
    // Four probes: one at the beginning and one after each of three commands, so the third
    // command, kStartCommands[2], is the one that succeeds.
    host.onCommandSequence(
        QRegularExpression::escape(kProbe),
        {QString(), QString(), QString(), QStringLiteral("901 tedge-mapper c8y")});
    host.onCommand(kStartCommands[0] + QStringLiteral(" 2>&1"),
                   QStringLiteral("Failed to start unit\n"));
    host.onCommand(kStartCommands[2] + QStringLiteral(" 2>&1"),
                   QStringLiteral(" nohup: ignoring input \n"));

    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, nullptr));
    QStringList expected = {kProbe};
    for (int i = 0; i < 3; ++i)
        expected << kStartCommands[i] + QStringLiteral(" 2>&1") << QStringLiteral("sleep 1")
                 << kProbe;
    EXPECT_EQ(work(), expected);

    // Output is trimmed before it is logged. The third command's text appears twice, as an attempt
    // and in the success message, while the first command's "Failed to start unit" is not among
    // the info messages.
    EXPECT_EQ(
        host.logMessages(QStringLiteral("info")),
        (QStringList{QStringLiteral("Mapper start attempt output: nohup: ignoring input"),
                     QStringLiteral("Mapper process started after command: ") + kStartCommands[2]
                         + QStringLiteral(". Output: nohup: ignoring input")}));
}

TEST_F(MapperTest, AllFiveFailingReportsTheLogTail)
{
    host.onCommand(QStringLiteral("tail -n 20 ") + kLogFile + QStringLiteral(" 2>/dev/null"),
                   QStringLiteral("error: no such profile\nbye\n"));
    DeviceInstancePlugin device = makeDevice(3);

    EXPECT_FALSE(plugin->ensureMapperRunning(kProfile, &device));
    // One probe, five rounds of command, wait and probe, then the tail: 1 + 5 * 3 + 1 = 17
    // commands.
    QStringList expected = {kProbe};
    for (const QString &command : kStartCommands)
        expected << command + QStringLiteral(" 2>&1") << QStringLiteral("sleep 1") << kProbe;
    expected << QStringLiteral("tail -n 20 ") + kLogFile + QStringLiteral(" 2>/dev/null");
    EXPECT_EQ(work(), expected);

    const QString message =
        QStringLiteral("tedge-mapper is not running for profile 'vozarozavo_connector'. Mapper "
                       "log tail: error: no such profile\nbye");
    // Only the ends of the tail are trimmed: the line break between its two lines stays in the
    // message.
    EXPECT_EQ(device.lastError, message);
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{message});
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("mosquitto_pub -h")).isEmpty());
}

TEST_F(MapperTest, FailureWithoutLogTailAndWithoutDevice)
{
    // A null device is allowed; the error then reaches the log alone. With no tail to show, the
    // message stops after the profile name.
    EXPECT_FALSE(plugin->ensureMapperRunning(kProfile, nullptr));
    EXPECT_EQ(host.logMessages(QStringLiteral("error")),
              QStringList{QStringLiteral(
                  "tedge-mapper is not running for profile 'vozarozavo_connector'.")});
}

TEST_F(MapperTest, EmptyProfileProbesForTheDefaultProfilesMapper)
{
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
    EXPECT_EQ(host.commands(), QStringList{kProbe});

    host.clearRecords();
    EXPECT_FALSE(plugin->isMapperProcessRunning(QString()));
    EXPECT_EQ(host.commands(), QStringList{kDefaultProfileProbe});

    // A bare pid is enough, since this probe prints nothing but pids.
    host.onCommand(kDefaultProfileProbe, QStringLiteral("45\n"));
    EXPECT_TRUE(plugin->isMapperProcessRunning(QString()));
}

} // namespace
