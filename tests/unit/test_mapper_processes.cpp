// The mapper probes against real processes: stand-in programs named like the
// mapper sleep with a chosen command line, and the probes run through the
// host's real shell, so the shell running pgrep is there to be seen too.
#include "identity_helpers.h"
#include "publish_helpers.h"
#include "real_commands.h"

#include <QProcessEnvironment>

#include <QFileInfo>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace testsupport;
using testsupport::identity::waitUntil;

namespace {

const QString kProfile = QStringLiteral("vozarozavo_connector");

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
        const QString list = QString::fromLocal8Bit(
            neb::runShell(QStringLiteral("pgrep -f '^/usr/bin/python3 ") + bin->path() + QStringLiteral("/'")).output);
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

struct ProbeCase {
    const char *label;
    const char *program;
    QStringList arguments;
    bool found; // isMapperProcessRunning(profile)
    // TEDGE_CLOUD_PROFILE in the process's environment (unset when null), the
    // way start commands 3 and 5 name the profile.
    const char *environmentProfile = nullptr;
};

void PrintTo(const ProbeCase &row, std::ostream *os) { *os << row.label; }

class MapperProbeTest : public MapperProcessTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MapperProbeTest, FindsTheDaemonOnlyWhenItRuns)
{
    const ProbeCase &row = GetParam();
    // Nothing runs yet: the probes must not find the shell that runs them.
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));

    if (row.program) {
        const QString program = bin->addSleeper(QString::fromUtf8(row.program));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (row.environmentProfile)
            environment.insert(QStringLiteral("TEDGE_CLOUD_PROFILE"), QString::fromUtf8(row.environmentProfile));
        ASSERT_TRUE(processes.start(program, row.arguments, environment));
    }
    EXPECT_EQ(plugin->isMapperProcessRunning(kProfile), row.found);

    processes.stopAll();
    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, MapperProbeTest,
    ::testing::Values(
        ProbeCase{"NoProcess", nullptr, {}, false},
        ProbeCase{"ProfileOption", "tedge-mapper", {"c8y", "--profile", "vozarozavo_connector"}, true},
        ProbeCase{"ProfileOptionWithEquals", "tedge-mapper", {"c8y", "--profile=vozarozavo_connector"}, true},
        ProbeCase{"ConfigDirBeforeCloud", "tedge-mapper",
                  {"--config-dir", "/etc/tedge", "c8y", "--profile", "vozarozavo_connector"}, true},
        ProbeCase{"ConfigDirAfterCloud", "tedge-mapper",
                  {"c8y", "--config-dir", "/etc/tedge", "--profile", "vozarozavo_connector"}, true},
        ProbeCase{"DashedProgram", "tedge-mapper-c8y", {"--profile", "vozarozavo_connector"}, true},
        ProbeCase{"OtherProfile", "tedge-mapper", {"c8y", "--profile", "factory"}, false},
        ProbeCase{"OtherCloud", "tedge-mapper", {"az", "--profile", "vozarozavo_connector"}, false},
        ProbeCase{"OtherProgram", "tedge-agent", {"c8y", "--profile", "vozarozavo_connector"}, false},
        // The profile only in the environment, as start commands 3 and 5 give it.
        ProbeCase{"EnvironmentProfile", "tedge-mapper", {"c8y"}, true, "vozarozavo_connector"},
        ProbeCase{"EnvironmentProfileDashedProgram", "tedge-mapper-c8y", {}, true, "vozarozavo_connector"},
        ProbeCase{"EnvironmentOtherProfile", "tedge-mapper", {"c8y"}, false, "factory"},
        ProbeCase{"EnvironmentLongerProfile", "tedge-mapper", {"c8y"}, false, "vozarozavo_connector2"},
        ProbeCase{"EnvironmentOtherCloud", "tedge-mapper", {"az"}, false, "vozarozavo_connector"},
        ProbeCase{"EnvironmentOtherProgram", "tedge-agent", {"c8y"}, false, "vozarozavo_connector"},
        // Processes that only mention the profile's mapper.
        ProbeCase{"JournalOfTheUnit", "journalctl", {"-f", "-u", "tedge-mapper-c8y@vozarozavo_connector"}, false},
        ProbeCase{"JournalInTheProfilesEnvironment", "journalctl", {"-u", "tedge-mapper-c8y"}, false,
                  "vozarozavo_connector"},
        ProbeCase{"ProfileEndingInTheName", "tedge-mapper", {"c8y", "--profile", "x_vozarozavo_connector"}, false},
        ProbeCase{"ProfileAsLaterArgument", "tedge-mapper", {"c8y", "--profile", "other", "vozarozavo_connector"},
                  false},
        // The option decides; the environment only counts without it.
        ProbeCase{"OptionNamesAnotherProfile", "tedge-mapper", {"c8y", "--profile", "other"}, false,
                  "vozarozavo_connector"},
        ProbeCase{"OptionWithEqualsNamesAnotherProfile", "tedge-mapper", {"c8y", "--profile=other"}, false,
                  "vozarozavo_connector"},
        ProbeCase{"CloudNotFirstArgument", "tedge-mapper", {"az", "c8y", "--profile", "vozarozavo_connector"}, false}),
    [](const ::testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.label); });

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
    ASSERT_TRUE(processes.start(QStringLiteral("setpriv"), asNobody + QStringList{QStringLiteral("--profile"), kProfile}));
    ASSERT_TRUE(processes.start(QStringLiteral("setpriv"), asNobody, environment));
    ASSERT_TRUE(waitUntil([&]() {
        return neb::runShell(QStringLiteral("pgrep -u 65534 -f tedge-mapper | wc -l")).output.trimmed() == "2";
    }));

    EXPECT_FALSE(plugin->isMapperProcessRunning(kProfile));
    neb::runShell(CumulocityInternal::mapperKillCommand(kProfile));
    QThread::msleep(300);
    EXPECT_EQ(neb::runShell(QStringLiteral("pgrep -u 65534 -f tedge-mapper | wc -l")).output.trimmed(), "2");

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
    ASSERT_TRUE(processes.start(program, {QStringLiteral("c8y"), QStringLiteral("--profile"), kProfile}, environment));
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
    bin->addScript(QStringLiteral("tedgectl"),
                   "#!/bin/sh\n"
                   "[ \"$1\" = start ] || exit 1\n"
                   "nohup tedge-mapper c8y --profile \"${2#tedge-mapper-c8y@}\" >/dev/null 2>&1 &\n");
    host.onCommandMatching(QStringLiteral("command -v mosquitto_pub.*"), QStringLiteral("/usr/bin/mosquitto_pub"));
    host.onCommandMatching(QStringLiteral("mosquitto_pub -h .*"), QString());

    DeviceInstancePlugin device = makeDevice(2);
    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, &device));
    EXPECT_TRUE(device.lastError.isEmpty());
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^nohup")).isEmpty());
    // The mapper's bridge announces its own health; the plug-in publishes none.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("mosquitto_pub|/status/health")).isEmpty());
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"), QStringLiteral("Mapper process started after command: "
                                                                    "tedgectl start tedge-mapper-c8y@'vozarozavo_connector'")));
}

TEST_F(MapperProcessTest, NohupFallbackStartsTheDashedMapper)
{
    // No tedgectl and no tedge-mapper: the fourth command is the first to work.
    bin->addSleeper(QStringLiteral("tedge-mapper-c8y"));
    host.onCommandMatching(QStringLiteral("command -v mosquitto_pub.*"), QStringLiteral("/usr/bin/mosquitto_pub"));
    host.onCommandMatching(QStringLiteral("mosquitto_pub -h .*"), QString());

    EXPECT_TRUE(plugin->ensureMapperRunning(kProfile, nullptr));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Mapper process started after command: nohup tedge-mapper-c8y --profile "
                                           "'vozarozavo_connector' >> '/tmp/tedge-mapper-c8y-vozarozavo_connector.log' "
                                           "2>&1 &")));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^sleep 1$")).size(), 4);
    EXPECT_TRUE(plugin->isMapperProcessRunning(kProfile));
}

} // namespace
