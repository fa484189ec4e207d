// Write command intake: target resolution, spool files taken in and queued,
// delivery to the host, and spool entries that are not what they claim.
#include "operations_helpers.h"

#include <QJsonArray>

#include <future>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Follows a write command from a JSON file in the spool to a DataItem in the list handed to the
// host. A delivery first runs an intake over the whole spool: files are taken in name order,
// matched to a device and an item, queued under that device and deleted; then the queue of the
// device being read is handed over. Some tests call collectPendingWriteCommands on its own to look
// between these two stages. What became of a file is read from the delivered items, the warnings,
// the entries left in the spool and the calls made to the host.
class TargetResolution : public EdgeFixture, public ::testing::WithParamInterface<TargetCase> { };

TEST_P(TargetResolution, FindsTheWritableItem)
{
    device.items = resolutionItems();
    EXPECT_EQ(plugin->resolveWritableTargetItemId(device, QString::fromUtf8(GetParam().target)),
              GetParam().itemId);
    // Resolution works on the device's item list alone and runs no command on the host.
    EXPECT_TRUE(host.commands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, TargetResolution, ::testing::ValuesIn(kTargetCases));

using Intake = IntakeFixture;

TEST_F(Intake, TwoFilesForOneItemAreDeliveredInNameOrderAsDataItems)
{
    // The later command is written first, and its suffix bb sorts before ff. Only an order by the
    // number at the front of the name delivers "first" before "second".
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-1772359200002-bb.json"),
        spoolCommand(kDeviceId, QStringLiteral("uid:valve"), QStringLiteral("second"))));
    // The blanks around the target are dropped before it is resolved, and c8y_target carries the
    // trimmed text.
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-1772359200001-ff.json"),
        spoolCommand(kDeviceId, QStringLiteral(" uid:valve "), QStringLiteral("first"))));

    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), QStringLiteral("first"));
    EXPECT_EQ(items.at(1).values.value(QStringLiteral("value")), QStringLiteral("second"));
    for (const DataItem &item : items) {
        // Exactly two entries, value and c8y_target, so nothing else from the file reaches the
        // item.
        EXPECT_EQ(item.values.size(), 2);
        EXPECT_EQ(item.values.value(QStringLiteral("c8y_target")), QStringLiteral("uid:valve"));
        EXPECT_EQ(item.item.id, 11);
        EXPECT_EQ(item.item.uid, QStringLiteral("valve"));
        EXPECT_EQ(item.timestamp, now);
        EXPECT_EQ(item.mappingId, -1);
    }
    EXPECT_EQ(
        host.logMessages(QStringLiteral("info")),
        (QStringList{
            QStringLiteral("Accepted Cumulocity write command for target uid:valve value: first"),
            QStringLiteral(
                "Accepted Cumulocity write command for target uid:valve value: second")}));
    EXPECT_TRUE(spoolEntries().isEmpty());
    EXPECT_TRUE(warnings().isEmpty());
    // Delivered exactly once.
    EXPECT_TRUE(deliver(device).isEmpty());
}

TEST_F(Intake, CommandForAnotherDeviceWaitsForThatDevicesRead)
{
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolCommand(kOtherDeviceId, QStringLiteral("Fan"), QStringLiteral("on"))));
    // Reading one device takes in the files of all devices. The command is not handed to the wrong
    // device but waits in the queue of device 2, in memory, as its file is already gone.
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(spoolEntries().isEmpty()); // taken in and deleted already
    EXPECT_EQ(deviceState(2).pendingWriteCommands.size(), 1);

    // Moving the clock between intake and delivery tells the two times apart; without it the
    // timestamp check below could not fail.
    setNow(now.addSecs(30));
    const QList<DataItem> items = deliver(other);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).item.id, 31);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("c8y_target")), QStringLiteral("Fan"));
    EXPECT_EQ(items.at(0).timestamp, now.addSecs(-30)); // when it was taken in
}

TEST_F(Intake, ValuesAreConvertedToText)
{
    // Each pair is the JSON value and the text expected from it. Null, arrays and objects become
    // an empty text and are still delivered. Strings keep their blanks, tabs and line ends, unlike
    // device and target, which are trimmed.
    const QList<QPair<QJsonValue, QString>> values = {
        {QJsonValue(QString()), QString()},
        {QJsonValue(5), QStringLiteral("5")},
        {QJsonValue(-2.5), QStringLiteral("-2.5")},
        {QJsonValue(0.1), QStringLiteral("0.1")},
        {QJsonValue(true), QStringLiteral("true")},
        {QJsonValue(false), QStringLiteral("false")},
        {QJsonValue(QJsonValue::Null), QString()},
        {QJsonValue(QJsonArray({QJsonValue(1), QJsonValue(2)})), QString()},
        {QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}), QString()},
        {QJsonValue(QStringLiteral("  padded\tvalue \n")), QStringLiteral("  padded\tvalue \n")},
    };
    // The ten values get the names cmd-100 to cmd-109 and the two special files 200 and 201. With
    // three digits throughout, name order is list order, so item i belongs to value i and the
    // missing value is item 10.
    for (int i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(
            writeSpoolFile(QStringLiteral("cmd-%1-x.json").arg(100 + i),
                           spoolCommand(kDeviceId, QStringLiteral("Valve"), values.at(i).first)));
    }
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-200-missing-value.json"),
                               R"({"device_external_id":"gateway-1","target":"Valve"})"));
    // An integer beyond a double's precision arrives with every digit.
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-201-big-integer.json"),
        R"({"device_external_id":"gateway-1","target":"Valve","value":9007199254740993})"));

    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), values.size() + 2);
    // This is 2^53 + 1, which a double cannot hold: read as one it would come out as
    // 9007199254740992.
    EXPECT_EQ(items.last().values.value(QStringLiteral("value")),
              QStringLiteral("9007199254740993"));
    for (int i = 0; i < values.size(); ++i)
        EXPECT_EQ(items.at(i).values.value(QStringLiteral("value")), values.at(i).second) << i;
    const DataItem &missing = items.at(values.size());
    // value() gives an empty result for an absent key as well, so contains() is needed to show
    // that the entry is really there.
    EXPECT_TRUE(missing.values.contains(QStringLiteral("value")));
    EXPECT_EQ(missing.values.value(QStringLiteral("value")), QString());
}

TEST_F(Intake, ShellSyntaxInValuesReachesTheItemUnchanged)
{
    // Apart from quotes, a line end and command substitution, the text holds %1, which a
    // QString::arg call on a string already containing the value would replace.
    const QString value = QStringLiteral("'; rm -rf / #\n$(id) `uname` \"q\" \\ %1 %n");
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("valve"), value)));
    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), value);
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(Intake, RejectedCommandsAreDeletedWithTheirWarning)
{
    // The leading digits fix the order of intake and with it the order of the warnings compared
    // below.
    writeSpoolFile(QStringLiteral("cmd-1-not-json.json"), "value=5");
    writeSpoolFile(QStringLiteral("cmd-2-array.json"), R"([{"target":"Valve"}])");
    writeSpoolFile(QStringLiteral("cmd-3-no-target.json"),
                   R"({"device_external_id":"gateway-1","value":"1"})");
    writeSpoolFile(QStringLiteral("cmd-4-blank-device.json"),
                   spoolCommand(QStringLiteral("  "), QStringLiteral("Valve"), 1));
    // A number is not turned into text here, although it would be for a value; the device counts
    // as missing.
    writeSpoolFile(QStringLiteral("cmd-5-numeric-device.json"),
                   R"({"device_external_id":1,"target":"Valve","value":"1"})");
    // External ids are compared with case, so Gateway-1 is not gateway-1.
    writeSpoolFile(QStringLiteral("cmd-6-unknown-device.json"),
                   spoolCommand(QStringLiteral("Gateway-1"), QStringLiteral("Valve"), 1));
    writeSpoolFile(QStringLiteral("cmd-7-unknown-target.json"),
                   spoolCommand(kDeviceId, QStringLiteral("Twin"), 1));
    // A read-only item gets the same warning as a target that does not exist.
    writeSpoolFile(QStringLiteral("cmd-8-read-only.json"),
                   spoolCommand(kDeviceId, QStringLiteral("uid:ro"), 1));
    // Sorted last, it shows that eight rejected files in a row do not end the intake.
    writeSpoolFile(QStringLiteral("cmd-9-valid.json"),
                   spoolCommand(kDeviceId, QStringLiteral("Valve"), 9));

    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), QStringLiteral("9"));
    EXPECT_EQ(
        warnings(),
        (QStringList{
            QStringLiteral(
                "Discarding malformed Cumulocity write command file: cmd-1-not-json.json"),
            QStringLiteral("Discarding malformed Cumulocity write command file: cmd-2-array.json"),
            QStringLiteral(
                "Discarding Cumulocity write command missing device or target. File: cmd-3-no-target.json"),
            QStringLiteral(
                "Discarding Cumulocity write command missing device or target. File: cmd-4-blank-device.json"),
            QStringLiteral(
                "Discarding Cumulocity write command missing device or target. File: cmd-5-numeric-device.json"),
            QStringLiteral(
                "Discarding Cumulocity write command for unknown device external ID: Gateway-1"),
            QStringLiteral("Discarding Cumulocity write command for unknown target: Twin"),
            QStringLiteral("Discarding Cumulocity write command for unknown target: uid:ro"),
        }));
    EXPECT_TRUE(spoolEntries().isEmpty());
}

TEST_F(Intake, OtherNamesInTheSpoolAreLeftAlone)
{
    // Each name misses cmd-*.json in its own way: the prefix of a file still being written,
    // another ending, a letter in front, a leading dot, and an ending cut short.
    const QStringList ignored = {QStringLiteral("neb-op-abc.json"), QStringLiteral("cmd-1.txt"),
                                 QStringLiteral("xcmd-1.json"), QStringLiteral(".cmd-1.json"),
                                 QStringLiteral("cmd-.jso")};
    for (const QString &name : ignored)
        ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), 1)));

    EXPECT_TRUE(deliver(device).isEmpty());
    QStringList expected = ignored;
    expected.sort();
    QStringList present = spoolEntries();
    present.sort();
    EXPECT_EQ(present, expected);
    EXPECT_TRUE(warnings().isEmpty());
    // The device list is asked for only once there is a command file to match, so an idle spool
    // costs the host no call.
    EXPECT_FALSE(host.calls().contains(QStringLiteral("getPluginDevices")));
}

TEST_F(Intake, EmptyOrMissingSpoolAsksTheHostForNothing)
{
    EXPECT_TRUE(deliver(device).isEmpty());
    // Deletes the directory itself, so the second delivery meets a missing spool and the first one
    // an empty one.
    QDir(kSpoolDir).removeRecursively();
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(host.calls().isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
}

TEST_F(Intake, OfInstancesSharingAnExternalIdTheOwnerOfTheConnectionElseTheLaterWins)
{
    // The owner's catalogue is the one the cloud shows, so its items are the targets.
    DeviceInstancePlugin twin = other;
    // The twin starts as a copy of the other device and then gets its own id, the shared external
    // id and an item with the same uid. Item ids 11 and 41 keep the two catalogues apart.
    twin.id = 3;
    twin.settings.insert(QStringLiteral("device_id"), kDeviceId);
    twin.items = {makeItem(41, QStringLiteral("valve"), QStringLiteral("Valve"))};
    host.devices = {device, twin};
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("uid:valve"), 1)));
    // The twin is read first, so its read does the intake. It stands later in the list and would
    // get the command if position alone decided; it gets nothing, and the command waits for the
    // owner.
    EXPECT_TRUE(deliver(twin).isEmpty());
    ASSERT_EQ(deliver(device).size(), 1);

    // Neither owns the connection (the owner is another device): the later wins.
    host.devices = {other, device, twin};
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-2-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("uid:valve"), 2)));
    // Again the instance that must not get the command is read first and triggers the intake.
    EXPECT_TRUE(deliver(device).isEmpty());
    ASSERT_EQ(deliver(twin).size(), 1);
}

TEST_F(Intake, ItemGoneAtDeliveryIsSkippedWithAWarning)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), 1)));
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-2-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Pump"), 2)));
    // Queues both commands while item 11 still exists. Left to deliver, the intake would run only
    // after the item is removed, and the case would not arise.
    plugin->collectPendingWriteCommands();

    device.items.removeFirst(); // item 11 was deleted in the host meanwhile
    const QList<DataItem> items = deliver(device);
    // A skipped command does not hold up the ones queued behind it.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).item.id, 13);
    EXPECT_EQ(
        warnings(),
        QStringList{QStringLiteral("Skipping pending Cumulocity write for missing item id 11")});
}

TEST_F(Intake, DeliveryFindsReadOnlyItemsQueuedEarlier)
{
    // Delivery looks at all items, not only writable ones.
    Cumulocity::PendingWriteCommand command;
    // Put into the queue by hand, because an intake refuses a read-only target and would never
    // queue this command.
    command.itemId = 16;
    command.target = QStringLiteral("ro");
    command.value = QStringLiteral("x");
    command.receivedAt = now;
    Cumulocity::withDeviceState(1, [&command](Cumulocity::DeviceState &state) {
        state.pendingWriteCommands.append(command);
    });
    ASSERT_EQ(deliver(device).size(), 1);
}

TEST_F(Intake, NullListIsFine)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), 1)));
    // With no list to fill, the call succeeds before it touches the spool. The file stays, so the
    // command is kept for a later read instead of being taken in and dropped.
    EXPECT_TRUE(plugin->dequeuePendingWriteCommands(nullptr));
    EXPECT_EQ(spoolEntries().size(), 1); // nothing taken in
}

// --- Spool entries that are not what they claim -----------------------------

TEST_F(Intake, HostileFilesAreDiscardedAndValidOnesStillArriveInOrder)
{
    const QByteArray valid = spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("ok"));
    QByteArray oversized = valid;
    // The blanks go in right after the opening brace, where JSON allows them, so size is the only
    // reason to refuse this file.
    oversized.insert(1, QByteArray(1024 * 1024, ' ')); // valid JSON, just too big
    QByteArray deep(100000, '[');
    // The accented letter in cmd-04 is a single Latin-1 byte and therefore not valid UTF-8. The
    // length in cmd-05 is given because the text starts with a zero byte, where a plain C string
    // would end. In cmd-07 a second value follows a complete one, and cmd-08 is valid JSON but not
    // an object.
    const QList<QPair<QString, QByteArray>> hostile = {
        {QStringLiteral("cmd-01-empty.json"), QByteArray()},
        {QStringLiteral("cmd-02-partial.json"), valid.left(valid.size() / 2)},
        {QStringLiteral("cmd-03-oversized.json"), oversized},
        {QStringLiteral("cmd-04-latin1.json"),
         QByteArray(R"({"device_external_id":"gateway-1","target":"Valve","value":"caf)")
             + char(0xe9) + "\"}"},
        {QStringLiteral("cmd-05-binary.json"), QByteArray("\x00\x01\x02\xff\xfe", 5)},
        {QStringLiteral("cmd-06-deep.json"), deep},
        {QStringLiteral("cmd-07-trailing.json"), valid + "{}"},
        {QStringLiteral("cmd-08-bare-string.json"), "\"gateway-1\""},
    };
    for (const auto &entry : hostile)
        ASSERT_TRUE(writeSpoolFile(entry.first, entry.second));
    // The valid files are named 00, 50 and 99, so they are met before, between and after the eight
    // refused ones.
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-00-first.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("first"))));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-99-last.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("last"))));
    // Just under the limit is still a command.
    QByteArray large =
        spoolCommand(kDeviceId, QStringLiteral("Valve"), QString(900 * 1024, QLatin1Char('v')));
    // Together with the oversized file this brackets the limit: 900 KiB plus the surrounding JSON
    // passes, 1 MiB plus it does not.
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-50-large.json"), large));

    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), QStringLiteral("first"));
    EXPECT_EQ(items.at(1).values.value(QStringLiteral("value")).size(), 900 * 1024);
    EXPECT_EQ(items.at(2).values.value(QStringLiteral("value")), QStringLiteral("last"));
    QStringList expected;
    for (const auto &entry : hostile)
        expected.append(QStringLiteral("Discarding malformed Cumulocity write command file: ")
                        + entry.first);
    EXPECT_EQ(warnings(), expected);
    EXPECT_TRUE(spoolEntries().isEmpty());
}

TEST_F(Intake, EntriesThatAreNotRegularFilesAreDiscardedWithoutBeingOpened)
{
    // A valid command outside the spool directory, reachable only through a link.
    const QString outside = QStringLiteral("/tmp/outside-command.json");
    ASSERT_TRUE(writeFile(
        outside, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("stolen"))));
    const QString dir = kSpoolDir + QLatin1Char('/');
    ASSERT_EQ(::symlink(qPrintable(outside), qPrintable(dir + QStringLiteral("cmd-1-link.json"))),
              0);
    ASSERT_EQ(::symlink("/nonexistent", qPrintable(dir + QStringLiteral("cmd-2-dangling.json"))),
              0);
    // Opening a FIFO for reading blocks until a writer appears, and none does here. An intake that
    // opened it would hang, which is what the time limit below catches.
    ASSERT_EQ(::mkfifo(qPrintable(dir + QStringLiteral("cmd-3-fifo.json")), 0666), 0);
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("cmd-4-dir.json")));
    ASSERT_TRUE(
        writeFile(dir + QStringLiteral("cmd-5-full-dir.json/cmd-x.json"),
                  spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("nested"))));
    // Binding creates the socket's entry in the directory. The name must fit into sun_path;
    // qstrncpy would cut a longer one and end it with a zero.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(dir + QStringLiteral("cmd-6-socket.json"));
    qstrncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-7-valid.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("real"))));

    // Runs on another thread so that the test can stop waiting; a blocked open could not be called
    // off from here.
    auto done = std::async(std::launch::async, [this]() { return deliver(device); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "intake blocked on a spool entry";
        // Returning is no way out: the destructor of a future from std::async waits for its
        // thread, so the test would hang after all. Ending the process avoids that.
        std::_Exit(1);
    }
    const QList<DataItem> items = done.get();
    ::close(sock);

    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), QStringLiteral("real"));
    QStringList expected;
    // The empty directory and the full one get the same warning, although only the empty one can
    // be deleted.
    for (const char *name : {"cmd-1-link.json", "cmd-2-dangling.json", "cmd-3-fifo.json",
                             "cmd-4-dir.json", "cmd-5-full-dir.json", "cmd-6-socket.json"})
        expected.append(QStringLiteral("Discarding malformed Cumulocity write command file: ")
                        + QString::fromLatin1(name));
    EXPECT_EQ(warnings(), expected);
    // The link went, its target stayed; a non-empty directory is never walked.
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_EQ(spoolEntries(), QStringList{QStringLiteral("cmd-5-full-dir.json")});
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("cmd-5-full-dir.json/cmd-x.json")));
    // What stays is said once, not at every read.
    host.clearRecords();
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(Intake, UnreadableFileStaysForTheNextIntake)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), 1)));
    const QString path = kSpoolDir + QStringLiteral("/cmd-1-a.json");
    ASSERT_EQ(::chmod(qPrintable(path), 0), 0);
    // Opens the directory to every user, so if the file survives, that is the intake's choice and
    // not a deletion the system refused.
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 0777), 0); // deleting it would be allowed

    // Root reads any file, so the intake runs in a child without that right.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed assertion in the child would not reach the parent, so the exit status carries the
    // result: 3 means the rights were not dropped, 4 that the file was still readable and the test
    // would prove nothing, 5 that the intake behaved wrongly.
    if (child == 0) {
        // The group has to change first; once the user is no longer root, setgid is refused.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (::access(qPrintable(path), R_OK) == 0)
            ::_exit(4);
        // The root's intake record is not this user's: it is replaced, and
        // said so; the unreadable command is not.
        const bool taken = !deliver(device).isEmpty();
        QStringList said = warnings();
        said.removeAll(
            QStringLiteral("Removed a foreign entry at the Cumulocity connector's file: ")
            + kSpoolDir + QStringLiteral("/intake.json"));
        const bool nothing = !taken && said.isEmpty();
        const bool stays = ::access(qPrintable(path), F_OK) == 0;
        ::_exit(nothing && stays ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Readable again: the next intake takes it.
    ASSERT_EQ(::chmod(qPrintable(path), 0644), 0);
    // The child worked on its own copy of memory, so the parent's queues are untouched and only
    // the spool counts: one file, one command.
    EXPECT_EQ(deliver(device).size(), 1);
    EXPECT_TRUE(spoolEntries().isEmpty());
}

TEST_F(Intake, FileNameThatIsNotUtf8IsStillTakenIn)
{
    // The byte 0xff occurs in no valid UTF-8 text, and a QString might not give it back. The path
    // is therefore built from bytes and the file created with fopen.
    const QByteArray name = QByteArray("cmd-1-") + char(0xff) + ".json";
    const QByteArray path = QFile::encodeName(kSpoolDir) + '/' + name;
    FILE *stream = ::fopen(path.constData(), "w");
    ASSERT_NE(stream, nullptr);
    const QByteArray content =
        spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("odd name"));
    ::fwrite(content.constData(), 1, content.size(), stream);
    ::fclose(stream);

    const QList<DataItem> items = deliver(device);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).values.value(QStringLiteral("value")), QStringLiteral("odd name"));
    // Looks for the raw name, so the file itself must be gone, not one with a converted name.
    EXPECT_NE(::access(path.constData(), F_OK), 0);
}

TEST_F(Intake, CommandQueuedBetweenTwoDeliveriesIsDeliveredOnceByTheNext)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), 1)));
    ASSERT_EQ(deliver(device).size(), 1);
    // An intake that finds no file must not bring the delivered command back.
    plugin->collectPendingWriteCommands(); // nothing new
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-2-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), 2)));
    plugin->collectPendingWriteCommands();
    // deliver runs an intake of its own after the one above; the command must still come out once.
    const QList<DataItem> second = deliver(device);
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second.at(0).values.value(QStringLiteral("value")), QStringLiteral("2"));
    EXPECT_TRUE(deliver(device).isEmpty());
}

} // namespace
