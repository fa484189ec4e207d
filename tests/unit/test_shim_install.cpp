// Installing the container service-manager shim and thin-edge.io's system
// configuration that points at it.
#include "identity_helpers.h"
#include "plugin_fixture.h"

using testsupport::PluginFixture;
using namespace testsupport::identity;

namespace {

const QString kShim = QStringLiteral("/usr/local/bin/tedge-service-manager");
const QString kSystemToml = QStringLiteral("/etc/tedge/system.toml");
// The tests compare recorded command lines as whole strings, so the redirection here and the
// single quotes in kChmod have to match the plug-in's text character for character.
const QString kPid1 = QStringLiteral("cat /proc/1/comm 2>/dev/null");
const QString kChmod = QStringLiteral("chmod +x '/usr/local/bin/tedge-service-manager'");
const QString kInstalled = QStringLiteral(
    "Configured thin-edge Docker service manager shim for profile-aware service startup.");

// Compared byte for byte, so key order, spacing and the final newline all count. The "{}" stays
// literal in the file, as thin-edge.io puts the service name there when it runs a command;
// is_available asks about the manager itself and therefore has no such argument.
const QByteArray kExpectedSystemToml =
    "[init]\n"
    "name = \"vozarozavo-docker\"\n"
    "is_available = [\"/usr/local/bin/tedge-service-manager\", \"is_available\"]\n"
    "restart = [\"/usr/local/bin/tedge-service-manager\", \"restart\", \"{}\"]\n"
    "stop = [\"/usr/local/bin/tedge-service-manager\", \"stop\", \"{}\"]\n"
    "start = [\"/usr/local/bin/tedge-service-manager\", \"start\", \"{}\"]\n"
    "enable = [\"/usr/local/bin/tedge-service-manager\", \"enable\", \"{}\"]\n"
    "disable = [\"/usr/local/bin/tedge-service-manager\", \"disable\", \"{}\"]\n"
    "is_active = [\"/usr/local/bin/tedge-service-manager\", \"is_active\", \"{}\"]\n";

// The plug-in writes to the real absolute paths under /usr/local/bin and /etc/tedge, so these
// tests need a private file system as well as the scripted host.
class ShimInstall : public PluginFixture {
protected:
    void SetUp() override
    {
        // This has to come before the wipe: a fatal failure leaves SetUp at once and GoogleTest
        // then skips the test body, so no file outside an isolated run is touched.
        ASSERT_TRUE(isolated()) << "run under edge/isolate";
        wipePrivatePaths();
        PluginFixture::SetUp();
        // chmod runs for real, so the executable bit can be checked.
        host.onCommandCall(QStringLiteral("chmod .*"),
                           [](const QString &command) { return shellOutput(command); });
    }

    QByteArray shimResource()
    {
        // The expected bytes come from the resource built into the test binary, so comparing them
        // with the installed file shows that the copy is unaltered. A failed open yields an empty
        // array, which ShimTextHasItsFixedShape rejects. EXPECT is used because ASSERT cannot
        // return from a function with a result.
        QFile file(QStringLiteral(":/cumulocity/tedge-service-manager"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
};

TEST_F(ShimInstall, SystemdMachineWritesNothing)
{
    // The name has to be recognised with and without the newline that /proc/1/comm ends with.
    for (const QString &comm : {QStringLiteral("systemd\n"), QStringLiteral("systemd")}) {
        host.clearRecords();
        host.onCommand(kPid1, comm);
        DeviceInstancePlugin device = makeDevice(2);
        // Having nothing to install counts as success, yet the configured flag checked below stays
        // false.
        EXPECT_TRUE(plugin->ensureServiceManagerShim(&device));
        EXPECT_EQ(host.commands(), QStringList{kPid1});
        EXPECT_FALSE(exists(kShim));
        EXPECT_FALSE(exists(kSystemToml));
        EXPECT_TRUE(host.logs().isEmpty());
        EXPECT_FALSE(Cumulocity::isServiceManagerShimConfigured());
    }
}

TEST_F(ShimInstall, ContainerGetsShimAndConfiguration)
{
    // No output, another process name and a name that merely begins with "systemd" all count as a
    // container, so the match is on the whole name and not on a prefix.
    for (const QString &comm : {QString(), QStringLiteral("bash\n"), QStringLiteral("systemd-x")}) {
        wipePrivatePaths();
        // The configured flag outlives a single call. Without this reset the second pass would
        // stop after the probe and never write the files that were just wiped.
        resetClassState();
        host.clearRecords();
        host.onCommand(kPid1, comm);
        writeFile(kSystemToml, "[mqtt]\nbind.port = 1883\n"); // replaced whole
        ASSERT_TRUE(plugin->ensureServiceManagerShim(nullptr)) << comm.toStdString();

        EXPECT_EQ(host.commands(), (QStringList{kPid1, kChmod}));
        for (const testsupport::CommandCall &call : host.commandCalls())
            EXPECT_TRUE(call.flag);
        EXPECT_EQ(readFile(kSystemToml), kExpectedSystemToml);
        EXPECT_EQ(readFile(kShim), shimResource());
        EXPECT_TRUE(QFileInfo(kShim).isExecutable());
        EXPECT_EQ(host.logMessages(QStringLiteral("info")), QStringList{kInstalled});
        EXPECT_TRUE(Cumulocity::isServiceManagerShimConfigured());
    }
}

TEST_F(ShimInstall, ShimTextHasItsFixedShape)
{
    const QByteArray shim = shimResource();
    ASSERT_FALSE(shim.isEmpty());
    // The text ends with a newline, so 145 newlines mean 145 lines, and the split below yields 146
    // pieces with an empty last one. Adding or removing a line in the shim means changing this
    // number.
    EXPECT_EQ(shim.count('\n'), 145);
    EXPECT_TRUE(shim.endsWith('\n'));
    const QList<QByteArray> lines = shim.split('\n');
    EXPECT_EQ(lines.at(0), QByteArray("#!/bin/bash"));
    EXPECT_TRUE(lines.contains(QByteArray("set -euo pipefail")));
    // With -n bash parses the text without running it. The quoted 'EOF' keeps the outer shell from
    // expanding the shim's variables, and the shim's own final newline puts the closing EOF on a
    // line of its own. A syntax error would print a status other than 0.
    EXPECT_EQ(shellOutput(QStringLiteral("bash -n /dev/stdin <<'EOF'\n") + QString::fromUtf8(shim)
                          + QStringLiteral("EOF\necho parsed=$?")),
              QStringLiteral("parsed=0\n"));
}

TEST_F(ShimInstall, LaterCallsOnlyProbe)
{
    host.onCommand(kPid1, QStringLiteral("sh"));
    ASSERT_TRUE(plugin->ensureServiceManagerShim(nullptr));
    // Marker contents make any rewrite by the second call visible, since a fresh copy would
    // replace them.
    writeFile(kShim, "changed");
    writeFile(kSystemToml, "changed");
    host.clearRecords();

    EXPECT_TRUE(plugin->ensureServiceManagerShim(nullptr));
    EXPECT_EQ(host.commands(), QStringList{kPid1});
    EXPECT_EQ(readFile(kShim), QByteArray("changed"));
    EXPECT_EQ(readFile(kSystemToml), QByteArray("changed"));

    // A stopped plug-in forgets the flag and writes both files again.
    plugin->stopPlugin();
    // The markers from above are still on disk, so finding the full contents again proves that
    // both files were rewritten.
    EXPECT_TRUE(plugin->ensureServiceManagerShim(nullptr));
    EXPECT_EQ(readFile(kShim), shimResource());
    EXPECT_EQ(readFile(kSystemToml), kExpectedSystemToml);
}

TEST_F(ShimInstall, UnwritableShimStopsBeforeTheConfiguration)
{
    host.onCommand(kPid1, QStringLiteral("sh"));
    // A directory at the target path makes opening it as a file fail even for root, whom
    // permission bits would not stop.
    blockWithDirectory(kShim);
    DeviceInstancePlugin device = makeDevice(6);
    EXPECT_FALSE(plugin->ensureServiceManagerShim(&device));
    const QString message = QStringLiteral(
        "Failed to write thin-edge Docker service manager shim to /usr/local/bin/tedge-service-manager");
    EXPECT_EQ(device.lastError, message);
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{message});
    EXPECT_FALSE(exists(kSystemToml));
    // With the write failed there is nothing to make executable, so the probe stays the sole
    // command.
    EXPECT_EQ(host.commands(), QStringList{kPid1});
    EXPECT_FALSE(Cumulocity::isServiceManagerShimConfigured());
}

TEST_F(ShimInstall, UnwritableConfigurationKeepsTheShimAndRetries)
{
    host.onCommand(kPid1, QStringLiteral("sh"));
    blockWithDirectory(kSystemToml);
    DeviceInstancePlugin device = makeDevice(6);
    EXPECT_FALSE(plugin->ensureServiceManagerShim(&device));
    const QString message =
        QStringLiteral("Failed to write thin-edge system configuration to /etc/tedge/system.toml");
    EXPECT_EQ(device.lastError, message);
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{message});
    // The shim is written first and is not rolled back when the second file fails. The flag stays
    // false because it stands for both files, and that is what lets the next call try again.
    EXPECT_EQ(readFile(kShim), shimResource());
    EXPECT_FALSE(Cumulocity::isServiceManagerShimConfigured());

    // Once the path is free, the next call writes both files.
    QDir(kSystemToml).removeRecursively();
    // Stale contents show that the retry starts from the beginning and does not just add the
    // missing configuration.
    writeFile(kShim, "stale");
    EXPECT_TRUE(plugin->ensureServiceManagerShim(nullptr));
    EXPECT_EQ(readFile(kShim), shimResource());
    EXPECT_EQ(readFile(kSystemToml), kExpectedSystemToml);
}

} // namespace
