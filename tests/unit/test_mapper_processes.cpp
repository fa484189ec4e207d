// The mapper probes against real processes: stand-in programs named like the
// mapper sleep with a chosen command line, and the probes run through the
// host's real shell, so the shell running pgrep is there to be seen too.
#include "identity_helpers.h"
#include "publish_helpers.h"
#include "real_commands.h"
#include "shared_cases.h"

#include <QProcessEnvironment>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace testsupport;
using testsupport::identity::waitUntil;

namespace {

const QString kProfile = CumulocityInternal::kDefaultProfile;

class MapperProcessTest : public PublishFixture {
protected:
    void SetUp() override
    {
        PublishFixture::SetUp();
        bin = std::make_unique<StandInPath>();
        runForReal(host);
    }

    void TearDown() override
    {
        processes.stopAll();
        stopStrays();
        bin.reset();
        PublishFixture::TearDown();
    }

    // Stand-ins started by the plug-in's own start commands are not in
    // `processes`: find them by their directory and end them by id.
    void stopStrays()
    {
        const QString list =
            QString::fromLocal8Bit(neb::runShell(QStringLiteral("pgrep -f '^/usr/bin/python3 ")
                                                 + bin->path() + QStringLiteral("/'"))
                                       .output);
        for (const QString &pid : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const pid_t id = pid.trimmed().toInt();
            if (id > 1) {
                ::kill(id, SIGKILL);
                ::waitpid(id, nullptr, 0); // we are PID 1 here: reap it
            }
        }
    }

    std::unique_ptr<StandInPath> bin;
    ProcessSet processes;
};

// The cases of the mapper rule the plug-in shares with its shim and the
// diagnostics command (tests/data/shared_cases.json), as real processes.
class MapperProbeTest : public MapperProcessTest,
                        public ::testing::WithParamInterface<SharedCase> { };

TEST_P(MapperProbeTest, FindsTheDaemonOnlyWhenItRuns)
{
    const QJsonObject &row = GetParam().row;
    // Nothing runs yet: the probes must not find the shell that runs them.
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));

    ASSERT_NO_FATAL_FAILURE(startMapperCase(*bin, processes, row));
    EXPECT_EQ(plugin->isMapperProcessRunning(kProfile), row[QLatin1String("matches")].toBool());

    processes.stopAll();
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
}

INSTANTIATE_TEST_SUITE_P(SharedCases, MapperProbeTest,
                         ::testing::ValuesIn(sharedCases("mapper_processes")), sharedCaseName);

TEST_F(MapperProcessTest, NoProcessIsNoMapper)
{
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
}

TEST_F(MapperProcessTest, EmptyProfileFallsBackToAnyDashedMapper)
{
    EXPECT_FALSE(plugin->isMapperProcessRunning(QString()));
    ASSERT_TRUE(processes.start(bin->addSleeper(QStringLiteral("tedge-mapper-c8y")), {}));
    EXPECT_TRUE(plugin->isMapperProcessRunning(QString()));
    processes.stopAll();
    EXPECT_FALSE(plugin->isMapperProcessRunning(QString()));
}

// Another user may start any command line; only root's, thin-edge.io's and
// the host's own processes count, for the probe, the pid look-up and the kill.
TEST_F(MapperProcessTest, AnotherUsersMapperIsNotCounted)
{
    const QString program = bin->addSleeper(QStringLiteral("tedge-mapper"));
    ASSERT_EQ(::chmod(QFileInfo(program).absolutePath().toLocal8Bit().constData(), 0755), 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TEDGE_CLOUD_PROFILE"), kProfile);
    const QStringList asNobody = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), program, QStringLiteral("c8y")};
    ASSERT_TRUE(processes.start(QStringLiteral("setpriv"),
                                asNobody + QStringList{QStringLiteral("--profile"), kProfile}));
    ASSERT_TRUE(processes.start(QStringLiteral("setpriv"), asNobody, environment));
    ASSERT_TRUE(waitUntil([&]() {
        return neb::runShell(QStringLiteral("pgrep -u 65534 -f tedge-mapper | wc -l"))
                   .output.trimmed()
            == "2";
    }));

    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
    neb::runShell(CumulocityInternal::mapperKillCommand(kProfile).line);
    QThread::msleep(300);
    EXPECT_EQ(
        neb::runShell(QStringLiteral("pgrep -u 65534 -f tedge-mapper | wc -l")).output.trimmed(),
        "2");

    // The same programs as root count.
    ASSERT_TRUE(processes.start(program, {QStringLiteral("c8y")}, environment));
    EXPECT_TRUE(waitUntil([&]() { return plugin->isMapperProcessRunning(kProfile); }));
}

// thin-edge.io's own default profile: a mapper that names no profile at all.
TEST_F(MapperProcessTest, DefaultProfileIsTheMapperNamingNoProfile)
{
    const QString program = bin->addSleeper(QStringLiteral("tedge-mapper"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TEDGE_CLOUD_PROFILE"));
    ASSERT_TRUE(processes.start(
        program, {QStringLiteral("c8y"), QStringLiteral("--profile"), kProfile}, environment));
    QProcessEnvironment named = environment;
    named.insert(QStringLiteral("TEDGE_CLOUD_PROFILE"), QStringLiteral("other"));
    ASSERT_TRUE(processes.start(program, {QStringLiteral("c8y")}, named));
    ASSERT_TRUE(waitUntil([&]() { return plugin->isMapperProcessRunning(kProfile); }));
    EXPECT_FALSE(plugin->isMapperProcessRunning(QString()));

    ASSERT_TRUE(processes.start(program, {QStringLiteral("c8y")}, environment));
    EXPECT_TRUE(waitUntil([&]() { return plugin->isMapperProcessRunning(QString()); }));
}

TEST_F(MapperProcessTest, StartThroughTedgectlIsFoundAndNotAnnounced)
{
    bin->addSleeper(QStringLiteral("tedge-mapper"));
    // A service manager stand-in: starts the mapper of the named profile.
    bin->addScript(
        QStringLiteral("tedgectl"),
        "#!/bin/sh\n"
        "[ \"$1\" = start ] || exit 1\n"
        "nohup tedge-mapper c8y --profile \"${2#tedge-mapper-c8y@}\" >/dev/null 2>&1 &\n");
    host.onCommandMatching(QStringLiteral("command -v mosquitto_pub.*"),
                           QStringLiteral("/usr/bin/mosquitto_pub"));
    host.onCommandMatching(QStringLiteral("mosquitto_pub -h .*"), QString());

    DeviceInstancePlugin device = makeDevice(2);
    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, &device));
    EXPECT_TRUE(device.lastError.isEmpty());
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^setsid nohup")).isEmpty());
    // The mapper's bridge announces its own health; the plug-in publishes none.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("mosquitto_pub|/status/health")).isEmpty());
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Mapper process started after command: "
                                   "tedgectl start tedge-mapper-c8y@'vozarozavo_connector'")));
}

TEST_F(MapperProcessTest, NohupFallbackStartsTheDashedMapper)
{
    // No tedgectl and no tedge-mapper: the fourth command is the first to work.
    bin->addSleeper(QStringLiteral("tedge-mapper-c8y"));
    host.onCommandMatching(QStringLiteral("command -v mosquitto_pub.*"),
                           QStringLiteral("/usr/bin/mosquitto_pub"));
    host.onCommandMatching(QStringLiteral("mosquitto_pub -h .*"), QString());

    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, nullptr));
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("info"),
        QStringLiteral(
            "Mapper process started after command: setsid nohup tedge-mapper-c8y --profile "
            "'vozarozavo_connector' >> '/var/log/neb-cumulocity/tedge-mapper-c8y-vozarozavo_connector.log' "
            "2>&1 &")));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^sleep 1$")).size(), 4);
    EXPECT_TRUE(plugin->isMapperProcessRunning(kProfile));
}

} // namespace
