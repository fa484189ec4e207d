// The installed service-manager shim run for real with bash, against stand-in
// daemons (mosquitto, tedge-agent, tedge-mapper) first on PATH.
#include "identity_helpers.h"
#include "plugin_fixture.h"
#include "shared_cases.h"
#include "test_files.h"

#include <functional>

#include <QScopeGuard>

#include <csignal>
#include <unistd.h>

using testsupport::PluginFixture;
using namespace testsupport::identity;

namespace {

const QString kShim = QStringLiteral("/usr/local/bin/tedge-service-manager");
const QString kP = QStringLiteral("vozarozavo_connector");
const QString kP2 = QStringLiteral("vozarozavo_connector2");

class ShimBehaviour : public PluginFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(isolated()) << "run under edge/isolate";
        wipePrivatePaths();
        QDir(QStringLiteral("/tmp/standin")).removeRecursively();
        QFile::remove(QStringLiteral("/var/log/tedge-agent.log"));
        PluginFixture::SetUp();
        for (const QString &name : {QStringLiteral("mosquitto"), QStringLiteral("tedge-agent"),
                                    QStringLiteral("tedge-mapper")})
            installStandIn(name);
        // Installed the way the plug-in installs it in a container.
        host.onCommand(QStringLiteral("cat /proc/1/comm 2>/dev/null"), QStringLiteral("sh"));
        host.onCommandCall(QStringLiteral("chmod .*"),
                           [](const QString &command) { return shellOutput(command); });
        ASSERT_TRUE(plugin->ensureServiceManagerShim(nullptr));
    }

    void TearDown() override
    {
        stopStandIns();
        PluginFixture::TearDown();
    }

    // Exit status of the shim for the action and service.
    int shim(const QString &action, const QString &service)
    {
        return shell(QStringLiteral("PATH=") + kStandInBin + QStringLiteral(":$PATH ") + kShim
                     + QLatin1Char(' ') + plugin->shellQuote(action) + QLatin1Char(' ')
                     + plugin->shellQuote(service))
            .exitCode;
    }

    // Running stand-ins of that name; with arguments, only those started
    // with exactly these arguments.
    static QList<qint64> running(const QString &name, const QString &arguments = QString())
    {
        const QString program = kStandInBin + QLatin1Char('/') + name;
        QList<qint64> pids;
        for (const auto &process : standIns(name)) {
            const int at = process.second.indexOf(program);
            if (!arguments.isNull()
                && (at < 0 || process.second.mid(at + program.size()).trimmed() != arguments))
                continue;
            pids.append(process.first);
        }
        return pids;
    }

    // Also waits for stand-ins of that name that are still exiting.
    static bool waitRunning(const QString &name, int count, const QString &arguments = QString())
    {
        return waitUntil([&]() {
            for (const auto &process : standIns(name)) {
                if (process.second.isEmpty())
                    return false;
            }
            return running(name, arguments).size() == count;
        });
    }

    static int countLines(const QString &name, const QString &prefix)
    {
        int n = 0;
        for (const QString &line : standInLog(name))
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

TEST_F(ShimBehaviour, ActionsWithoutEffectSucceed)
{
    const QList<QPair<QString, QString>> calls = {
        {QStringLiteral("is_available"), QString()},
        {QStringLiteral("is_available"), QStringLiteral("mosquitto")},
        {QStringLiteral("is_available"), QStringLiteral("tedge-mapper-c8y@") + kP},
        {QStringLiteral("is_available"), QStringLiteral("nonexistent-service")},
        {QStringLiteral("enable"), QStringLiteral("mosquitto")},
        {QStringLiteral("disable"), QStringLiteral("tedge-agent")},
        {QStringLiteral("enable"), QStringLiteral("tedge-mapper-c8y@") + kP},
        {QStringLiteral("frobnicate"), QStringLiteral("mosquitto")},
        {QString(), QStringLiteral("mosquitto")},
        {QString(), QString()},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(shim(call.first, call.second), 0)
            << call.first.toStdString() << " " << call.second.toStdString();
    }
    // A shim called with no arguments at all counts them as empty.
    EXPECT_EQ(shell(kShim).exitCode, 0);
    QThread::msleep(200);
    EXPECT_TRUE(processesWith(kStandInBin).isEmpty());
}

TEST_F(ShimBehaviour, UnknownServicesAreLeftAlone)
{
    for (const QString &action : {QStringLiteral("start"), QStringLiteral("stop"),
                                  QStringLiteral("restart"), QStringLiteral("is_active")})
        EXPECT_EQ(shim(action, QStringLiteral("collectd")), 0) << action.toStdString();
    EXPECT_EQ(shim(QStringLiteral("is_active"), QString()), 0);
    QThread::msleep(200);
    EXPECT_TRUE(processesWith(kStandInBin).isEmpty());
}

TEST_F(ShimBehaviour, BrokerLifecycle)
{
    const QString service = QStringLiteral("mosquitto");
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);

    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    ASSERT_TRUE(waitRunning(service, 1, QStringLiteral("-c /etc/mosquitto/mosquitto.conf")));
    const qint64 broker = running(service).first();
    // Its signal handlers are in place once it has recorded its start.
    ASSERT_TRUE(waitUntil([&]() { return countLines(service, QStringLiteral("start ")) == 1; }));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);

    // A second start finds the broker and starts none.
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    QThread::msleep(300);
    EXPECT_EQ(running(service), QList<qint64>{broker});
    EXPECT_EQ(countLines(service, QStringLiteral("start ")), 1);

    // Restart of a running broker only sends it a hang-up.
    EXPECT_EQ(shim(QStringLiteral("restart"), service), 0);
    ASSERT_TRUE(waitUntil(
        [&]() { return standInLog(service).contains(QStringLiteral("hup %1").arg(broker)); }));
    QThread::msleep(200);
    EXPECT_EQ(running(service), QList<qint64>{broker});
    EXPECT_EQ(countLines(service, QStringLiteral("start ")), 1);
    EXPECT_EQ(countLines(service, QStringLiteral("term ")), 0);

    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    ASSERT_TRUE(waitRunning(service, 0));
    EXPECT_TRUE(standInLog(service).contains(QStringLiteral("term %1").arg(broker)));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0); // nothing left to stop

    // Restart of a stopped broker starts it.
    EXPECT_EQ(shim(QStringLiteral("restart"), service), 0);
    ASSERT_TRUE(waitRunning(service, 1, QStringLiteral("-c /etc/mosquitto/mosquitto.conf")));
    EXPECT_NE(running(service).first(), broker);
}

TEST_F(ShimBehaviour, AgentLifecycle)
{
    const QString service = QStringLiteral("tedge-agent");
    const QString log = QStringLiteral("/var/log/tedge-agent.log");
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);

    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    ASSERT_TRUE(waitRunning(service, 1, QStringLiteral("")));
    const qint64 first = running(service).first();
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    ASSERT_TRUE(waitUntil([&]() { return readFile(log).contains("output of"); }));
    EXPECT_EQ(readFile(log), QStringLiteral("tedge-agent output of %1\n").arg(first).toUtf8());

    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    QThread::msleep(300);
    EXPECT_EQ(running(service), QList<qint64>{first});

    // Restart ends the agent and starts a new one with a fresh log.
    EXPECT_EQ(shim(QStringLiteral("restart"), service), 0);
    ASSERT_TRUE(waitUntil([&]() {
        const QList<qint64> now = running(service);
        return now.size() == 1 && now.first() != first;
    }));
    const qint64 second = running(service).first();
    EXPECT_TRUE(waitUntil(
        [&]() { return standInLog(service).contains(QStringLiteral("term %1").arg(first)); }));
    ASSERT_TRUE(waitUntil([&]() { return readFile(log).contains("output of"); }));
    EXPECT_EQ(readFile(log), QStringLiteral("tedge-agent output of %1\n").arg(second).toUtf8());

    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    ASSERT_TRUE(waitRunning(service, 0));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
}

// A daemon that has ended but that its parent has not collected yet (a
// container's first process may never collect it) runs no more: it is not
// active, and a start starts the daemon.
TEST_F(ShimBehaviour, AnEndedDaemonNotYetCollectedDoesNotCount)
{
    struct Case {
        QString service;
        QString program;
        QString arguments;
    };
    const QList<Case> cases = {
        {QStringLiteral("mosquitto"), QStringLiteral("mosquitto"),
         QStringLiteral("-c /etc/mosquitto/mosquitto.conf")},
        {QStringLiteral("tedge-agent"), QStringLiteral("tedge-agent"), QStringLiteral("")},
        {QStringLiteral("tedge-mapper-c8y"), QStringLiteral("tedge-mapper"), QStringLiteral("c8y")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.service.toStdString());
        // Its parent never waits for it.
        const QString ended = QStringLiteral("/tmp/standin/ended/") + c.program;
        QDir().mkpath(QFileInfo(ended).path());
        ASSERT_TRUE(writeExecutable(ended, "#!/bin/sh\nexit 0\n"));
        const qint64 parent = startBackground(QStringLiteral("sh -c '") + ended
                                              + QStringLiteral(" & exec sleep 60'"));
        const auto collect = qScopeGuard([parent]() {
            kill(static_cast<pid_t>(parent), SIGKILL);
            waitUntil([parent]() { return !alive(parent); });
        });
        ASSERT_TRUE(waitUntil([&]() {
            return shellOutput(QStringLiteral("ps -o stat=,comm= --ppid %1").arg(parent)).trimmed()
                == QStringLiteral("Z    ") + c.program;
        })) << shellOutput(QStringLiteral("ps -o stat=,comm= --ppid %1").arg(parent)).toStdString();

        EXPECT_EQ(shim(QStringLiteral("is_active"), c.service), 1);
        EXPECT_EQ(shim(QStringLiteral("start"), c.service), 0);
        EXPECT_TRUE(waitRunning(c.program, 1, c.arguments));
        EXPECT_EQ(shim(QStringLiteral("is_active"), c.service), 0);
        EXPECT_EQ(shim(QStringLiteral("stop"), c.service), 0);
        EXPECT_TRUE(waitRunning(c.program, 0));
    }
}

// The agent's log is written only as a regular file of the shim's user with
// one name: a link or another account's file at its name gets nothing.
TEST_F(ShimBehaviour, AgentLogIsNeverWrittenThroughALinkOrIntoAnotherAccountsFile)
{
    const QString service = QStringLiteral("tedge-agent");
    const QString log = QStringLiteral("/var/log/tedge-agent.log");
    const QString secret = QStringLiteral("/var/log/secret.pem");
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link", [&]() { ASSERT_EQ(::symlink(qPrintable(secret), qPrintable(log)), 0); }},
        {"second name", [&]() { ASSERT_EQ(::link(qPrintable(secret), qPrintable(log)), 0); }},
        {"file of another account",
         [&]() {
             ASSERT_TRUE(writeFile(log, "planted\n"));
             ASSERT_EQ(::chown(qPrintable(log), 4242, 4242), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(log);
        ASSERT_TRUE(writeFile(secret, "-----BEGIN PRIVATE KEY-----\n"));
        c.plant();
        const QByteArray before = readFile(log);
        EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
        ASSERT_TRUE(waitRunning(service, 1, QStringLiteral("")));
        QThread::msleep(300);
        EXPECT_EQ(readFile(secret), QByteArray("-----BEGIN PRIVATE KEY-----\n"));
        EXPECT_EQ(readFile(log), before);
        EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
        ASSERT_TRUE(waitRunning(service, 0));
        QFile::remove(log);
        QFile::remove(secret);
    }
}

TEST_F(ShimBehaviour, ProfileMapperLifecycle)
{
    const QString mapperP = QStringLiteral("tedge-mapper-c8y@") + kP;
    const QString mapperP2 = QStringLiteral("tedge-mapper-c8y@") + kP2;
    const QString argsP = QStringLiteral("c8y --profile ") + kP;
    const QString argsP2 = QStringLiteral("c8y --profile ") + kP2;

    EXPECT_EQ(shim(QStringLiteral("is_active"), mapperP), 1);
    EXPECT_EQ(shim(QStringLiteral("start"), mapperP), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 1, argsP));
    const qint64 first = running(QStringLiteral("tedge-mapper")).first();
    EXPECT_EQ(shim(QStringLiteral("is_active"), mapperP), 0);
    EXPECT_EQ(shim(QStringLiteral("is_active"), QStringLiteral("tedge-mapper-bridge-c8y@") + kP),
              0);
    // The mapper of one profile is not the mapper of a longer-named one.
    EXPECT_EQ(shim(QStringLiteral("is_active"), mapperP2), 1);
    EXPECT_EQ(shim(QStringLiteral("is_active"), QStringLiteral("tedge-mapper-c8y@vozarozavo")), 1);

    // No second mapper for the same profile.
    EXPECT_EQ(shim(QStringLiteral("start"), mapperP), 0);
    EXPECT_EQ(shim(QStringLiteral("start"), QStringLiteral("tedge-mapper-bridge-c8y@") + kP), 0);
    QThread::msleep(300);
    EXPECT_EQ(running(QStringLiteral("tedge-mapper")), QList<qint64>{first});

    // The other profile gets its own mapper.
    EXPECT_EQ(shim(QStringLiteral("start"), mapperP2), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 1, argsP2));
    const qint64 other = running(QStringLiteral("tedge-mapper"), argsP2).first();

    // Stopping one profile leaves the other running.
    EXPECT_EQ(shim(QStringLiteral("stop"), mapperP), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 0, argsP));
    QThread::msleep(200);
    EXPECT_TRUE(alive(other));
    EXPECT_EQ(shim(QStringLiteral("is_active"), mapperP), 1);

    // Restart replaces the mapper of that profile only.
    EXPECT_EQ(shim(QStringLiteral("start"), mapperP), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 1, argsP));
    const qint64 beforeRestart = running(QStringLiteral("tedge-mapper"), argsP).first();
    EXPECT_EQ(shim(QStringLiteral("restart"), mapperP), 0);
    ASSERT_TRUE(waitUntil([&]() {
        const QList<qint64> now = running(QStringLiteral("tedge-mapper"), argsP);
        return now.size() == 1 && now.first() != beforeRestart;
    }));
    EXPECT_EQ(running(QStringLiteral("tedge-mapper"), argsP2), QList<qint64>{other});
}

TEST_F(ShimBehaviour, ProfileProbeMatchesTheWaysAMapperNamesItsProfile)
{
    const QString service = QStringLiteral("tedge-mapper-c8y@") + kP;
    const qint64 withOptions = startBackground(
        QStringLiteral("nohup tedge-mapper --config-dir /etc/tedge c8y --profile=") + kP);
    const qint64 other = startBackground(QStringLiteral("nohup tedge-mapper c8y --profile ") + kP2);
    const qint64 plain = startBackground(QStringLiteral("nohup tedge-mapper c8y"));
    ASSERT_TRUE(waitForStandIn(withOptions, QStringLiteral("tedge-mapper")));
    ASSERT_TRUE(waitForStandIn(other, QStringLiteral("tedge-mapper")));
    ASSERT_TRUE(waitForStandIn(plain, QStringLiteral("tedge-mapper")));

    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    EXPECT_TRUE(waitUntil([&]() { return !alive(withOptions); }));
    QThread::msleep(200);
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(alive(plain));
    // Neither the plain mapper nor the other profile's counts for this one.
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
}

// A mapper started with the profile only in its environment (as the plug-in's
// fallback commands 3 and 5 do) is that profile's mapper: found, not started a
// second time, stopped; another profile's service does not see it.
TEST_F(ShimBehaviour, ProfileInTheEnvironmentCountsAsTheProfilesMapper)
{
    const QString service = QStringLiteral("tedge-mapper-c8y@") + kP;
    const qint64 mapper = startBackground(QStringLiteral("nohup env TEDGE_CLOUD_PROFILE=") + kP
                                          + QStringLiteral(" tedge-mapper c8y"));
    const qint64 other = startBackground(QStringLiteral("nohup env TEDGE_CLOUD_PROFILE=") + kP2
                                         + QStringLiteral(" tedge-mapper c8y"));
    ASSERT_TRUE(waitForStandIn(mapper, QStringLiteral("tedge-mapper")));
    ASSERT_TRUE(waitForStandIn(other, QStringLiteral("tedge-mapper")));

    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    QThread::msleep(300);
    EXPECT_EQ(running(QStringLiteral("tedge-mapper")).size(),
              2); // no second mapper for the profile

    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    EXPECT_TRUE(waitUntil([&]() { return !alive(mapper); }));
    QThread::msleep(200);
    EXPECT_TRUE(alive(other));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
    EXPECT_EQ(shim(QStringLiteral("is_active"), QStringLiteral("tedge-mapper-c8y@") + kP2), 0);
}

TEST_F(ShimBehaviour, MapperWithoutProfileGoesByProcessName)
{
    const QString service = QStringLiteral("tedge-mapper-c8y");
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 1, QStringLiteral("c8y")));
    const qint64 mapper = running(QStringLiteral("tedge-mapper")).first();
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    QThread::msleep(300);
    EXPECT_EQ(running(QStringLiteral("tedge-mapper")), QList<qint64>{mapper});

    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 0));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);

    // The service without a profile is thin-edge.io's default profile: a mapper
    // naming a profile (option or environment) is not it, and survives its stop.
    const qint64 profiled =
        startBackground(QStringLiteral("nohup tedge-mapper c8y --profile ") + kP);
    const qint64 byEnvironment = startBackground(QStringLiteral("nohup env TEDGE_CLOUD_PROFILE=")
                                                 + kP2 + QStringLiteral(" tedge-mapper c8y"));
    ASSERT_TRUE(waitForStandIn(profiled, QStringLiteral("tedge-mapper")));
    ASSERT_TRUE(waitForStandIn(byEnvironment, QStringLiteral("tedge-mapper")));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    // The mapper started now beside the one chosen by its environment.
    ASSERT_TRUE(waitRunning(QStringLiteral("tedge-mapper"), 2, QStringLiteral("c8y")));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    EXPECT_TRUE(waitUntil([&]() {
        return running(QStringLiteral("tedge-mapper"), QStringLiteral("c8y"))
            == QList<qint64>{byEnvironment};
    }));
    EXPECT_TRUE(alive(profiled));
    EXPECT_TRUE(alive(byEnvironment));
}

// Only the mapper program of a trusted user counts: an operator's journal of
// the unit, a profile whose name ends in ours, a mapper whose option names
// another profile (whatever its environment) and another user's mapper are
// neither found nor stopped.
TEST_F(ShimBehaviour, ProcessesThatAreNoMapperOfTheProfileDoNotCount)
{
    installStandIn(QStringLiteral("journalctl"));
    // Another user runs the stand-in and appends to its log.
    ASSERT_EQ(
        shell(QStringLiteral("touch /tmp/standin/log/tedge-mapper /tmp/standin/log/journalctl && "
                             "chmod -R a+rwX /tmp/standin"))
            .exitCode,
        0);
    const QString service = QStringLiteral("tedge-mapper-c8y@") + kP;
    const QList<qint64> others = {
        startBackground(QStringLiteral("nohup journalctl -f -u tedge-mapper-c8y@") + kP),
        startBackground(QStringLiteral("nohup tedge-mapper c8y --profile x_") + kP),
        startBackground(QStringLiteral("nohup env TEDGE_CLOUD_PROFILE=") + kP
                        + QStringLiteral(" tedge-mapper c8y --profile other")),
        startBackground(QStringLiteral("nohup setpriv --reuid=65534 --regid=65534 --clear-groups ")
                        + kStandInBin + QStringLiteral("/tedge-mapper c8y --profile ") + kP),
    };
    for (const qint64 pid : others)
        ASSERT_TRUE(
            waitUntil([&]() { return alive(pid) && commandLine(pid).contains(kStandInBin); }));

    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 1);
    EXPECT_EQ(shim(QStringLiteral("stop"), service), 0);
    QThread::msleep(300);
    for (const qint64 pid : others)
        EXPECT_TRUE(alive(pid)) << commandLine(pid).toStdString();
    // Start brings up the profile's own mapper beside another user's.
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    EXPECT_TRUE(
        waitRunning(QStringLiteral("tedge-mapper"), 2, QStringLiteral("c8y --profile ") + kP));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
}

// The mapper rule's cases shared with the plug-in and the diagnostics command
// (tests/data/shared_cases.json): the shim finds exactly the processes they find.
class ShimMapperCases : public ShimBehaviour,
                        public ::testing::WithParamInterface<testsupport::SharedCase> { };

TEST_P(ShimMapperCases, IsActiveOnlyForTheProfilesMapper)
{
    testsupport::StandInPath bin;
    testsupport::ProcessSet processes;
    ASSERT_NO_FATAL_FAILURE(testsupport::startMapperCase(bin, processes, GetParam().row));
    EXPECT_EQ(shim(QStringLiteral("is_active"), QStringLiteral("tedge-mapper-c8y@") + kP),
              GetParam().row[QLatin1String("matches")].toBool() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(SharedCases, ShimMapperCases,
                         ::testing::ValuesIn(testsupport::sharedCases("mapper_processes")),
                         testsupport::sharedCaseName);

TEST_F(ShimBehaviour, EverythingAfterTheFirstAtIsTheProfile)
{
    const QString service = QStringLiteral("tedge-mapper-c8y@edge@site");
    EXPECT_EQ(shim(QStringLiteral("start"), service), 0);
    ASSERT_TRUE(
        waitRunning(QStringLiteral("tedge-mapper"), 1, QStringLiteral("c8y --profile edge@site")));
    EXPECT_EQ(shim(QStringLiteral("is_active"), service), 0);
    EXPECT_EQ(shim(QStringLiteral("is_active"), QStringLiteral("tedge-mapper-c8y@edge")), 1);
}

TEST_F(ShimBehaviour, StopSparesTheCallingProcess)
{
    const qint64 mapper = startBackground(QStringLiteral("nohup tedge-mapper c8y --profile ") + kP);
    ASSERT_TRUE(waitForStandIn(mapper, QStringLiteral("tedge-mapper")));
    // The caller's own command line looks like a mapper of the profile.
    const QString output =
        shellOutput(QStringLiteral("PATH=") + kStandInBin + QStringLiteral(":$PATH bash -c '")
                    + kShim + QStringLiteral(" stop tedge-mapper-c8y@") + kP
                    + QStringLiteral("; echo survived' tedge-mapper c8y --profile ") + kP);
    EXPECT_EQ(output, QStringLiteral("survived\n"));
    EXPECT_TRUE(waitUntil([&]() { return !alive(mapper); }));
}

} // namespace
