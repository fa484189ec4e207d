// The writable item catalogue: which items are offered, their target ids, the
// fingerprint, the nebWritableItems fragment and the shared state file.
#include "identity_helpers.h"
#include "operations_helpers.h"

#include <QJsonArray>

#include <future>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Follows a device's items through ensureWritableOperationSupport: the writable ones are picked,
// given target ids and summed up in a fingerprint, then published with a PUT, recorded in the
// state file and announced to the mapper with a sync signal. The fingerprint kept in the device's
// state decides whether a later pass has work to do. Most checks read the commands recorded by the
// host, the state file on disk and deviceState. Several tests change file owners or mount a file
// system, so they need root.
const QString kAnyPut = QStringLiteral("curl -s -o /dev/null -w '%\\{http_code\\}' -X PUT .*");
// Items keep the device's order. Mode 0 becomes "readwrite" and 1 "write"; the unit is trimmed and
// left out when blank, but the name keeps its trailing space, as in "Valve ".
const QString kFragmentText = QStringLiteral(
    R"({"nebWritableItems":{"items":[{"id":"uid:valve","mode":"readwrite","name":"Valve ","unit":"%"},)"
    R"({"id":"neb:7:1:12","mode":"write","name":"Setpoint"},)"
    R"({"id":"uid:2_TELEMETRY","mode":"readwrite","name":"Foreign telemetry"}],)"
    R"("updatedAt":"2026-03-01T10:00:00.123Z"}})");
// One line per item: target id, trimmed name and mode number. The lines are sorted, so "neb:"
// comes before "uid:" although the valve is first in the device.
const QString kFingerprint =
    QStringLiteral("neb:7:1:12|Setpoint|1\nuid:2_TELEMETRY|Foreign telemetry|0\nuid:valve|Valve|0");

class Catalogue : public EdgeFixture {
protected:
    // Builds one item for each rule of the selection: a padded uid, a blank uid, read only,
    // disabled, two internal uids of device 1 and one of device 2. PUT requests succeed with 204
    // unless a test scripts another status.
    void SetUp() override
    {
        EdgeFixture::SetUp();
        device.items = {
            makeItem(11, QStringLiteral(" valve "), QStringLiteral("Valve "), 0, true,
                     QStringLiteral(" % ")),
            makeItem(12, QStringLiteral("  "), QStringLiteral("Setpoint"), 1),
            makeItem(13, QStringLiteral("ro"), QStringLiteral("Read only"), 2),
            makeItem(14, QStringLiteral("off"), QStringLiteral("Disabled"), 0, false),
            makeItem(15, QStringLiteral("1_TELEMETRY"), QStringLiteral("Telemetry"), 0),
            makeItem(16, QStringLiteral("1_ALARM_CLEAR"), QStringLiteral("Clear Alarm"), 1),
            // Another device's internal uid is an ordinary item here.
            makeItem(17, QStringLiteral("2_TELEMETRY"), QStringLiteral("Foreign telemetry"), 0),
        };
        host.onCommandMatching(kAnyPut, QStringLiteral("204"));
        // The instance owns the gateway's connection, whose catalogue it keeps.
        host.devices = {device};
    }

    // A missing or unparsable file gives an empty object, so a check that something is absent also
    // passes when there is no file at all.
    QJsonObject stateFile() const
    {
        return QJsonDocument::fromJson(readFile(kWritableItemsPath)).object();
    }

    QStringList putCommands() const { return host.commandsMatching(QStringLiteral(" -X PUT ")); }

    // Uses the test's own `device`, so an edit to it counts from the next call. The host holds a
    // separate copy, which has to be assigned again if the change should show there too.
    bool ensure(QString *error = nullptr)
    {
        return plugin->ensureWritableOperationSupport(device, error);
    }
};

TEST_F(Catalogue, OnlyEnabledWritableNonInternalItemsAreOffered)
{
    QList<int> ids;
    for (const ItemInstancePlugin &item : plugin->getWritableCommandItems(device))
        ids.append(item.id);
    // 13 is read only and 14 is disabled. 15 and 16 carry this device's own id, 1, in front of an
    // internal name; 17 has the same form but names device 2, so it stays.
    EXPECT_EQ(ids, (QList<int>{11, 12, 17}));
}

TEST_F(Catalogue, TargetIdsUseTheTrimmedUidOrTheNumbers)
{
    EXPECT_EQ(plugin->buildWritableTargetId(device, device.items.at(0)),
              QStringLiteral("uid:valve"));
    // The uid of two spaces is empty once trimmed, so the id is built from plug-in 7, device 1 and
    // item 12.
    EXPECT_EQ(plugin->buildWritableTargetId(device, device.items.at(1)),
              QStringLiteral("neb:7:1:12"));
    // The value does not fit a signed 32-bit integer, where it would come out as -294967296.
    host.pluginIdValue = 4000000000u; // unsigned, written in decimal
    // A new object is made after the value changes, so the result does not depend on when the
    // plug-in id is read.
    Cumulocity other;
    EXPECT_EQ(other.buildWritableTargetId(device, device.items.at(1)),
              QStringLiteral("neb:4000000000:1:12"));
}

TEST_F(Catalogue, FingerprintIsSortedLinesOfTargetNameAndMode)
{
    EXPECT_EQ(plugin->buildWritableItemsFingerprint(device), kFingerprint);
    // Reordering the items alone must not look like a change, or it would cause a new publication.
    std::reverse(device.items.begin(), device.items.end());
    EXPECT_EQ(plugin->buildWritableItemsFingerprint(device), kFingerprint);
}

TEST_F(Catalogue, FingerprintFollowsNameModeAndIdentityButNotUnitOrDescription)
{
    // `item` is an index into device.items, not an item id, and `changes` tells whether the
    // fingerprint must differ afterwards.
    struct Change {
        const char *label;
        std::function<void(ItemInstancePlugin &)> apply;
        int item;
        bool changes;
    };
    // The uid and id rows use index 1 because that item has no uid: its target holds the item id,
    // so 12 to 99 turns "neb:7:1:12" into "neb:7:1:99". For the padding row, "Valve " and "
    // Valve" trim to the same name.
    const std::vector<Change> changes = {
        {"rename", [](ItemInstancePlugin &i) { i.name = QStringLiteral("Main valve"); }, 0, true},
        {"access mode", [](ItemInstancePlugin &i) { i.accessMode = 1; }, 0, true},
        {"made read only", [](ItemInstancePlugin &i) { i.accessMode = 2; }, 0, true},
        {"disabled", [](ItemInstancePlugin &i) { i.enabled = false; }, 0, true},
        {"uid given", [](ItemInstancePlugin &i) { i.uid = QStringLiteral("sp"); }, 1, true},
        {"id of uid-less item", [](ItemInstancePlugin &i) { i.id = 99; }, 1, true},
        {"unit", [](ItemInstancePlugin &i) { i.unit = QStringLiteral("bar"); }, 0, false},
        {"description", [](ItemInstancePlugin &i) { i.description = QStringLiteral("x"); }, 0,
         false},
        {"name padding", [](ItemInstancePlugin &i) { i.name = QStringLiteral("  Valve"); }, 0,
         false},
    };
    for (const Change &change : changes) {
        // Each row works on a fresh copy, so the changes do not add up.
        DeviceInstancePlugin changed = device;
        change.apply(changed.items[change.item]);
        EXPECT_EQ(plugin->buildWritableItemsFingerprint(changed) != kFingerprint, change.changes)
            << change.label;
    }
}

TEST_F(Catalogue, FirstPassPublishesTheFragmentAndAsksTheMapperToSync)
{
    QString error;
    ASSERT_TRUE(ensure(&error)) << error.toStdString();

    EXPECT_EQ(putCommands(), QStringList{inventoryPutLine(kManagedObjectId, kFragmentText)});
    EXPECT_EQ(host.countCommands(mosquittoPubLine(kMapperSyncTopic, QStringLiteral("{}"))), 1);
    // The host records commands in the order they ran, so filtering for both kinds shows which
    // came first.
    const QStringList cloudWork = host.commandsMatching(QStringLiteral(" -X PUT |signal/sync"));
    ASSERT_EQ(cloudWork.size(), 2);
    EXPECT_TRUE(
        cloudWork.at(0).contains(QStringLiteral(" -X PUT "))); // fragment first, then the sync
    for (const CommandCall &call : host.commandCalls()) {
        if (call.command.contains(QStringLiteral(" -X PUT "))) {
            EXPECT_TRUE(call.flag);
        }
    }

    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_TRUE(state.writableItemsSynced);
    EXPECT_EQ(state.writableItemsFingerprint, kFingerprint);

    // The keys under "names" are trimmed while the "name" of a target is not: "Valve" against
    // "Valve ". Each target leads back to its device and item ids, and its uid is stored trimmed.
    const QJsonObject expected =
        QJsonDocument::fromJson(
            QStringLiteral(
                R"({"devices":{"gateway-1":{"fingerprint":"neb:7:1:12|Setpoint|1\nuid:2_TELEMETRY|Foreign telemetry|0\nuid:valve|Valve|0",)"
                R"("names":{"Foreign telemetry":1,"Setpoint":1,"Valve":1},)"
                R"("targets":{"neb:7:1:12":{"device_id":1,"item_id":12,"name":"Setpoint","uid":""},)"
                R"("uid:2_TELEMETRY":{"device_id":1,"item_id":17,"name":"Foreign telemetry","uid":"2_TELEMETRY"},)"
                R"("uid:valve":{"device_id":1,"item_id":11,"name":"Valve ","uid":"valve"}}}}})")
                .toUtf8())
            .object();
    // Malformed JSON in the literal would parse to an empty object, which would equal the content
    // of a missing file and let the next check pass for nothing.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(stateFile(), expected);
    const QByteArray raw = readFile(kWritableItemsPath);
    // The file is compact JSON on a single line, without spaces after the colons.
    EXPECT_FALSE(raw.contains('\n'));
    EXPECT_FALSE(raw.contains(": "));
    // Other users may read the file, but only its owner may write it.
    EXPECT_EQ(fileMode(kWritableItemsPath), mode_t(0644));
}

TEST_F(Catalogue, AnInstanceThatDoesNotOwnTheConnectionLeavesTheOwnersCatalogueAlone)
{
    struct Case {
        const char *name;
        QString ownerAddress;
        QString otherAddress;
    };
    // The owner is the first instance with a tenant, or the first of all.
    const QList<Case> cases = {
        {"sharing the owner's device without an address", kTenant, QString()},
        {"asking for another tenant", kTenant, QStringLiteral("other.example.com")},
        {"neither has an address", QString(), QString()},
    };
    for (const Case &c : cases) {
        // Without this reset, the owner's catalogue would count as already published from the
        // previous case, and the PUT expected at the end of the loop would not come.
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        QFile::remove(kWritableItemsPath);
        device.address = c.ownerAddress;
        DeviceInstancePlugin other = device;
        other.id = 2;
        other.address = c.otherAddress;
        // With no items, a publication by this instance would replace the owner's list with an
        // empty one.
        other.items.clear();
        host.devices = {device, other};

        QString error;
        // Not owning the connection is a success with no error text, not a failure.
        EXPECT_TRUE(plugin->ensureWritableOperationSupport(other, &error)) << c.name;
        EXPECT_TRUE(error.isEmpty()) << c.name << ": " << error.toStdString();
        // Not even the managed object is looked up: nothing to publish, nothing to warn about.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral(".*curl .*")).isEmpty()) << c.name;
        EXPECT_FALSE(stateFile()
                         .value(QStringLiteral("devices"))
                         .toObject()
                         .contains(plugin->buildProfileDeviceId(other)))
            << c.name;

        // The owner publishes its own.
        ASSERT_TRUE(plugin->ensureWritableOperationSupport(device, &error))
            << c.name << error.toStdString();
        // The records are not cleared between the two calls, so the single PUT covers both
        // instances.
        EXPECT_EQ(putCommands().size(), 1) << c.name;
    }
}

TEST_F(Catalogue, WithoutADeviceIdOfItsOwnTheCatalogueWaitsForTheConnectionsJudgement)
{
    // Its external id is a joined profile's, known once the connection was judged.
    device.settings.insert(QStringLiteral("device_id"), QString());
    host.devices = {device};
    // Waiting reports success, so the caller sees no error while the external id is still open.
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(host.commandsMatching(QStringLiteral(".*curl .*")).isEmpty());

    Cumulocity::recordProfileOutcome(device.id, true, QString(), now);
    // The result is left unchecked: what matters is that the cloud is now contacted at all.
    ensure();
    EXPECT_FALSE(host.commandsMatching(QStringLiteral(".*curl .*")).isEmpty());
}

TEST_F(Catalogue, UnchangedCatalogueRunsNoCommand)
{
    ASSERT_TRUE(ensure());
    host.clearRecords();
    // A later clock would give a new "updatedAt", but time alone does not cause a publication.
    setNow(now.addSecs(3600));

    EXPECT_TRUE(ensure());
    // Not even the managed object id is looked up, so an unchanged pass costs no shell command.
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(Catalogue, RenameRepublishesUnitChangeDoesNot)
{
    ASSERT_TRUE(ensure());
    host.clearRecords();

    device.items[0].unit = QStringLiteral("bar");
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(putCommands().isEmpty());

    device.items[0].name = QStringLiteral("Main valve");
    EXPECT_TRUE(ensure());
    ASSERT_EQ(putCommands().size(), 1);
    // The unit change was held back while the fingerprint stayed the same; it travels with the
    // next publication, here the one the rename causes.
    EXPECT_TRUE(
        putCommands().at(0).contains(QStringLiteral(R"("name":"Main valve","unit":"bar")")));
    EXPECT_EQ(deviceState(1).writableItemsFingerprint,
              plugin->buildWritableItemsFingerprint(device));
}

TEST_F(Catalogue, ClearedStateTablePublishesAgain)
{
    ASSERT_TRUE(ensure());
    // Stopping the plug-in drops the remembered fingerprint, so the next pass has nothing to
    // compare with and publishes although the items are the same.
    plugin->stopPlugin();
    host.clearRecords();

    EXPECT_TRUE(ensure());
    EXPECT_EQ(putCommands().size(), 1);
}

TEST_F(Catalogue, RejectedPublicationKeepsStateAndFileAndIsRetried)
{
    // 201 is refused although it is a 2xx status; 200 and 204 are the ones accepted in these
    // tests.
    host.onCommandMatching(kAnyPut, QStringLiteral("201"));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to update nebWritableItems fragment. HTTP status: 201"));
    // A refused PUT ends the pass before the state file, the device state and the sync signal, so
    // none of them claims a catalogue the cloud does not have.
    EXPECT_FALSE(QFileInfo::exists(kWritableItemsPath));
    EXPECT_FALSE(deviceState(1).writableItemsSynced);
    EXPECT_TRUE(deviceState(1).writableItemsFingerprint.isEmpty());
    EXPECT_EQ(host.commandsMatching(QStringLiteral("signal/sync")).size(), 0);

    // Replaces the earlier answer for the same pattern. The line break shows that the status is
    // trimmed before it is compared.
    host.onCommandMatching(kAnyPut, QStringLiteral("200\n"));
    EXPECT_TRUE(ensure());
    // One refused and one accepted request; the records were not cleared in between.
    EXPECT_EQ(putCommands().size(), 2);
    EXPECT_TRUE(deviceState(1).writableItemsSynced);
}

TEST_F(Catalogue, NoAnswerFromCurlIsReportedWithAnEmptyStatus)
{
    host.onCommandMatching(kAnyPut, QString());
    QString error;
    // Calls the publishing step directly, with the items and fingerprint that
    // ensureWritableOperationSupport would otherwise work out.
    EXPECT_FALSE(plugin->syncWritableItemsFragment(device, plugin->getWritableCommandItems(device),
                                                   kFingerprint, &error));
    EXPECT_EQ(error, QStringLiteral("Failed to update nebWritableItems fragment. HTTP status: "));
}

TEST_F(Catalogue, UnresolvedManagedObjectStopsBeforeThePut)
{
    // An empty answer means the id was not found. The PUT addresses the managed object by that id,
    // so it cannot be sent.
    host.onCommand(managedObjectIdLine(kDeviceId), QString());
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to resolve main managed object ID."));
    EXPECT_TRUE(putCommands().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(kWritableItemsPath));
}

TEST_F(Catalogue, DeviceWithoutWritableItemsPublishesAnEmptyListOnce)
{
    // Having nothing to offer is still published, so a list left in the cloud from before is
    // emptied.
    device.items = {makeItem(13, QStringLiteral("ro"), QStringLiteral("Read only"), 2)};
    ASSERT_TRUE(ensure());
    ASSERT_EQ(putCommands().size(), 1);
    EXPECT_TRUE(putCommands().at(0).contains(
        QStringLiteral(R"('{"nebWritableItems":{"items":[],"updatedAt":)")));
    const QJsonObject entry =
        stateFile().value(QStringLiteral("devices")).toObject().value(kDeviceId).toObject();
    // Compared as a QJsonValue because a missing member is undefined and would not equal an empty
    // string: the entry must be there.
    EXPECT_EQ(entry.value(QStringLiteral("fingerprint")), QJsonValue(QString()));
    EXPECT_EQ(entry.value(QStringLiteral("targets")), QJsonValue(QJsonObject()));
    EXPECT_EQ(entry.value(QStringLiteral("names")), QJsonValue(QJsonObject()));
    // An empty fingerprint is also what a device that was never published has, so this flag is
    // what keeps the next pass from publishing again.
    EXPECT_TRUE(deviceState(1).writableItemsSynced);

    host.clearRecords();
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(Catalogue, SharedUidGivesTwoItemsAndOneTarget)
{
    // Targets are keyed by id, so the second item overwrites the first: 22 stays and 21 is lost
    // from the table, while the published list keeps both.
    device.items = {makeItem(21, QStringLiteral("same"), QStringLiteral("First")),
                    makeItem(22, QStringLiteral("same"), QStringLiteral("Second"))};
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(putCommands().at(0).contains(
        QStringLiteral(R"("items":[{"id":"uid:same","mode":"readwrite","name":"First"},)"
                       R"({"id":"uid:same","mode":"readwrite","name":"Second"}])")));
    const QJsonObject targets =
        stateFile()["devices"].toObject()[kDeviceId].toObject()["targets"].toObject();
    EXPECT_EQ(targets.keys(), QStringList{QStringLiteral("uid:same")});
    EXPECT_EQ(targets["uid:same"].toObject()["item_id"].toInt(), 22); // the later one
    // Both names still count: the handler judges names over every writable item.
    const QJsonObject names =
        stateFile()["devices"].toObject()[kDeviceId].toObject()["names"].toObject();
    EXPECT_EQ(names, QJsonObject({{QStringLiteral("First"), 1}, {QStringLiteral("Second"), 1}}));
}

TEST_F(Catalogue, OtherDevicesAndOtherMembersOfTheStateFileAreKept)
{
    // The file starts with a member the plug-in does not use here, another device's entry and an
    // outdated entry of this device.
    ASSERT_TRUE(writeFile(kWritableItemsPath,
                          R"({"version":3,"devices":{"other-gw":{"fingerprint":"x","targets":{}},)"
                          R"("gateway-1":{"fingerprint":"old","targets":{"uid:gone":{}}}}})"));
    ASSERT_TRUE(ensure());

    const QJsonObject root = stateFile();
    EXPECT_EQ(root.value(QStringLiteral("version")).toInt(), 3);
    const QJsonObject devices = root.value(QStringLiteral("devices")).toObject();
    // QJsonObject returns its keys sorted, so the order does not depend on which entry was written
    // first.
    EXPECT_EQ(devices.keys(),
              (QStringList{QStringLiteral("gateway-1"), QStringLiteral("other-gw")}));
    EXPECT_EQ(devices["other-gw"].toObject()["fingerprint"].toString(), QStringLiteral("x"));
    EXPECT_EQ(devices["gateway-1"].toObject()["fingerprint"].toString(), kFingerprint);
    // The device's own entry is replaced as a whole, not merged, so targets of items that no
    // longer exist disappear.
    EXPECT_FALSE(
        devices["gateway-1"].toObject()["targets"].toObject().contains(QStringLiteral("uid:gone")));
}

// Only the plug-in writes the state file, so only its own user's or root's file
// is carried over; /tmp lets anyone create it while it is absent, and even
// thin-edge.io's user, trusted to spool, has no business writing it.
TEST_F(Catalogue, OnlyAFileOfRootOrThePluginsUserIsCarriedOver)
{
    const struct {
        const char *label;
        uid_t owner;
        bool carried;
    } cases[] = {
        {"root", 0, true},
        {"the plug-in's user", 4242, true},
        {"thin-edge.io's user", 65534, false},
        {"another user", 1234, false},
    };
    // Makes 4242 stand for the plug-in's user and "nobody", the 65534 of the table, for
    // thin-edge.io's, so the test needs no such accounts of its own.
    CumulocityInternal::setTrustedSpoolWritersForTesting(4242, QStringLiteral("nobody"));
    for (const auto &row : cases) {
        ASSERT_TRUE(writeFile(
            kWritableItemsPath,
            R"({"devices":{"planted-gw":{"fingerprint":"x","targets":{"uid:evil":{}}}}})"));
        ASSERT_EQ(::chown(qPrintable(kWritableItemsPath), row.owner, row.owner), 0);
        // Otherwise the fingerprint of the previous row would still match and the pass would not
        // touch the file.
        resetClassState();
        ASSERT_TRUE(ensure()) << row.label;
        const QJsonObject devices = stateFile().value(QStringLiteral("devices")).toObject();
        EXPECT_EQ(devices.contains(QStringLiteral("planted-gw")), row.carried) << row.label;
        EXPECT_TRUE(devices.contains(kDeviceId)) << row.label;
        struct stat status { };
        ASSERT_EQ(::lstat(qPrintable(kWritableItemsPath), &status), 0);
        // Whoever owned the old file, the new one belongs to root, the user running the test: it
        // is replaced, not written into.
        EXPECT_EQ(status.st_uid, 0u) << row.label;
    }
    CumulocityInternal::setTrustedSpoolWritersForTesting(-1, QString());
}

TEST_F(Catalogue, CorruptOrForeignStateFileIsRebuiltWithTheCurrentDeviceOnly)
{
    // The first four rows hold no usable object, so nothing of them survives. The last is a valid
    // object with a wrong "devices", and only that member is rebuilt.
    const QList<QByteArray> contents = {
        "{\"devices\":{\"other-gw\":", // cut short
        "[{\"devices\":{}}]", // not an object
        "\xff\xfe{}", // not UTF-8
        "", // empty
        R"({"devices":["other-gw"],"note":"kept"})", // devices not an object
    };
    for (const QByteArray &content : contents) {
        ASSERT_TRUE(writeFile(kWritableItemsPath, content));
        resetClassState();
        ASSERT_TRUE(ensure()) << content.toStdString();
        const QJsonObject devices = stateFile().value(QStringLiteral("devices")).toObject();
        EXPECT_EQ(devices.keys(), QStringList{kDeviceId}) << content.toStdString();
    }
    // The loop leaves the result of the last row on disk, the one with the note.
    EXPECT_EQ(stateFile().value(QStringLiteral("note")).toString(), QStringLiteral("kept"));
}

TEST_F(Catalogue, SymlinkedStateFileIsReplacedNotFollowed)
{
    const QString secret = QStringLiteral("/tmp/secret.json");
    ASSERT_TRUE(writeFile(secret, R"({"password":"hunter2","devices":{}})"));
    ASSERT_EQ(::symlink(qPrintable(secret), qPrintable(kWritableItemsPath)), 0);

    ASSERT_TRUE(ensure());
    // The link's target is neither written nor, as the check for "password" below shows, taken
    // over into the new file.
    EXPECT_EQ(readFile(secret), QByteArray(R"({"password":"hunter2","devices":{}})"));
    EXPECT_FALSE(QFileInfo(kWritableItemsPath).isSymLink());
    EXPECT_FALSE(stateFile().contains(QStringLiteral("password")));
    EXPECT_EQ(stateFile().value(QStringLiteral("devices")).toObject().keys(),
              QStringList{kDeviceId});
}

TEST_F(Catalogue, FifoInPlaceOfTheStateFileDoesNotBlock)
{
    ASSERT_EQ(::mkfifo(qPrintable(kWritableItemsPath), 0666), 0);
    // Opening a fifo for reading blocks until someone opens it for writing. The call therefore
    // runs on a second thread, so that the test can give up after 20 seconds.
    auto done = std::async(std::launch::async, [this]() { return ensure(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "catalogue sync blocked on a fifo";
        // The destructor of a future from std::async waits for its thread, so leaving the test
        // normally would hang as well. Ending the process at once avoids that.
        std::_Exit(1);
    }
    EXPECT_TRUE(done.get());
    EXPECT_EQ(stateFile().value(QStringLiteral("devices")).toObject().keys(),
              QStringList{kDeviceId});
}

TEST_F(Catalogue, UnwritableStateFileIsReported)
{
    // A mount point where the file belongs: not even root may remove it.
    ASSERT_TRUE(QDir().mkpath(kWritableItemsPath));
    // "mounted" is printed only if mount succeeded, so a host that forbids mounting stops the test
    // here instead of giving a misleading result.
    ASSERT_EQ(
        identity::shellOutput(
            QStringLiteral("mount -t tmpfs tmpfs '%1' && echo mounted").arg(kWritableItemsPath))
            .trimmed(),
        QStringLiteral("mounted"));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to write writable item metadata file."));
    // The device stays unsynced, so the next pass tries again even though the PUT had gone
    // through.
    EXPECT_FALSE(deviceState(1).writableItemsSynced);
    identity::shellOutput(QStringLiteral("umount '%1'").arg(kWritableItemsPath));
}

// Whatever stood at the state file's name in /tmp, the file ends the
// plug-in's own with its mode; a second name of another file is not read.
TEST_F(Catalogue, StateFileEndsThePluginsOwnWhateverStoodThere)
{
    const QString outside = QStringLiteral("/tmp/outside.json");
    ASSERT_TRUE(writeFile(outside, R"({"secret":"s3cr3t"})"));
    // A hard link is an ordinary file to lstat, unlike a symbolic link; only its link count of 2
    // gives it away.
    ASSERT_EQ(::link(qPrintable(outside), qPrintable(kWritableItemsPath)), 0);
    ASSERT_TRUE(ensure());
    EXPECT_FALSE(stateFile().contains(QStringLiteral("secret")));
    EXPECT_EQ(readFile(outside), QByteArray(R"({"secret":"s3cr3t"})"));

    // The first half left the catalogue marked as published; without this the second pass would do
    // nothing.
    Cumulocity::clearDeviceStates();
    removePath(kWritableItemsPath);
    // The inner directory makes the obstacle non-empty, so a plain unlink or rmdir could not clear
    // it.
    ASSERT_TRUE(QDir().mkpath(kWritableItemsPath + QStringLiteral("/inner")));
    ASSERT_TRUE(ensure());
    struct stat state;
    ASSERT_EQ(::lstat(qPrintable(kWritableItemsPath), &state), 0);
    EXPECT_TRUE(S_ISREG(state.st_mode));
    EXPECT_EQ(state.st_uid, ::getuid());
    // A count of 1 shows that the file has no second name through which it could be reached.
    EXPECT_EQ(state.st_nlink, nlink_t(1));
    EXPECT_EQ(state.st_mode & 07777, 0644u);
    removePath(outside);
}

TEST_F(Catalogue, OperationFilesFailureStopsTheCatalogue)
{
    // A regular file where a directory belongs makes creating the operation directories fail, even
    // for root.
    ASSERT_TRUE(writeFile(QStringLiteral("/etc/tedge/operations"), "not a directory"));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to create thin-edge operation directories."));
    // The local files come first: when they fail, nothing has been asked of the cloud or the
    // broker yet.
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(Catalogue, FailedMapperSyncDoesNotChangeTheOutcome)
{
    // The sync signal follows an accepted publication, so its failure neither turns the pass into
    // an error nor causes a second PUT.
    host.onCommand(mosquittoPubLine(kMapperSyncTopic, QStringLiteral("{}")),
                   QStringLiteral("Error: no broker"));
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(deviceState(1).writableItemsSynced);
}

} // namespace
