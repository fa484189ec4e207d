// The record of the plug-in's passes over the spool directory, which the
// handler program reads before it spools, and the device status file.
#include "operations_helpers.h"
#include "cumulocity_operations.h"

#include <QJsonArray>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Runs the plug-in against a clock the tests set and checks the two JSON files it leaves on disk:
// content, times, owner, mode and inode. The first fixture makes passes over the spool directory
// at chosen offsets from a common start; the second starts the status file with resetDeviceStatus
// or init and then reports single devices. The clock has to be set before the call under test,
// because the times written are taken from it. Inode numbers tell a replaced file from one left
// alone, even where the content would be the same. Several tests change file owners and so need
// the rights to do that.
const QString kRecordPath = kSpoolDir + QStringLiteral("/intake.json");
const QString kStatusPath =
    QStringLiteral("/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-status.json");
// Offsets in the tests count from here. It is in UTC, so the expected texts ending in Z hold in
// whatever time zone the tests run.
const QDateTime kStart = QDateTime(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC);

// Text that does not parse to a JSON object gives an empty object. Comparisons with an expected
// value then fail, but a check that a key is absent would pass.
QJsonObject jsonFile(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

class IntakeRecord : public EdgeFixture {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        setNow(kStart);
    }

    // One pass over the spool directory, as every init, write and read makes.
    void pass(int secondsLater)
    {
        // The offset counts from kStart, not from the pass before: pass(59) followed by pass(60)
        // is one second apart, and a negative value sets the clock back.
        setNow(kStart.addSecs(secondsLater));
        QString error;
        // A failed assertion here leaves only this helper; the calling test goes on with its next
        // line.
        ASSERT_TRUE(plugin->ensureCustomOperationFiles(&error)) << error.toStdString();
    }
};

TEST_F(IntakeRecord, FirstPassRecordsTheTimeTheBoundAndTheProcess)
{
    pass(0);
    const QJsonObject record = jsonFile(kRecordPath);
    // The whole object is compared, so an additional member fails too: before a value was
    // published there must be no published_at.
    EXPECT_EQ(record,
              QJsonObject({{QStringLiteral("read_at"), QStringLiteral("2026-03-01T09:00:00.000Z")},
                           {QStringLiteral("stale_after_seconds"), 300},
                           {QStringLiteral("pid"), qint64(::getpid())}}));
    EXPECT_EQ(fileMode(kRecordPath), mode_t(0644)) << "the handler runs as thin-edge.io's user";
    EXPECT_EQ(statOf(kRecordPath).st_uid, ::getuid());
    // Not a command: the intake takes nothing and says nothing.
    LogList list;
    list.device = device;
    // The record lies in the directory the intake reads, so its name must not be taken for a
    // queued command. The call succeeds with an empty list and leaves the file there.
    EXPECT_TRUE(plugin->dequeuePendingWriteCommands(&list));
    EXPECT_TRUE(list.dataItems.isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(kRecordPath));
}

// The limit is exact: with a record of 09:00:00, the pass at 59 seconds leaves it and the pass at
// 60 seconds replaces it.
TEST_F(IntakeRecord, IsRewrittenAtMostOnceAMinute)
{
    pass(0);
    const ino_t first = statOf(kRecordPath).st_ino;
    pass(59);
    EXPECT_EQ(statOf(kRecordPath).st_ino, first);
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T09:00:00.000Z"));
    pass(60);
    // A new inode means the record was replaced by another file, not written in place.
    EXPECT_NE(statOf(kRecordPath).st_ino, first);
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T09:01:00.000Z"));
    // A clock set back is no reason to keep an old record.
    pass(-600);
    // The record then says 09:01:00 and the clock 08:50:00, an age of minus 660 seconds. A plain
    // "younger than 60 seconds" check would keep it for over eleven minutes.
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T08:50:00.000Z"));
}

TEST_F(IntakeRecord, AGoneRecordOrAStoppedPluginIsRecordedAtOnce)
{
    pass(0);
    ASSERT_TRUE(QFile::remove(kRecordPath));
    // Ten seconds are well inside the minute, so the missing file alone must cause the write.
    pass(10);
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T09:00:10.000Z"));
    EXPECT_TRUE(plugin->stopPlugin());
    // Again only ten seconds after the last record, which shows that stopping ends the minute's
    // wait.
    pass(20);
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T09:00:20.000Z"));
}

TEST_F(IntakeRecord, CarriesTheLastPublishedValuesTimeFromTheNextWrite)
{
    pass(0);
    setNow(kStart.addSecs(5));
    // Takes the time of the clock, here 09:00:05, and writes no file; the time waits in memory for
    // the next record.
    CumulocityInternal::noteValuePublished();
    pass(30);
    // The pass at 30 seconds was inside the minute and left the old record, which knows nothing of
    // the published value yet.
    EXPECT_FALSE(jsonFile(kRecordPath).contains(QStringLiteral("published_at")));
    pass(61);
    // The record written at 09:01:01 carries the time of the publish, not its own.
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("published_at")).toString(),
              QStringLiteral("2026-03-01T09:00:05.000Z"));
}

TEST_F(IntakeRecord, AFilePlantedUnderItsNameIsReplacedNotTakenOver)
{
    pass(0);
    ASSERT_TRUE(QFile::remove(kRecordPath));
    // Another account that may create files in the directory (thin-edge.io's
    // user) puts a file or a link there first.
    ASSERT_TRUE(writeFile(kRecordPath, R"({"read_at":"2099-01-01T00:00:00.000Z"})"));
    ASSERT_EQ(::chown(qPrintable(kRecordPath), 4242, 4242), 0);
    ASSERT_EQ(::chmod(qPrintable(kRecordPath), 0666), 0);
    // Neither the planted time far in the future nor the one second since the last write may keep
    // this file.
    pass(1);
    EXPECT_EQ(statOf(kRecordPath).st_uid, ::getuid());
    EXPECT_EQ(fileMode(kRecordPath), mode_t(0644));
    EXPECT_EQ(jsonFile(kRecordPath).value(QStringLiteral("read_at")).toString(),
              QStringLiteral("2026-03-01T09:00:01.000Z"));

    ASSERT_TRUE(QFile::remove(kRecordPath));
    ASSERT_EQ(::symlink("/etc/passwd", qPrintable(kRecordPath)), 0);
    // Read before the pass and compared after it: writing through the link would change the
    // target.
    const QByteArray passwd = readFile(QStringLiteral("/etc/passwd"));
    pass(2);
    // isSymLink looks at the entry itself, so this holds only if the link was replaced.
    EXPECT_FALSE(QFileInfo(kRecordPath).isSymLink());
    EXPECT_EQ(readFile(QStringLiteral("/etc/passwd")), passwd);
}

// Anything but the plug-in's own file at the record's name (a directory
// would stop every rename) is removed once, with one warning, and the record
// written in its place.
TEST_F(IntakeRecord, WhateverElseStandsAtItsNameIsRemovedWithOneWarning)
{
    // The target of the planted links. Its content must survive each case. A second name can only
    // be made within one file system, so it has to share one with the spool directory.
    const QString outside = QStringLiteral("/var/tmp/outside.json");
    const QString warning =
        QStringLiteral("Removed a foreign entry at the Cumulocity connector's file: ")
        + kRecordPath;
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"directory with content",
         [&]() {
             ASSERT_TRUE(QDir().mkpath(kRecordPath + QStringLiteral("/inner")));
             ASSERT_TRUE(writeFile(kRecordPath + QStringLiteral("/inner/x"), "x"));
             // A link inside the directory shows that clearing the content removes the link and
             // leaves its target alone.
             ASSERT_EQ(
                 ::symlink(qPrintable(outside), qPrintable(kRecordPath + QStringLiteral("/link"))),
                 0);
         }},
        {"fifo", [&]() { ASSERT_EQ(::mkfifo(qPrintable(kRecordPath), 0666), 0); }},
        {"second name of another file",
         [&]() { ASSERT_EQ(::link(qPrintable(outside), qPrintable(kRecordPath)), 0); }},
        {"link", [&]() { ASSERT_EQ(::symlink(qPrintable(outside), qPrintable(kRecordPath)), 0); }},
    };
    // Three passes a case, one second apart: the four cases use seconds 0 to 11. All stay inside
    // the minute, so no rewrite here comes from the record's age.
    int second = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pass(second++);
        ASSERT_TRUE(writeFile(outside, "{}"));
        // The name must be free first, since mkfifo, link and symlink fail on an existing entry.
        removePath(kRecordPath);
        c.plant();
        // Cleared after planting, so the one warning expected below comes from the next pass.
        host.clearRecords();
        pass(second++);
        EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList{warning});
        const struct stat record = statOf(kRecordPath);
        EXPECT_TRUE(S_ISREG(record.st_mode));
        EXPECT_EQ(record.st_uid, ::getuid());
        // Two names would mean the record is still the same file as the outside one.
        EXPECT_EQ(record.st_nlink, nlink_t(1));
        EXPECT_EQ(fileMode(kRecordPath), mode_t(0644));
        EXPECT_EQ(readFile(outside), QByteArray("{}"));
        // Once: the record is the plug-in's own now.
        host.clearRecords();
        pass(second++);
        EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
    }
    removePath(outside);
}

TEST_F(IntakeRecord, AnUntrustedSpoolDirectoryGetsNoRecord)
{
    ASSERT_TRUE(QDir().mkpath(kSpoolDir));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), 4242, 4242), 0);
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 01777), 0);
    // The pass must still report success, as the helper asserts; only the record is left out.
    pass(0);
    EXPECT_FALSE(QFileInfo::exists(kRecordPath));
}

// ---------------------------------------------------------------------------
// Device status file
// ---------------------------------------------------------------------------

class DeviceStatusFile : public EdgeFixture {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        // A file left by an earlier test would otherwise spoil the check that none is created.
        removePath(kStatusPath);
        setNow(kStart);
    }

    static QJsonArray devices()
    {
        return jsonFile(kStatusPath).value(QStringLiteral("devices")).toArray();
    }

    // Builds a complete entry, so comparing it also catches missing or additional members. The
    // last argument is when the error text last changed, not when the file was written.
    static QJsonObject entry(int id, const QString &name, const QString &deviceId,
                             const QString &error, const QString &changedAt)
    {
        return QJsonObject({{QStringLiteral("id"), id},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("device_id"), deviceId},
                            {QStringLiteral("last_error"), error},
                            {QStringLiteral("changed_at"), changedAt}});
    }
};

TEST_F(DeviceStatusFile, StartsWithEveryConfiguredDeviceAndItsErrorText)
{
    DeviceInstancePlugin second = makeDevice(9, kTenant);
    second.settings.insert(QStringLiteral("device_id"), QStringLiteral("gw-9"));
    second.lastError = QStringLiteral("Old text");
    // Passed with the second device first, yet expected last: the order in the file is not that of
    // the list. An error text already present gets the start time as its change time.
    plugin->resetDeviceStatus({second, device});
    EXPECT_EQ(
        devices(),
        QJsonArray({entry(device.id, device.name, kDeviceId, QString(), "2026-03-01T09:00:00.000Z"),
                    entry(9, QStringLiteral("Connector 9"), QStringLiteral("gw-9"),
                          QStringLiteral("Old text"), "2026-03-01T09:00:00.000Z")}));
    EXPECT_EQ(fileMode(kStatusPath), mode_t(0640))
        << "error texts are for the host's user and group";
}

TEST_F(DeviceStatusFile, IsRewrittenOnlyWhenAnErrorTextChanges)
{
    plugin->resetDeviceStatus({device});
    const ino_t started = statOf(kStatusPath).st_ino;
    setNow(kStart.addSecs(30));
    // Same text 30 seconds later: no write, so the reported device alone does not renew the file.
    plugin->reportDeviceStatus(device);
    EXPECT_EQ(statOf(kStatusPath).st_ino, started);

    device.lastError = QStringLiteral("Failed to publish");
    plugin->reportDeviceStatus(device);
    EXPECT_NE(statOf(kStatusPath).st_ino, started);
    EXPECT_EQ(devices(),
              QJsonArray({entry(device.id, device.name, kDeviceId, device.lastError,
                                "2026-03-01T09:00:30.000Z")}));
    const ino_t failed = statOf(kStatusPath).st_ino;
    setNow(kStart.addSecs(90));
    plugin->reportDeviceStatus(device);
    EXPECT_EQ(statOf(kStatusPath).st_ino, failed);

    device.lastError.clear();
    // Clearing the text is a change like any other. The entry gets 09:01:30, the time of this
    // report, though the failure dated from 09:00:30.
    plugin->reportDeviceStatus(device);
    EXPECT_EQ(devices(),
              QJsonArray({entry(device.id, device.name, kDeviceId, QString(),
                                "2026-03-01T09:01:30.000Z")}));
}

// The file names the connection the plug-in uses: its own profile, or the
// profile it joined (here thin-edge.io's default one, named ""), rewritten
// when that changes.
TEST_F(DeviceStatusFile, NamesTheProfileThePluginUses)
{
    plugin->resetDeviceStatus({device});
    const QJsonObject own = jsonFile(kStatusPath);
    EXPECT_EQ(own.value(QStringLiteral("profile")),
              QJsonValue(QStringLiteral("vozarozavo_connector")));
    EXPECT_EQ(own.value(QStringLiteral("joined")), QJsonValue(false));

    CumulocityInternal::CloudConnection joined;
    joined.joined = true;
    // The empty name is a real profile here, so the joined flag has to tell this state apart.
    joined.profile = QString();
    joined.deviceId = QStringLiteral("gw-0010");
    CumulocityInternal::setCloudConnection(joined);
    setNow(kStart.addSecs(30));
    plugin->reportDeviceStatus(device);
    // The file was rewritten at 09:00:30 for the new profile, but the device keeps 09:00:00
    // because its error text did not change.
    EXPECT_EQ(jsonFile(kStatusPath),
              QJsonObject({{QStringLiteral("devices"),
                            QJsonArray({entry(device.id, device.name, kDeviceId, QString(),
                                              "2026-03-01T09:00:00.000Z")})},
                           {QStringLiteral("profile"), QString()},
                           {QStringLiteral("joined"), true}}));
    // The connection is shared by the whole process, so it is put back for the tests that follow.
    CumulocityInternal::setCloudConnection(CumulocityInternal::CloudConnection());
}

TEST_F(DeviceStatusFile, FollowsTheHostCallsErrorText)
{
    host.devices = {device};
    ASSERT_TRUE(plugin->init());
    // The broker refuses: the write fails, and its error text is the device's.
    host.onCommand(mosquittoPubLine(QStringLiteral("te/device/main///m/Temp"),
                                    QStringLiteral("{\"Temp\":21.5}")),
                   QStringLiteral("Error: Connection refused\n"));
    LogList list;
    list.device = device;
    DataItem value;
    value.item.uid = QStringLiteral("1_TELEMETRY");
    value.item.name = QStringLiteral("Temp");
    value.values.insert(QStringLiteral("value"), QStringLiteral("21.5"));
    list.dataItems = {value};
    // One second after init, so the expected change time can only come from the failed write.
    setNow(kStart.addSecs(1));
    EXPECT_FALSE(plugin->writeData(&list));
    EXPECT_EQ(list.device.lastError, kBrokerRefused);
    EXPECT_EQ(devices(),
              QJsonArray({entry(device.id, device.name, kDeviceId, list.device.lastError,
                                "2026-03-01T09:00:01.000Z")}));
}

// Whatever thin-edge.io's user (owner of the directory) put at the path, the
// file ends the plug-in's own with its mode: removed with one warning and
// written anew.
TEST_F(DeviceStatusFile, EndsThePluginsOwnWhateverStoodAtItsPath)
{
    const QString warning =
        QStringLiteral("Removed a foreign entry at the Cumulocity connector's file: ")
        + kStatusPath;
    const QString outside = QStringLiteral("/etc/tedge/outside.json");
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"file of another account",
         [&]() {
             ASSERT_TRUE(writeFile(kStatusPath, "{}"));
             ASSERT_EQ(::chown(qPrintable(kStatusPath), 4242, 4242), 0);
             ASSERT_EQ(::chmod(qPrintable(kStatusPath), 0666), 0);
         }},
        {"directory",
         [&]() { ASSERT_TRUE(QDir().mkpath(kStatusPath + QStringLiteral("/inner"))); }},
        {"link", [&]() { ASSERT_EQ(::symlink(qPrintable(outside), qPrintable(kStatusPath)), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(outside, "{}"));
        removePath(kStatusPath);
        c.plant();
        host.clearRecords();
        plugin->resetDeviceStatus({device});
        EXPECT_EQ(host.logMessages(QStringLiteral("warning")), QStringList{warning});
        const struct stat status = statOf(kStatusPath);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, ::getuid());
        EXPECT_EQ(status.st_gid, ::getgid());
        EXPECT_EQ(fileMode(kStatusPath), mode_t(0640));
        EXPECT_EQ(devices().size(), 1);
        EXPECT_EQ(readFile(outside), QByteArray("{}"));
        host.clearRecords();
        // A text differing from the empty one forces another write; without it the missing warning
        // would prove nothing about how the plug-in treats its own file.
        device.lastError = QString::fromLatin1(c.name);
        plugin->reportDeviceStatus(device);
        EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
        device.lastError.clear();
    }
    removePath(outside);
}

TEST_F(DeviceStatusFile, WithoutADeviceNothingIsCreated)
{
    host.devices = {};
    // Starting without devices is a success, not an error, and leaves no empty status file behind.
    ASSERT_TRUE(plugin->init());
    EXPECT_FALSE(QFileInfo::exists(kStatusPath));
}

} // namespace
