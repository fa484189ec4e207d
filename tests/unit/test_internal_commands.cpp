// Running commands with a time-out and optional sudo, the time limit every
// command the host runs for the plug-in carries, and aligning file ownership
// with a parent directory. These run real processes and touch the private /tmp
// and /usr/local/bin of the isolated test namespace.
#include "plugin_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace CumulocityInternal;

namespace {

// Sets an environment variable for the test process and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : name_(name)
        , saved_(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv() { qputenv(name_, saved_); }

private:
    const char *name_;
    QByteArray saved_;
};

struct ScopedPath : ScopedEnv {
    explicit ScopedPath(const QByteArray &path)
        : ScopedEnv("PATH", path)
    {
    }
};

bool writeExecutable(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(content);
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// A sudo stand-in: announces itself, then runs the command it was given (its
// options, such as --preserve-env=NAME, skipped).
const QByteArray kFakeSudo = "#!/bin/sh\nprintf '%s\\n' \"SUDO:$*\"\n"
                             "while [ \"${1#-}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n";

class CommandRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tempDir.isValid());
        // The login shell reads ~/.profile; an empty home keeps start-up fast
        // and its output quiet, so time-outs measure the command alone.
        home = std::make_unique<ScopedEnv>("HOME", tempDir.path().toLocal8Bit());
        // A search path with bash (and id, which /etc/profile calls before it
        // sets PATH) and nothing else: no sudo on it.
        bareBin = tempDir.path() + "/bin";
        ASSERT_TRUE(QDir().mkpath(bareBin));
        ASSERT_TRUE(QFile::link("/bin/bash", bareBin + "/bash"));
        ASSERT_TRUE(QFile::link(QStandardPaths::findExecutable("id"), bareBin + "/id"));
        // The isolated /usr/local/bin is private to this test program.
        sudoBin = "/usr/local/bin";
        QFile::remove(sudoBin + "/sudo");
    }

    void TearDown() override
    {
        QFile::remove(sudoBin + "/sudo");
        forgetHungPrograms();
    }

    void installFakeSudo() { ASSERT_TRUE(writeExecutable(sudoBin + "/sudo", kFakeSudo)); }

    QTemporaryDir tempDir;
    std::unique_ptr<ScopedEnv> home;
    QString bareBin;
    QString sudoBin;
};

TEST_F(CommandRunTest, NonZeroExitStillSucceedsWithMergedOutputInOrder)
{
    QString output = "stale";
    QString error = "caller's text";
    const bool ok = runShellCommandWithTimeout(
        "echo one; echo two >&2; echo three; printf 'no newline' >&2; exit 3", false, 10000,
        &output, &error);
    EXPECT_TRUE(ok);
    EXPECT_EQ(output, "one\ntwo\nthree\nno newline");
    EXPECT_EQ(error, "caller's text");
}

TEST_F(CommandRunTest, OutputIsNotTrimmedOnSuccess)
{
    QString output;
    ASSERT_TRUE(
        runShellCommandWithTimeout("printf '  padded \\n\\n'", false, 10000, &output, nullptr));
    EXPECT_EQ(output, "  padded \n\n");
}

TEST_F(CommandRunTest, OutputIsDecodedWithTheLocalCodec)
{
    QString output;
    ASSERT_TRUE(runShellCommandWithTimeout("printf 'gr\\303\\274n \\342\\202\\254'", false, 10000,
                                           &output, nullptr));
    EXPECT_EQ(output, QString::fromLocal8Bit("gr\xc3\xbcn \xe2\x82\xac"));
}

TEST_F(CommandRunTest, RunsInALoginShell)
{
    // The login profile sets the search path, whatever the caller's PATH.
    ScopedPath path(bareBin.toLocal8Bit());
    QString output;
    ASSERT_TRUE(runShellCommandWithTimeout("shopt -q login_shell && echo login; command -v cat",
                                           false, 10000, &output, nullptr));
    const QStringList lines = output.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << output.toStdString();
    EXPECT_EQ(lines[0], "login");
    EXPECT_TRUE(lines[1].endsWith("/cat")) << output.toStdString();
}

TEST_F(CommandRunTest, NullPointersAreAllowed)
{
    EXPECT_TRUE(runShellCommandWithTimeout("true", false, 10000, nullptr, nullptr));
    EXPECT_FALSE(runShellCommandWithTimeout("sleep 5", false, 200, nullptr, nullptr));
}

TEST_F(CommandRunTest, TimeOutKillsAndReportsAfterAboutTheTimeOut)
{
    QString output = "stale";
    QString error;
    QElapsedTimer timer;
    timer.start();
    const bool ok = runShellCommandWithTimeout("echo '  partial  '; exec sleep 30", false, 700,
                                               &output, &error);
    const qint64 elapsed = timer.elapsed();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Command timed out after 700 ms.");
    EXPECT_EQ(output, "partial"); // what it wrote before the kill, trimmed
    EXPECT_GE(elapsed, 650);
    EXPECT_LT(elapsed, 4000);
}

TEST_F(CommandRunTest, TimeOutReturnsPromptlyWhenAChildKeepsTheOutputOpen)
{
    // The killed shell leaves its sleeping child behind, still holding the
    // output pipe; the function must not wait for the pipe to close.
    QString output;
    QString error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(runShellCommandWithTimeout("echo before; sleep 30; echo after", false, 500,
                                            &output, &error));
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_EQ(output, "before");
    EXPECT_EQ(error, "Command timed out after 500 ms.");
}

TEST_F(CommandRunTest, TimeOutTextCarriesTheTimeOutInDecimal)
{
    QString error;
    EXPECT_FALSE(runShellCommandWithTimeout("exec sleep 30", false, 1234, nullptr, &error));
    EXPECT_EQ(error, "Command timed out after 1234 ms.");
}

TEST_F(CommandRunTest, ShellThatCannotStartReportsFailureToStart)
{
    const QString emptyDir = tempDir.path() + "/empty";
    ASSERT_TRUE(QDir().mkpath(emptyDir));
    ScopedPath path(emptyDir.toLocal8Bit());

    QString output = "stale";
    QString error;
    EXPECT_FALSE(runShellCommandWithTimeout("echo hi", false, 10000, &output, &error));
    EXPECT_TRUE(output.isEmpty());
    // QProcess explains why bash could not be run.
    EXPECT_TRUE(error.startsWith("Command failed to start. ")) << error.toStdString();
    EXPECT_GT(error.size(), QString("Command failed to start. ").size());
    EXPECT_EQ(error, error.trimmed());
}

TEST_F(CommandRunTest, PrepareLeavesLineUnchangedWithoutElevation)
{
    installFakeSudo();
    ScopedPath path((sudoBin + ":" + bareBin).toLocal8Bit());
    EXPECT_EQ(prepareShellCommand("a | b && c", false), "a | b && c");
}

TEST_F(CommandRunTest, PrepareAddsSudoOnlyWhenFoundAndLooksUpEveryCall)
{
    ScopedPath path((sudoBin + ":" + bareBin).toLocal8Bit());
    EXPECT_EQ(prepareShellCommand("tedge cert 'x y' | cat && ls", true),
              "tedge cert 'x y' | cat && ls");
    installFakeSudo();
    EXPECT_EQ(prepareShellCommand("tedge cert 'x y' | cat && ls", true),
              "sudo tedge cert 'x y' | cat && ls");
    QFile::remove(sudoBin + "/sudo");
    EXPECT_EQ(prepareShellCommand("ls", true), "ls");
}

TEST_F(CommandRunTest, ElevatedCommandRunsThroughSudoWhenOnSearchPath)
{
    installFakeSudo();
    ScopedPath path((sudoBin + ":" + bareBin).toLocal8Bit());
    QString output;
    ASSERT_TRUE(runShellCommandWithTimeout("echo hi", true, 10000, &output, nullptr));
    EXPECT_EQ(output, "SUDO:echo hi\nhi\n");
}

TEST_F(CommandRunTest, ElevatedCommandRunsUnchangedWithoutSudoOnSearchPath)
{
    // sudo exists for the login shell (/usr/local/bin is on its path) but not
    // on this process's search path, so the line must not be prefixed.
    installFakeSudo();
    ScopedPath path(bareBin.toLocal8Bit());
    QString output;
    ASSERT_TRUE(runShellCommandWithTimeout("echo hi; id -u", true, 10000, &output, nullptr));
    EXPECT_EQ(output, QString("hi\n%1\n").arg(::getuid()));
}

// A secret handed to a command goes through the shell's standard input into
// the command's environment; it is on no command line, and sudo keeps it.
TEST_F(CommandRunTest, SecretIsReadIntoTheEnvironmentAndKeptBySudo)
{
    const QString read = "IFS= read -r SECRET_WORD && export SECRET_WORD && ";
    struct Row {
        bool elevate;
        bool sudoInstalled;
        QString expected;
    };
    const Row rows[] = {
        {false, true, read + "tool 'x y'"},
        {true, false, read + "tool 'x y'"},
        {true, true, read + "sudo --preserve-env=SECRET_WORD tool 'x y'"},
    };
    ScopedPath path((sudoBin + ":" + bareBin).toLocal8Bit());
    for (const Row &row : rows) {
        if (row.sudoInstalled)
            installFakeSudo();
        else
            QFile::remove(sudoBin + "/sudo");
        EXPECT_EQ(prepareShellCommand("tool 'x y'", row.elevate, "SECRET_WORD"), row.expected);
    }
    // Without a secret nothing is read.
    EXPECT_EQ(prepareShellCommand("tool", true, QString()), "sudo tool");
}

TEST_F(CommandRunTest, SecretReachesTheCommandExactlyAndNoCommandLine)
{
    installFakeSudo(); // prints its own arguments
    ScopedPath path((sudoBin + ":" + bareBin).toLocal8Bit());
    const QString secret = " a b'c\"d\\e $(id) -p ";
    QString output;
    // The elevated command reads the variable itself; the shell's own first
    // environment (what /proc shows of it) does not hold the secret.
    ASSERT_TRUE(runShellCommandWithTimeout(
        "sh -c 'printf \"[%s]\\n\" \"$SECRET_WORD\"'; tr '\\0' '\\n' < /proc/$$/environ | grep -c '^SECRET_WORD='",
        true, 10000, &output, nullptr, CommandSecret{"SECRET_WORD", secret}));
    EXPECT_EQ(output,
              "SUDO:--preserve-env=SECRET_WORD sh -c printf \"[%s]\\n\" \"$SECRET_WORD\"\n["
                  + secret + "]\n0\n");
}

// ---------------------------------------------------------------------------
// Process groups
// ---------------------------------------------------------------------------

// The state letter of /proc/PID/stat and the process group; a process that is
// gone reads as 'X'.
struct ProcessStat {
    char state = 'X';
    long long group = -1;
};

ProcessStat processStat(const QString &pid)
{
    QFile file("/proc/" + pid + "/stat");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 3)
        return {};
    return {fields[0].at(0), fields[2].toLongLong()};
}

bool running(const ProcessStat &stat)
{
    return stat.state != 'X' && stat.state != 'Z';
}

QStringList runningMembersOf(long long group)
{
    QStringList members;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        pid.toLongLong(&number);
        const ProcessStat stat = number ? processStat(pid) : ProcessStat();
        if (number && stat.group == group && running(stat))
            members << pid;
    }
    return members;
}

struct GroupCase {
    const char *name;
    const char *grandchildSetUp; // shell words run before the grandchild starts
    bool needsKill;
};

void PrintTo(const GroupCase &row, std::ostream *os)
{
    *os << row.name;
}

class TimedOutGroup : public CommandRunTest, public ::testing::WithParamInterface<GroupCase> { };

// The shell starts a child that starts a sleeping grandchild; after the
// time-out nothing of the command's process group runs, also when the
// grandchild ignores SIGTERM and only the kill after the grace ends it.
TEST_P(TimedOutGroup, NothingOfTheCommandRunsOn)
{
    const GroupCase &row = GetParam();
    const QString dir = tempDir.path();
    const QString command =
        QString("echo $$ > %1/shell; sh -c \"%2sleep 61 & echo \\$! > %1/grandchild; "
                "wait\"; echo never")
            .arg(dir, row.grandchildSetUp);
    QElapsedTimer timer;
    timer.start();
    QString error;
    EXPECT_FALSE(runShellCommandWithTimeout(command, false, 1500, nullptr, &error));
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(error, "Command timed out after 1500 ms.");

    QFile shellFile(dir + "/shell");
    QFile grandchildFile(dir + "/grandchild");
    ASSERT_TRUE(shellFile.open(QIODevice::ReadOnly));
    ASSERT_TRUE(grandchildFile.open(QIODevice::ReadOnly));
    const QString shell = QString::fromLatin1(shellFile.readAll()).trimmed();
    const QString grandchild = QString::fromLatin1(grandchildFile.readAll()).trimmed();
    const bool grandchildRuns = running(processStat(grandchild));
    const QStringList members = runningMembersOf(shell.toLongLong());
    if (grandchildRuns)
        ::kill(pid_t(grandchild.toLongLong()), SIGKILL); // leave nothing behind for later tests
    EXPECT_FALSE(grandchildRuns) << "grandchild " << grandchild.toStdString();
    EXPECT_TRUE(members.isEmpty()) << members.join(' ').toStdString();
    if (row.needsKill)
        EXPECT_GE(elapsed, 1500 + kCommandTerminationGraceMs - 100);
    else
        EXPECT_LT(elapsed, 1500 + kCommandTerminationGraceMs);
}

INSTANTIATE_TEST_SUITE_P(Grandchildren, TimedOutGroup,
                         ::testing::Values(GroupCase{"EndsOnTerm", "", false},
                                           GroupCase{"IgnoresTerm", "trap '' TERM; ", true}),
                         [](const ::testing::TestParamInfo<GroupCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Commands run through the host with their limit (the limit of every builder:
// test_command_bounds.cpp)
// ---------------------------------------------------------------------------

TEST(CommandLimits, PublishKeepsTheKeepaliveAndTreatsItsExpiryAsCutOff)
{
    const HostCommand publish = mqttPublishCommand("mosquitto_pub", "te/x", "1", false);
    EXPECT_TRUE(publish.line.startsWith("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -t "))
        << publish.line.toStdString();
    EXPECT_TRUE(boundedCommandLine(publish).endsWith(
        "; case $? in 19|124|137) echo cumulocity-command-timed-out;; esac"));
    EXPECT_TRUE(boundedCommandLine(mqttPublishCommand("tedge", "te/x", "1", false))
                    .endsWith("; case $? in 124|137) echo cumulocity-command-timed-out;; esac"));
    // A command without a limit runs as it is.
    EXPECT_EQ(boundedCommandLine(toolProbeCommand("tedge")), "command -v tedge 2>/dev/null");
    EXPECT_EQ(boundedCommandLine(identityStatusCommand("gw")), identityStatusCommand("gw").line);
}

// A daemon the plug-in starts leads a session of its own: no time-out of the
// command that started it, nor of a later one, reaches it through its group.
TEST_F(CommandRunTest, AStartedDaemonLeadsASessionOfItsOwn)
{
    const QString dir = tempDir.path();
    const QString daemon = dir + "/stand-in-daemon";
    ASSERT_TRUE(
        writeExecutable(daemon, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 61\n"));
    const HostCommand start =
        daemonStartCommand("stand-in-daemon", shellQuoteValue(daemon), dir + "/daemon.log");
    Tools::executeShellCommand(boundedCommandLine(start), true);
    QFile pidFile(dir + "/pid");
    QElapsedTimer waited;
    waited.start();
    while (!pidFile.exists() && waited.elapsed() < 5000)
        QThread::msleep(10);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(QString::fromLatin1(pidFile.readAll()).trimmed().toLongLong());
    ASSERT_GT(pid, 0);
    const pid_t session = ::getsid(pid);
    const pid_t group = ::getpgid(pid);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(group, pid);
    EXPECT_NE(session, ::getsid(0));
}

// The lines as the host's own runner (/bin/sh -c) runs them.
struct CutOffCase {
    const char *name;
    const char *setUp; // shell words run before the command's sleeping child starts
    bool needsKill;
};

void PrintTo(const CutOffCase &row, std::ostream *os)
{
    *os << row.name;
}

class HostCutOff : public CommandRunTest, public ::testing::WithParamInterface<CutOffCase> { };

// A command past its limit gets SIGTERM with its whole process group, and
// SIGKILL after the grace when it ignores that; what it wrote is kept and the
// marker follows.
TEST_P(HostCutOff, TheGroupEndsAndTheMarkerFollows)
{
    const CutOffCase &row = GetParam();
    const QString dir = tempDir.path();
    const QString command =
        QString("%2echo partial; sleep 61 & echo $! > %1/child; wait; echo never")
            .arg(dir, row.setUp);
    QElapsedTimer timer;
    timer.start();
    const QString output =
        Tools::executeShellCommand(boundedCommandLine(HostCommand("sh", command, 1)), true);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(output, "partial\n" + kCommandTimedOutMarker + "\n");
    QFile childFile(dir + "/child");
    ASSERT_TRUE(childFile.open(QIODevice::ReadOnly));
    const QString child = QString::fromLatin1(childFile.readAll()).trimmed();
    // The output ends when the child closed it, a moment before it is gone.
    QElapsedTimer gone;
    gone.start();
    while (running(processStat(child)) && gone.elapsed() < 1000)
        QThread::msleep(10);
    const bool childRuns = running(processStat(child));
    if (childRuns)
        ::kill(pid_t(child.toLongLong()), SIGKILL);
    EXPECT_FALSE(childRuns);
    EXPECT_GE(elapsed, 1000 - 100);
    if (row.needsKill)
        EXPECT_GE(elapsed, 1000 + 2000 - 100);
    else
        EXPECT_LT(elapsed, 1000 + 2000);
    EXPECT_LT(elapsed, 1000 + 2000 + 1500);
}

INSTANTIATE_TEST_SUITE_P(Commands, HostCutOff,
                         ::testing::Values(CutOffCase{"EndsOnTerm", "", false},
                                           CutOffCase{"IgnoresTerm", "trap '' TERM; ", true}),
                         [](const ::testing::TestParamInfo<CutOffCase> &info) {
                             return std::string(info.param.name);
                         });

struct HostRunCase {
    const char *name;
    HostCommand command;
    QString output;
    CommandEnd end;
};

// The publish as it runs once its program was late: always under "timeout".
HostCommand wrappedPublish()
{
    HostCommand publish = mqttPublishCommand("mosquitto_pub", "x", "1", false);
    publish.noAnswerSeconds = 0;
    return publish;
}

void PrintTo(const HostRunCase &row, std::ostream *os)
{
    *os << row.name;
}

class HostRunTable : public CommandRunTest, public ::testing::WithParamInterface<HostRunCase> {
protected:
    void SetUp() override
    {
        CommandRunTest::SetUp();
        // A publisher whose broker never answered: mosquitto_pub's keepalive
        // expiry, as 2.0 reports it.
        ASSERT_TRUE(writeExecutable(bareBin + "/mosquitto_pub",
                                    "#!/bin/sh\necho 'Error: Unknown error.'\nexit 19\n"));
    }
};

TEST_P(HostRunTable, OutputAndVerdict)
{
    const HostRunCase &row = GetParam();
    ScopedPath path((bareBin + ":/usr/bin:/bin").toLocal8Bit());
    CommandEnd end = CommandEnd::Held;
    EXPECT_EQ(runHostCommand(row.command, &end), row.output);
    EXPECT_EQ(end, row.end);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HostRunTable,
    ::testing::Values(HostRunCase{"FinishedKeepsItsOutput",
                                  HostCommand("printf", "printf 'a\\n\\nb'; exit 3", 10), "a\n\nb",
                                  CommandEnd::Finished},
                      HostRunCase{"QuotesSurviveTheWrapper",
                                  HostCommand("printf", "printf '%s\\n' \"it's\" 'x \"y\"'", 10),
                                  "it's\nx \"y\"\n", CommandEnd::Finished},
                      HostRunCase{
                          "CommandNotFoundIsNotATimeOut",
                          HostCommand("no-such-command-xyz", "no-such-command-xyz 2>/dev/null", 10),
                          "", CommandEnd::Finished},
                      HostRunCase{"BuiltinsRunAsTheyAre", toolProbeCommand("no-such-tool-xyz"), "",
                                  CommandEnd::Finished},
                      // Unwrapped, an error at once is the publisher's answer, not a cut-off.
                      HostRunCase{"PublishErrorAtOnceIsNoCutOff",
                                  mqttPublishCommand("mosquitto_pub", "x", "1", false),
                                  "Error: Unknown error.\n", CommandEnd::Finished},
                      HostRunCase{"KeepaliveExpiryUnderTheWrapperIsACutOff", wrappedPublish(),
                                  "Error: Unknown error.\n", CommandEnd::CutOff}),
    [](const ::testing::TestParamInfo<HostRunCase> &info) { return std::string(info.param.name); });

// A judged command cut off reads as an error naming it; its program is then
// not waited for again: the next command of it is not run and reads as an
// error too, while other programs run on.
TEST(CommandLimits, ACutOffReadsAsAnErrorAndHoldsItsProgram)
{
    testsupport::ScriptedBackend host;
    testsupport::ScopedBackend installed(&host);
    forgetHungPrograms();
    host.onCommandHanging("tedge connect c8y --test .*");
    host.onCommand("tedge config get c8y.url --profile 'vozarozavo_connector' 2>/dev/null",
                   "t.example\n");
    host.onCommand("pgrep -x mosquitto 2>/dev/null", "101\n");
    const HostCommand test = connectionTestCommand(kDefaultProfile);
    const QString output = runJudgedHostCommand(test);
    EXPECT_EQ(output,
              "Error: The command got no answer within its time limit of 30 seconds and was "
              "stopped: tedge connect c8y --test --profile 'vozarozavo_connector' 2>&1\n");
    EXPECT_TRUE(commandHasError(output));

    const HostCommand get = profileConfigGetCommand("c8y.url", kDefaultProfile);
    const QString held = runJudgedHostCommand(get);
    EXPECT_EQ(held,
              "Error: The command was not run: tedge got no answer within its time limit less "
              "than 30 seconds ago: tedge config get c8y.url --profile 'vozarozavo_connector' "
              "2>/dev/null\n");
    EXPECT_TRUE(commandHasError(held));
    CommandEnd end = CommandEnd::Finished;
    EXPECT_EQ(runHostCommand(get, &end), "");
    EXPECT_EQ(end, CommandEnd::Held);
    EXPECT_EQ(runHostCommand(processProbeCommand("mosquitto"), &end), "101\n");
    EXPECT_EQ(end, CommandEnd::Finished);

    ASSERT_EQ(host.commandCalls().size(), 2);
    EXPECT_EQ(host.commandCalls()[0].command, test.line);
    EXPECT_EQ(host.commandCalls()[0].boundSeconds, 32);

    // A new start (stopPlugin) tries every tool again.
    Cumulocity::clearRuntimeState();
    EXPECT_EQ(runJudgedHostCommand(get), "t.example\n");
}

} // namespace
