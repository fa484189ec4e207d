// Wiping a connector identity: what counts as "something there", the commands,
// the artifact list, the stop at a file that cannot be removed, the state that
// is cleared, and the mapper processes that end (with real processes).
#include "cumulocity_publish_testing.h"
#include "identity_helpers.h"
#include "plugin_fixture.h"

using testsupport::PluginFixture;
using namespace testsupport::identity;

namespace {

// Runs resetConnectorIdentity against a recording host and checks the commands, files, host
// records, settings, logs and per-device state it leaves behind. A test usually plants artifacts,
// fills the shared device state table with seedState, calls the reset and then compares. The
// expected order is disconnect, two service stops, mapper kill, file removal, export sync and,
// last, the state, so a failure part way leaves the state as seeded. The second fixture passes the
// process probes and kills to a real shell, to show which running mappers end.
const QString kReason = QStringLiteral("unit test");
// Commands are compared as whole lines, so the quoting and the redirection are part of the
// expectation. The trailing "|| true" gives the line a zero exit status even when the stop fails.
const QString kSystemctlStop =
    QStringLiteral("systemctl stop tedge-mapper-c8y@'vozarozavo_connector' 2>/dev/null || true");
const QString kTedgectlStop =
    QStringLiteral("tedgectl stop tedge-mapper-c8y@'vozarozavo_connector' 2>/dev/null || true");
// Ends every mapper of the profile: named in its --profile option, or, without
// that option, in its environment; only processes of root, thin-edge.io's user
// and the host's user.
const QString kMapperKill = QStringLiteral(
    "for pid in $(pgrep -u 0,$(id -u tedge 2>/dev/null),$(id -u) -f "
    "'^(([^ ]*/)?(python3(\\.[0-9]+)?|sh|bash) )?([^ ]*/)?tedge-mapper(-c8y|( -[^ ]+( [^- ][^ ]*)?)* c8y)"
    "( .*)? --profile[ =]vozarozavo_connector( |$)' 2>/dev/null; "
    "for pid in $(pgrep -u 0,$(id -u tedge 2>/dev/null),$(id -u) -f "
    "'^(([^ ]*/)?(python3(\\.[0-9]+)?|sh|bash) )?([^ ]*/)?tedge-mapper(-c8y|( -[^ ]+( [^- ][^ ]*)?)* c8y)( |$)' "
    "2>/dev/null); do if ! grep -qzE '^--profile(=|$)' /proc/$pid/cmdline 2>/dev/null && grep -qzxF "
    "'TEDGE_CLOUD_PROFILE=vozarozavo_connector' /proc/$pid/environ 2>/dev/null; then echo \"$pid\"; fi; done); "
    "do kill \"$pid\" 2>/dev/null; done; true");
// Serves as evidence that a reset really ran: it is the first info message once something was
// found, and the log stays empty when nothing was.
const QString kResetting = QStringLiteral(
    "Resetting connector identity for profile 'vozarozavo_connector'. Reason: unit test");

class IdentityReset : public PluginFixture {
protected:
    void SetUp() override
    {
        // Must come before the wipe, which clears real absolute paths such as those under
        // /etc/tedge. A failed ASSERT returns from here at once, so nothing is deleted outside the
        // isolated environment.
        ASSERT_TRUE(isolated()) << "run under edge/isolate";
        // A file left by an earlier test would count as something to reset and break the tests
        // that expect nothing there.
        wipePrivatePaths();
        PluginFixture::SetUp();
    }

    // Commands of the reset itself; the mapper probe belongs to the daemon
    // supervision and is left out.
    QStringList resetCommands() const
    {
        // Drops only lines that begin with the probe's "pgrep -u ". The kill line contains the
        // same text further in but begins with "for pid in", so it stays in the result.
        QStringList lines;
        for (const QString &line : host.commands()) {
            if (!line.startsWith(QLatin1String("pgrep -u ")))
                lines.append(line);
        }
        return lines;
    }

    // Gives each field that expectIdentityStartedOver checks a value that differs from the cleared
    // one, so a field the reset forgets shows up. Seed a new identity field here when adding it to
    // that check.
    static void seedState(int id)
    {
        Cumulocity::withDeviceState(id, [](Cumulocity::DeviceState &state) {
            state.thinEdgeChecked = true;
            state.profileReady = true;
            state.lastConnectionTestOk = true;
            state.lastConnectionTestAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
            state.lastConnectionTestError = QStringLiteral("old test error");
            state.certificateAttemptAt = QDateTime(QDate(2026, 1, 2), QTime(3, 0, 0), Qt::UTC);
            state.certificateAttemptError = QStringLiteral("old attempt");
            state.lastLocationPayload = QStringLiteral("{\"lat\":1}");
            state.writableItemsFingerprint = QStringLiteral("fingerprint");
            state.writableItemsSynced = true;
            // This child has no registration set, so a reset has nothing to withdraw for it. The
            // child registration test relies on that.
            state.childStates.insert(QStringLiteral("Boiler_1"), Cumulocity::ChildState{});
            state.pendingWriteCommands.append(Cumulocity::PendingWriteCommand{});
        });
    }

    // Samples six of the seeded fields rather than all of them, which is enough to notice that the
    // record was cleared or replaced.
    static void expectSeeded(const Cumulocity::DeviceState &state)
    {
        EXPECT_TRUE(state.profileReady);
        EXPECT_EQ(state.lastConnectionTestError, QStringLiteral("old test error"));
        EXPECT_EQ(state.certificateAttemptError, QStringLiteral("old attempt"));
        EXPECT_EQ(state.lastLocationPayload, QStringLiteral("{\"lat\":1}"));
        EXPECT_EQ(state.childStates.size(), 1);
        EXPECT_EQ(state.pendingWriteCommands.size(), 1);
    }

    // The fields every unit knows after an identity reset of the device: all
    // but thinEdgeChecked start over, the verdict negative.
    static void expectIdentityStartedOver(const Cumulocity::DeviceState &state)
    {
        // The one seeded field in this list that has to keep its value; the others must be back to
        // empty, false or invalid.
        EXPECT_TRUE(state.thinEdgeChecked);
        EXPECT_FALSE(state.profileReady);
        EXPECT_FALSE(state.lastConnectionTestOk);
        EXPECT_TRUE(state.lastConnectionTestError.isEmpty());
        EXPECT_FALSE(state.lastConnectionTestAt.isValid());
        EXPECT_FALSE(state.certificateAttemptAt.isValid());
        EXPECT_TRUE(state.certificateAttemptError.isEmpty());
        EXPECT_TRUE(state.childStates.isEmpty());
        EXPECT_TRUE(state.pendingWriteCommands.isEmpty());
        EXPECT_TRUE(state.writableItemsFingerprint.isEmpty());
        EXPECT_FALSE(state.writableItemsSynced);
        EXPECT_TRUE(state.lastLocationPayload.isEmpty());
    }

    // An ASSERT in this helper ends only the helper. The calling test carries on, with the failure
    // already recorded.
    static void writeAllArtifacts()
    {
        for (const QString &path : {kCertPath, kKeyPath, kModePath, kIdentityPath,
                                    kBridgeConfigPath, kWritableItemsPath, kExportPath})
            ASSERT_TRUE(writeFile(path, "content of " + path.toUtf8()));
    }
};

// Without a device the state table is emptied even when no artifact and no mapper is found, yet no
// command runs and nothing is logged. The null error pointer must be accepted too.
TEST_F(IdentityReset, NothingThereWithoutDeviceClearsTheTableOnly)
{
    // Two ids, so that clearing a single record would not be enough to pass.
    seedState(5);
    seedState(6);
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
    EXPECT_TRUE(resetCommands().isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
    EXPECT_TRUE(Cumulocity::deviceStatesSnapshot().isEmpty());
}

// Counterpart to the previous test: once a device is passed and nothing is found, the call
// succeeds early and leaves that device's record alone.
TEST_F(IdentityReset, NothingThereWithDeviceLeavesItsState)
{
    seedState(7);
    DeviceInstancePlugin device = makeDevice(7);
    // A marker text shows that the error string is not written on success, not even emptied.
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, &device, kReason, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_TRUE(resetCommands().isEmpty());
    EXPECT_TRUE(host.settingsWritten.isEmpty());
    expectSeeded(deviceState(7));
}

// Plants one artifact per pass and no mapper, so each path has to start the whole command sequence
// by itself.
TEST_F(IdentityReset, EachArtifactAloneTriggersTheReset)
{
    for (const QString &path : {kCertPath, kKeyPath, kModePath, kIdentityPath, kBridgeConfigPath,
                                kWritableItemsPath, kExportPath}) {
        // Both clean-ups are needed in each pass: a leftover file would trigger the reset in place
        // of the one under test, and old records would mix with the new commands.
        wipePrivatePaths();
        host.clearRecords();
        ASSERT_TRUE(writeFile(path, "x"));
        EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
        // Takes up to five commands but expects four, so an unexpected fifth one makes the
        // comparison fail instead of being cut off.
        EXPECT_EQ(resetCommands().mid(0, 5),
                  (QStringList{kDisconnectCommand, kSystemctlStop, kTedgectlStop, kMapperKill}))
            << path.toStdString();
        EXPECT_FALSE(exists(path)) << path.toStdString();
    }
}

TEST_F(IdentityReset, FullResetOfOneDevice)
{
    writeAllArtifacts();
    // Further files of this identity, found by UUID and profile.
    const QString hiddenExtra = QStringLiteral("/etc/tedge/device-certs/.old-") + kUuid
        + QStringLiteral("-vozarozavo_connector.pem.bak");
    // Shares neither directory nor name prefix with the hidden file above. What links the two is
    // the UUID followed by the profile, and the search has to cover both directories.
    const QString exportExtra = QStringLiteral("/opt/NEB/web/files/fleet_device_certs/csr-") + kUuid
        + QStringLiteral("-vozarozavo_connector-request.csr");
    // Not part of this identity.
    const QString otherUuid =
        QStringLiteral("/etc/tedge/device-certs/neb-connect-cumulocity-key-"
                       "99999999-2222-3333-4444-555555555555-vozarozavo_connector.pem");
    // Carries neither the UUID nor the profile in its name, so the search must pass it by although
    // it lies in the same directory.
    const QString foreign = QStringLiteral("/etc/tedge/device-certs/ca.pem");
    // The name matches the search, but it is a directory. It must survive without failing the
    // reset, unlike a directory in place of a listed artifact, which stops it.
    const QString matchingDirectory = QStringLiteral("/etc/tedge/device-certs/dir-") + kUuid
        + QStringLiteral("-vozarozavo_connector");
    for (const QString &path : {hiddenExtra, exportExtra, otherUuid, foreign})
        ASSERT_TRUE(writeFile(path, "x"));
    blockWithDirectory(matchingDirectory);

    // Two host records, of which only the one with the export's file name may be deleted: id 31
    // goes and id 32 stays.
    FileInstancePlugin record;
    record.id = 31;
    record.fileName = kExportName;
    host.files.append(record);
    FileInstancePlugin unrelated;
    unrelated.id = 32;
    unrelated.fileName = QStringLiteral("other.pem");
    host.files.append(unrelated);

    seedState(7);
    seedState(8);
    // The number at the end of the key is the device id, so this is the stored location payload of
    // device 7.
    host.settings.insert(QStringLiteral("cumulocity_location_sync_payload_7"),
                         QStringLiteral("{}"));
    // The line break at the end is there to be trimmed: the expected log message ends right after
    // "bridge."
    host.onCommand(kDisconnectCommand, QStringLiteral("Removing c8y bridge.\n"));
    DeviceInstancePlugin device = makeDevice(7);

    QString error;
    ASSERT_TRUE(plugin->resetConnectorIdentity(kProfile, &device, kReason, &error))
        << error.toStdString();

    EXPECT_EQ(resetCommands(),
              (QStringList{kDisconnectCommand, kSystemctlStop, kTedgectlStop, kMapperKill}));
    for (const testsupport::CommandCall &call : host.commandCalls())
        EXPECT_TRUE(call.flag) << call.command.toStdString();
    EXPECT_EQ(host.logMessages(QStringLiteral("info")),
              (QStringList{kResetting,
                           QStringLiteral("tedge disconnect output during identity "
                                          "reset: Removing c8y bridge.")}));

    for (const QString &path : {kCertPath, kKeyPath, kModePath, kIdentityPath, kBridgeConfigPath,
                                kWritableItemsPath, kExportPath, hiddenExtra, exportExtra})
        EXPECT_FALSE(exists(path)) << path.toStdString();
    for (const QString &path : {otherUuid, foreign, matchingDirectory})
        EXPECT_TRUE(exists(path)) << path.toStdString();

    // The exported copy's host record goes with it.
    ASSERT_EQ(host.deletedFiles.size(), 1);
    EXPECT_EQ(host.deletedFiles.first().id, 31);
    EXPECT_EQ(host.deletedFiles.first().fileName, kExportName);

    expectIdentityStartedOver(deviceState(7));
    expectSeeded(deviceState(8)); // other devices keep theirs
    // The default "unset" tells a setting that was never written from one written as empty; only
    // the second is correct here.
    EXPECT_EQ(host.settingsWritten.value(QStringLiteral("cumulocity_location_sync_payload_7"),
                                         QStringLiteral("unset")),
              QString());
    // With exactly one setting written, device 8's location payload and other settings are shown
    // to be untouched.
    EXPECT_EQ(host.settingsWritten.size(), 1);
}

// Calls clearIdentityState directly, without files or commands, to pin down field by field what
// belongs to the identity and what outlives it.
TEST_F(IdentityReset, IdentityStateStartsOverTheRecordsBoundToTheIdentityOnly)
{
    const QDateTime at(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    seedState(9);
    // Adds to the record that seedState just filled, so both the fields seeded there and the ones
    // below are non-empty before the clearing.
    Cumulocity::withDeviceState(9, [&at](Cumulocity::DeviceState &state) {
        state.health.profileFailedTest = true;
        state.health.inventoryReconnectAt = at;
        // All three renewal times get the same value, so their order in the braces does not
        // matter. The brace lists further down are positional and must follow the order of the
        // struct's fields.
        state.renewal = {at, at, at};
        state.writeOrder.newestDeliveredWrites.insert(
            11, Cumulocity::WriteOrder{at, QStringLiteral("5")});
        state.writeOrder.futureDatedItems.insert(11);
        state.installation = {QStringLiteral("install failed"), true};
        state.profileChoice = {QStringLiteral("change"), QStringLiteral("others"),
                               QStringLiteral("joined")};
        state.publish.nonNumericTelemetry.insert(QStringLiteral("te/device/main///m/"));
        state.connectorService = {QStringLiteral("registration"), QStringLiteral("health"),
                                  QStringLiteral("warning"), at, 3};
        state.location.resendPending = true;
    });

    Cumulocity::clearIdentityState(9);

    // Holds a copy taken after the clearing, so all checks below look at the same moment.
    const Cumulocity::DeviceState state = deviceState(9);
    expectIdentityStartedOver(state);
    // Bound to the identity: started over.
    EXPECT_FALSE(state.health.profileFailedTest);
    EXPECT_FALSE(state.health.inventoryReconnectAt.isValid());
    EXPECT_FALSE(state.renewal.checkedAt.isValid());
    EXPECT_FALSE(state.renewal.attemptAt.isValid());
    EXPECT_FALSE(state.renewal.noticeAt.isValid());
    EXPECT_TRUE(state.writeOrder.newestDeliveredWrites.isEmpty());
    EXPECT_TRUE(state.writeOrder.futureDatedItems.isEmpty());
    // Not bound to it: kept.
    EXPECT_EQ(state.installation.thinEdgeInstallError, QStringLiteral("install failed"));
    EXPECT_TRUE(state.installation.thinEdgeInstalling);
    EXPECT_EQ(state.profileChoice.handledIdentityChange, QStringLiteral("change"));
    EXPECT_EQ(state.profileChoice.otherConnectionsWarned, QStringLiteral("others"));
    EXPECT_EQ(state.profileChoice.joinedProfile, QStringLiteral("joined"));
    EXPECT_EQ(state.publish.nonNumericTelemetry,
              QSet<QString>{QStringLiteral("te/device/main///m/")});
    EXPECT_EQ(state.connectorService.registration, QStringLiteral("registration"));
    EXPECT_EQ(state.connectorService.health, QStringLiteral("health"));
    EXPECT_EQ(state.connectorService.warning, QStringLiteral("warning"));
    EXPECT_EQ(state.connectorService.announcedAt, at);
    EXPECT_EQ(state.connectorService.announcedRestarts, 3u);
    // The location data is split: the last payload sent is cleared with the identity, while the
    // pending resend flag is kept.
    EXPECT_TRUE(state.location.resendPending);
}

// Here an artifact exists, so the full reset runs and still empties the whole table. No location
// setting is written, since without a device there is no id to build its key from.
TEST_F(IdentityReset, WithoutDeviceEveryStateGoes)
{
    writeFile(kModePath, "otp");
    seedState(1);
    seedState(2);
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
    EXPECT_TRUE(Cumulocity::deviceStatesSnapshot().isEmpty());
    EXPECT_TRUE(host.settingsWritten.isEmpty());
}

// Children registered on the local broker must be withdrawn there as well as dropped from the
// state, and only for the device being reset.
TEST_F(IdentityReset, ClearsTheChildRegistrationsPublishedForTheDevice)
{
    // The publisher's state lives outside the fixture, so it is reset here and again at the end to
    // keep this test and its neighbours apart.
    CumulocityInternal::resetMqttPublisherForTesting();
    // Answers the lookup with a program path, so that the publishing goes through mosquitto_pub
    // and can be seen among the host's commands.
    host.onCommand(testsupport::kMosquittoPubProbe, QStringLiteral("/usr/bin/mosquitto_pub\n"));
    // No artifact is written in this test. The reported process id 42 makes a mapper appear to
    // run, and that alone starts the reset.
    host.onCommandMatching(QStringLiteral("pgrep -u .*"), QStringLiteral("42\n"));
    for (int id : {3, 4}) {
        seedState(id);
        // Each device now has two children, Boiler_1 without a registration and Pump_2 with one,
        // so exactly one publish is expected for device 3.
        Cumulocity::withChildState(id, QStringLiteral("Pump_2"), [](Cumulocity::ChildState &entry) {
            entry.localRegistration = QStringLiteral("{\"@type\":\"child-device\"}");
        });
    }
    DeviceInstancePlugin device = makeDevice(3);
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, &device, kReason, nullptr));
    // Only the child with a published registration, only of this device.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub ")),
              (QStringList{testsupport::mosquittoPubLine(QStringLiteral("te/device/Pump_2//"),
                                                         QString(), true)}));
    EXPECT_EQ(deviceState(4).childStates.value(QStringLiteral("Pump_2")).localRegistration,
              QStringLiteral("{\"@type\":\"child-device\"}"));
    CumulocityInternal::resetMqttPublisherForTesting();
}

// A running mapper counts as something there even when no file of the identity is left; the full
// command sequence and the state clearing follow.
TEST_F(IdentityReset, MapperAloneTriggersTheReset)
{
    host.onCommandMatching(QStringLiteral("pgrep -u .*"), QStringLiteral("42\n"));
    seedState(3);
    DeviceInstancePlugin device = makeDevice(3);
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, &device, kReason, nullptr));
    EXPECT_EQ(resetCommands(),
              (QStringList{kDisconnectCommand, kSystemctlStop, kTedgectlStop, kMapperKill}));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"), kResetting));
    EXPECT_FALSE(deviceState(3).profileReady);
}

TEST_F(IdentityReset, DisconnectOutputIsLoggedUnlessItSaysNotConnected)
{
    struct Case {
        QString output;
        bool logged;
    };
    // Blank output is not logged, nor is output that contains "not connected" or "already
    // disconnected" in upper or lower case. The word "Error" does not decide: one row with it is
    // silent and the last one is logged.
    const QList<Case> cases = {
        {QString(), false},
        {QStringLiteral("  \n"), false},
        {QStringLiteral("Error: NOT CONNECTED to c8y"), false},
        {QStringLiteral("The cloud is Not Connected"), false},
        {QStringLiteral("Bridge already disconnected"), false},
        {QStringLiteral("ALREADY DISCONNECTED"), false},
        {QStringLiteral("Error: failed to remove bridge\n"), true},
    };
    for (const Case &c : cases) {
        // The answer for the disconnect command changes with each case, so the previous rule has
        // to go first.
        host.clearCommandRules();
        host.clearRecords();
        // Written anew in each pass because the reset of the previous pass removed it. Without the
        // file nothing would be found, and even the first log message would be absent.
        writeFile(kModePath, "otp");
        host.onCommand(kDisconnectCommand, c.output);
        EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
        const QStringList info = host.logMessages(QStringLiteral("info"));
        if (c.logged) {
            EXPECT_EQ(info,
                      (QStringList{kResetting,
                                   QStringLiteral("tedge disconnect output during "
                                                  "identity reset: Error: failed to "
                                                  "remove bridge")}));
        } else {
            // Still expects the opening message, which proves that the reset ran and only the
            // disconnect output was left out.
            EXPECT_EQ(info, QStringList{kResetting}) << c.output.toStdString();
        }
    }
}

// Removal follows a fixed list and ends at the first failure. The files behind it, the host
// records, the state and the settings must all stay as they were.
TEST_F(IdentityReset, StopsAtTheFirstArtifactThatCannotBeRemoved)
{
    writeAllArtifacts();
    QDir().mkpath(QFileInfo(kBridgeConfigPath).absolutePath());
    // Replaces the bridge file with a directory of the same name. Removing that as a file fails
    // even for root, whom missing write permission would not stop.
    QFile::remove(kBridgeConfigPath);
    blockWithDirectory(kBridgeConfigPath);
    seedState(9);
    DeviceInstancePlugin device = makeDevice(9);

    QString error;
    EXPECT_FALSE(plugin->resetConnectorIdentity(kProfile, &device, kReason, &error));
    const QString message =
        QStringLiteral("Failed to remove connector identity artifact: ") + kBridgeConfigPath;
    EXPECT_EQ(error, message);
    // The text handed back through the error pointer is also logged as a warning, once and in the
    // same words.
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList{message});
    // Removed in list order up to the failure; the rest stays.
    for (const QString &path : {kCertPath, kKeyPath, kModePath, kIdentityPath})
        EXPECT_FALSE(exists(path)) << path.toStdString();
    EXPECT_TRUE(exists(kWritableItemsPath));
    EXPECT_TRUE(exists(kExportPath));
    EXPECT_TRUE(host.deletedFiles.isEmpty());
    // The state is cleared only after all files are gone, so a failed reset does not leave a
    // device that looks new beside artifacts that still exist.
    expectSeeded(deviceState(9));
    EXPECT_TRUE(host.settingsWritten.isEmpty());

    // Also without an error pointer.
    EXPECT_FALSE(plugin->resetConnectorIdentity(kProfile, &device, kReason, nullptr));
}

// Fails one step later than the previous test: the artifacts are already removed, but the sync of
// the exported files cannot finish.
TEST_F(IdentityReset, FailedExportSyncStopsBeforeTheState)
{
    writeAllArtifacts();
    writeFile(QStringLiteral("/opt/NEB/not-a-directory"), "x");
    // Points the plugin directory at a plain file, so no directory can be created beneath it and
    // the sync is bound to fail.
    host.settings.insert(QStringLiteral("plugin_directory"),
                         QStringLiteral("/opt/NEB/not-a-directory"));
    seedState(4);
    DeviceInstancePlugin device = makeDevice(4);
    QString error;
    EXPECT_FALSE(plugin->resetConnectorIdentity(kProfile, &device, kReason, &error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to create connector files directory: "
                             "/opt/NEB/not-a-directory/cumulocity/files"));
    // Shows how far the reset came: the certificate is already deleted, while the state and
    // settings checked next are still untouched.
    EXPECT_FALSE(exists(kCertPath));
    expectSeeded(deviceState(4));
    EXPECT_TRUE(host.settingsWritten.isEmpty());
}

TEST_F(IdentityReset, EmptyUuid)
{
    // Two blanks rather than an empty string, so the UUID has to be trimmed. The file names below
    // then have two dashes in a row where it would stand.
    host.uuid = QStringLiteral("  ");
    const QString cert = QStringLiteral(
        "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate--vozarozavo_connector.pem");
    const QString key = QStringLiteral(
        "/etc/tedge/device-certs/neb-connect-cumulocity-key--vozarozavo_connector.pem");
    // A search pattern built from the blank UUID and the profile would match this name. It must
    // survive, since without a UUID nothing ties the file to this identity.
    const QString wildcardOnly =
        QStringLiteral("/etc/tedge/device-certs/x--vozarozavo_connector.pem");
    writeFile(cert, "c");
    writeFile(key, "k");
    writeFile(wildcardOnly, "w");

    // Certificate and key alone do not count without a UUID.
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
    // The certificate and key exist at this point, yet no command runs: their names carry no UUID
    // and so do not count as something there.
    EXPECT_TRUE(resetCommands().isEmpty());
    EXPECT_TRUE(exists(cert));

    // With another artifact they are deleted; no wildcard search, no export.
    writeFile(kModePath, "manual");
    // The onboarding mode file is what starts the reset this time, and the certificate and key are
    // then removed along with it.
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, nullptr));
    EXPECT_FALSE(exists(cert));
    EXPECT_FALSE(exists(key));
    EXPECT_FALSE(exists(kModePath));
    EXPECT_TRUE(exists(wildcardOnly));
    // The file list request belongs to the export sync, so its absence shows that the step was
    // skipped.
    EXPECT_FALSE(host.calls().contains(QStringLiteral("getPluginFiles cumulocity false false")));
}

// One profile name appears in three spellings: cleaned for most file names, quoted for the shell,
// and escaped for the process pattern. Mixing them up would miss files or end the wrong mapper.
TEST_F(IdentityReset, OddProfileNames)
{
    struct Case {
        QString profile;
        QString suffix;
        QString quoted;
        QString literal;
    };
    // In the first name the space and the slash become underscores, giving my_profile_x. In the
    // second the apostrophe and the dot do, giving it_s_p, and for the shell the single quotes are
    // closed, an apostrophe in double quotes is added, and they are opened again.
    const QList<Case> cases = {
        {QStringLiteral("my profile/x"), QStringLiteral("my_profile_x"),
         QStringLiteral("'my profile/x'"), QStringLiteral("my\\ profile\\/x")},
        {QStringLiteral("it's.p"), QStringLiteral("it_s_p"), QStringLiteral("'it'\"'\"'s.p'"),
         QStringLiteral("it\\'s\\.p")},
    };
    for (const Case &c : cases) {
        wipePrivatePaths();
        host.clearRecords();
        const QString key = QStringLiteral("/etc/tedge/device-certs/neb-connect-cumulocity-key-")
            + kUuid + QLatin1Char('-') + c.suffix + QStringLiteral(".pem");
        const QString mode = QStringLiteral("/etc/tedge/device-certs/.cumulocity-") + c.suffix
            + QStringLiteral("-onboarding-mode");
        // The bridge file uses the raw profile name, unlike the key and the mode file. With "my
        // profile/x" the slash therefore makes a subdirectory "c8y@my profile" that holds
        // "x-bridge.conf".
        const QString bridge = QStringLiteral("/etc/tedge/mosquitto-conf/c8y@") + c.profile
            + QStringLiteral("-bridge.conf");
        // Same UUID but the usual profile, so a search that looked at the UUID alone would wrongly
        // delete it.
        const QString defaultKey = kKeyPath;
        for (const QString &path : {key, mode, bridge, defaultKey})
            ASSERT_TRUE(writeFile(path, "x")) << path.toStdString();

        EXPECT_TRUE(plugin->resetConnectorIdentity(c.profile, nullptr, kReason, nullptr));
        EXPECT_FALSE(exists(key));
        EXPECT_FALSE(exists(mode));
        EXPECT_FALSE(exists(bridge)) << bridge.toStdString();
        EXPECT_TRUE(exists(defaultKey)); // another profile's identity stays
        const QStringList commands = resetCommands();
        // Guards the access by index below: at(3) needs at least four entries.
        ASSERT_GE(commands.size(), 4);
        EXPECT_EQ(commands.at(0),
                  QStringLiteral("tedge disconnect c8y --profile ") + c.quoted
                      + QStringLiteral(" 2>&1"));
        EXPECT_EQ(commands.at(1),
                  QStringLiteral("systemctl stop tedge-mapper-c8y@") + c.quoted
                      + QStringLiteral(" 2>/dev/null || true"));
        EXPECT_EQ(commands.at(2),
                  QStringLiteral("tedgectl stop tedge-mapper-c8y@") + c.quoted
                      + QStringLiteral(" 2>/dev/null || true"));
        // The profile is a literal inside the quoted pattern, and whole in the environment test.
        EXPECT_TRUE(commands.at(3).startsWith(QStringLiteral("for pid in $(pgrep -u ")))
            << commands.at(3).toStdString();
        // The fragment is the end of a longer quoted pattern. Quoting it alone adds an opening
        // quote that the full line does not have at that place, so mid(1) drops it; the closing
        // quote stays and shows that nothing follows.
        EXPECT_TRUE(commands.at(3).contains(plugin
                                                ->shellQuote(QStringLiteral("( .*)? --profile[ =]")
                                                             + c.literal + QStringLiteral("( |$)"))
                                                .mid(1)))
            << commands.at(3).toStdString();
        // No regular expression escaping here: grep -F takes the text literally and -x compares
        // the whole entry, so quoting for the shell is enough.
        EXPECT_TRUE(commands.at(3).contains(
            QStringLiteral("grep -qzxF ")
            + plugin->shellQuote(QStringLiteral("TEDGE_CLOUD_PROFILE=") + c.profile)));
    }
}

// ---------------------------------------------------------------------------
// Real processes: which mappers the reset ends
// ---------------------------------------------------------------------------

class IdentityResetProcesses : public IdentityReset {
protected:
    void SetUp() override
    {
        IdentityReset::SetUp();
        QDir(QStringLiteral("/tmp/standin")).removeRecursively();
        installStandIn(QStringLiteral("tedge-mapper"));
        installStandIn(QStringLiteral("tedge-mapper-c8y"));
        installStandIn(QStringLiteral("journalctl"));
        // Process probes and kills run for real; exit codes are kept.
        host.onCommandCall(QStringLiteral("(pgrep|pkill|for pid) .*"),
                           [this](const QString &command) {
                               // The command runs before the lock is taken, so a slow one does not
                               // hold the mutex. The test body reads exitCodes under the same
                               // lock.
                               const neb::ShellResult result = shell(command);
                               QMutexLocker lock(&exitMutex);
                               exitCodes.append(qMakePair(command, result.exitCode));
                               return QString::fromLocal8Bit(result.output);
                           });
    }

    void TearDown() override
    {
        stopStandIns();
        for (const qint64 pid : extra)
            kill(static_cast<pid_t>(pid), SIGKILL);
        IdentityReset::TearDown();
    }

    qint64 start(const QString &commandLine, const QString &standIn)
    {
        const qint64 pid = startBackground(QStringLiteral("nohup ") + commandLine);
        EXPECT_TRUE(waitForStandIn(pid, standIn)) << commandLine.toStdString();
        return pid;
    }

    QMutex exitMutex;
    QList<QPair<QString, int>> exitCodes;
    // Process ids that TearDown ends with SIGKILL, even when the test stopped early.
    QList<qint64> extra;
};

// Starts mappers that must end next to similar processes that must live, then runs one reset with
// the real pgrep and kill.
TEST_F(IdentityResetProcesses, EndsExactlyTheMappersOfTheProfile)
{
    const QString mapper = QStringLiteral("tedge-mapper");
    const QString mapperC8y = QStringLiteral("tedge-mapper-c8y");
    // Covers the ways a mapper can name its profile: the option with a space or an equals sign,
    // other options before or after c8y, the environment alone, and both program names. Building
    // the list starts the processes, so all of them run before the reset.
    const QList<QPair<QString, qint64>> ending = {
        {QStringLiteral("plain"),
         start(QStringLiteral("tedge-mapper c8y --profile vozarozavo_connector"), mapper)},
        {QStringLiteral("config dir"),
         start(QStringLiteral(
                   "tedge-mapper --config-dir /etc/tedge c8y --profile vozarozavo_connector"),
               mapper)},
        {QStringLiteral("option between"),
         start(QStringLiteral("tedge-mapper c8y --log-level info --profile=vozarozavo_connector"),
               mapper)},
        {QStringLiteral("environment"),
         start(QStringLiteral("env TEDGE_CLOUD_PROFILE=vozarozavo_connector tedge-mapper c8y"),
               mapper)},
        {QStringLiteral("c8y program"),
         start(QStringLiteral("tedge-mapper-c8y --profile vozarozavo_connector"), mapperC8y)},
        {QStringLiteral("c8y program environment"),
         start(QStringLiteral("env TEDGE_CLOUD_PROFILE=vozarozavo_connector tedge-mapper-c8y"),
               mapperC8y)},
    };
    // Near misses. In "vozarozavo_connector2" the pattern wants a space or the end where the 2
    // stands, and in "x_vozarozavo_connector" a space or equals sign directly before the name. A
    // --profile option outranks the environment, and the journalctl rows fail because the pattern
    // is anchored to the program at the start.
    const QList<QPair<QString, qint64>> staying = {
        {QStringLiteral("longer profile"),
         start(QStringLiteral("tedge-mapper c8y --profile vozarozavo_connector2"), mapper)},
        {QStringLiteral("longer profile environment"),
         start(QStringLiteral("env TEDGE_CLOUD_PROFILE=vozarozavo_connector2 tedge-mapper c8y"),
               mapper)},
        {QStringLiteral("shorter profile"),
         start(QStringLiteral("tedge-mapper c8y --profile vozarozavo"), mapper)},
        {QStringLiteral("no profile"), start(QStringLiteral("tedge-mapper c8y"), mapper)},
        {QStringLiteral("profile ending in the name"),
         start(QStringLiteral("tedge-mapper c8y --profile x_vozarozavo_connector"), mapper)},
        {QStringLiteral("option names another profile, environment this one"),
         start(QStringLiteral(
                   "env TEDGE_CLOUD_PROFILE=vozarozavo_connector tedge-mapper c8y --profile other"),
               mapper)},
        {QStringLiteral("journal of the profile's unit"),
         start(QStringLiteral("journalctl -f -u tedge-mapper-c8y@vozarozavo_connector"),
               QStringLiteral("journalctl"))},
        {QStringLiteral("journal in the profile's environment"),
         start(QStringLiteral(
                   "env TEDGE_CLOUD_PROFILE=vozarozavo_connector journalctl -u tedge-mapper-c8y"),
               QStringLiteral("journalctl"))},
    };
    // A process that only names the profile's mapper log.
    writeFile(QStringLiteral("/tmp/tedge-mapper-c8y-vozarozavo_connector.log"), "log\n");
    // With exec the shell is replaced by tail, so the returned id is that of tail itself.
    const qint64 tail = startBackground(
        QStringLiteral("exec tail -f /tmp/tedge-mapper-c8y-vozarozavo_connector.log"));
    // Recorded before the ASSERT below, so that TearDown still ends the process if the wait fails.
    extra.append(tail);
    ASSERT_TRUE(waitUntil([&]() { return commandLine(tail).startsWith(QLatin1String("tail")); }));

    QString error;
    ASSERT_TRUE(plugin->resetConnectorIdentity(kProfile, nullptr, kReason, &error))
        << error.toStdString();

    // A signal takes effect some time after kill returns, so the end of each process is polled
    // instead of checked once.
    for (const auto &process : ending)
        EXPECT_TRUE(waitUntil([&]() { return !alive(process.second); }))
            << process.first.toStdString();
    // Gives a wrongly signalled process time to die; checked at once, it could still look alive
    // and the test would pass by mistake.
    QThread::msleep(300);
    for (const auto &process : staying)
        EXPECT_TRUE(alive(process.second)) << process.first.toStdString();
    EXPECT_TRUE(alive(tail));

    // The shell that ran each kill was not ended by it.
    QMutexLocker lock(&exitMutex);
    // The loop below checks nothing when the kill command is not among the recorded ones. This
    // flag turns that case into a failure.
    bool sawKill = false;
    for (const auto &run : exitCodes) {
        if (run.first == kMapperKill) {
            sawKill = true;
            // The command line ends in "true", so a shell that reached its end reports 0, while
            // one ended by its own kill would not.
            EXPECT_EQ(run.second, 0);
        }
    }
    EXPECT_TRUE(sawKill);
}

// Uses the real probe with no artifact present. The longer profile name must not match, so the
// other mapper lives on and the seeded state shows that no reset took place.
TEST_F(IdentityResetProcesses, RunningMapperOfAnotherProfileDoesNotTriggerAReset)
{
    const qint64 other = start(QStringLiteral("tedge-mapper c8y --profile vozarozavo_connector2"),
                               QStringLiteral("tedge-mapper"));
    seedState(2);
    DeviceInstancePlugin device = makeDevice(2);
    EXPECT_TRUE(plugin->resetConnectorIdentity(kProfile, &device, kReason, nullptr));
    EXPECT_TRUE(alive(other));
    expectSeeded(deviceState(2));
}

} // namespace
