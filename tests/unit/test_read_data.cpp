// The host's read entry point: catalogue upkeep, delivery of cloud writes, and
// the connection check of a read without writes.
#include "operations_helpers.h"

using namespace testsupport;

namespace {

// Sets up a host with one device and one item, and answers a curl PUT that asks for the status
// code with 200. With that default the catalogue step can succeed, so each test changes just the
// answer it is about.
class ReadData : public EdgeFixture {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        device.items = {makeItem(11, QStringLiteral("valve"), QStringLiteral("Valve"))};
        host.devices = {device};
        host.onCommandMatching(
            QStringLiteral("curl -s -o /dev/null -w '%\\{http_code\\}' -X PUT .*"),
            QStringLiteral("200"));
    }

    bool read(LogList *list) { return plugin->readData(list); }

    // Adds up two commands, the identity lookup and the connection test, so a check made through
    // either of them counts. Zero therefore means that neither was sent.
    int connectionChecks() const
    {
        return host.countCommands(identityStatusLine(kDeviceId))
            + host.countCommands(kConnectionTestCommand);
    }
};

TEST_F(ReadData, NullListIsTrue)
{
    EXPECT_TRUE(read(nullptr));
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(ReadData, DeliveredWritesMakeTheReadSucceedWithoutAConnectionCheck)
{
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-1-a.json"),
        spoolCommand(kDeviceId, QStringLiteral("uid:valve"), QStringLiteral("12.5"))));
    // Even a broken connection does not matter for a read that delivers.
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("500"));

    LogList list;
    list.device = device;
    EXPECT_TRUE(read(&list));
    ASSERT_EQ(list.dataItems.size(), 1);
    EXPECT_EQ(list.dataItems.at(0).values.value(QStringLiteral("value")), QStringLiteral("12.5"));
    // The 500 set above would not show up in the result if it were ignored, so the count proves
    // that no check was sent at all.
    EXPECT_EQ(connectionChecks(), 0);
}

TEST_F(ReadData, ReadWithoutWritesReturnsTheConnectionCheck)
{
    LogList list;
    list.device = device;
    EXPECT_TRUE(read(&list));
    EXPECT_TRUE(list.dataItems.isEmpty());
    EXPECT_GT(connectionChecks(), 0);

    // The device is not in the inventory any more.
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("500"));
    // A new list keeps the second read free of anything the first one left in its list.
    LogList again;
    again.device = device;
    EXPECT_FALSE(read(&again));
    EXPECT_TRUE(again.dataItems.isEmpty());
}

TEST_F(ReadData, CataloguePublishedOnceAcrossReads)
{
    LogList first;
    first.device = device;
    read(&first);
    LogList second;
    second.device = device;
    read(&second);
    // Two reads with a single PUT between them: the second read must find the catalogue already
    // published.
    EXPECT_EQ(host.commandsMatching(QStringLiteral(" -X PUT ")).size(), 1);
    EXPECT_TRUE(deviceState(1).writableItemsSynced);
}

TEST_F(ReadData, FailedCatalogueSyncIsOnlyAWarning)
{
    // An empty answer to the ID lookup makes the catalogue step fail, while the waiting write can
    // still be delivered.
    host.onCommand(managedObjectIdLine(kDeviceId), QString());
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("on"))));

    LogList list;
    list.device = device;
    EXPECT_TRUE(read(&list));
    EXPECT_EQ(list.dataItems.size(), 1);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("Failed to synchronize writable operation support: "
                                           "Failed to resolve main managed object ID.")));
}

TEST_F(ReadData, DeliveredItemsAreAppendedAfterWhatTheListHeld)
{
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("on"))));
    LogList list;
    list.device = device;
    DataItem existing;
    existing.values.insert(QStringLiteral("value"), QStringLiteral("earlier"));
    list.dataItems.append(existing);

    EXPECT_TRUE(read(&list));
    // One item held before plus one delivered gives two. The size is asserted first because at(1)
    // needs a second element.
    ASSERT_EQ(list.dataItems.size(), 2);
    EXPECT_EQ(list.dataItems.at(0).values.value(QStringLiteral("value")),
              QStringLiteral("earlier"));
    EXPECT_EQ(list.dataItems.at(1).values.value(QStringLiteral("value")), QStringLiteral("on"));
}

} // namespace
