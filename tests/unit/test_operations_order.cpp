// Writes of one item reach the host in the order the cloud created them,
// whatever order their handlers finished in.
#include "operations_helpers.h"

using namespace testsupport;

namespace {

// Operation n of a batch created in order: ids and creation times both rise,
// and the ids cross a power of ten so that only a numeric comparison sorts
// them right.
QString operationId(int n)
{
    return QString::number(98 + n);
}
QString creationTime(int n)
{
    return QDateTime(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC)
        .addMSecs(n * 250)
        .toString(Qt::ISODateWithMs);
}

class CloudOrder : public IntakeFixture {
protected:
    // Spools operation n as a handler that finished as the `position`-th
    // does: its file name sorts by finishing order.
    void spool(int position, int n, const QString &target = QStringLiteral("Valve"))
    {
        ASSERT_TRUE(writeSpoolFile(
            QStringLiteral("cmd-17723592%1-x.json").arg(position, 5, 10, QLatin1Char('0')),
            spoolOrderedCommand(kDeviceId, target, QStringLiteral("v%1").arg(n), operationId(n),
                                creationTime(n))));
    }
};

TEST_F(CloudOrder, OneReadDeliversTheBatchInCreationOrder)
{
    // The finishing order seen on a real gateway for twelve operations.
    const QList<int> finished = {3, 5, 7, 10, 0, 1, 11, 2, 4, 6, 9, 8};
    for (int i = 0; i < finished.size(); ++i)
        spool(i, finished.at(i));

    QStringList expected;
    // Built by counting, so v10 follows v9. The ids run from 98 to 109, and comparing them as text
    // would put 100 ahead of 98.
    for (int n = 0; n < 12; ++n)
        expected.append(QStringLiteral("v%1").arg(n));
    EXPECT_EQ(values(deliver(device)), expected);
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(CloudOrder, SameCreationTimeIsDecidedByTheIdAsANumber)
{
    const QString sameTime = creationTime(0);
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"),
                                           QStringLiteral("ten"), QStringLiteral("10"), sameTime)));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-2-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"),
                                           QStringLiteral("nine"), QStringLiteral("9"), sameTime)));
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-3-a.json"),
                               spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"),
                                                   QStringLiteral("eleven"), QStringLiteral("0011"),
                                                   sameTime)));
    EXPECT_EQ(
        values(deliver(device)),
        (QStringList{QStringLiteral("nine"), QStringLiteral("ten"), QStringLiteral("eleven")}));
}

TEST_F(CloudOrder, CreationTimesInOtherZonesCompareAsInstants)
{
    // 10:00+02:00 is 08:00 UTC, earlier than 09:00Z.
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"),
                                                   QStringLiteral("later"), QStringLiteral("1"),
                                                   QStringLiteral("2026-03-01T09:00:00.000Z"))));
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-2-a.json"),
        spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("earlier"),
                            QStringLiteral("2"), QStringLiteral("2026-03-01T10:00:00.000+02:00"))));
    EXPECT_EQ(values(deliver(device)),
              (QStringList{QStringLiteral("earlier"), QStringLiteral("later")}));
}

TEST_F(CloudOrder, AcrossReadsAnOlderWriteArrivingLaterIsDropped)
{
    // The same twelve, spread over three reads.
    const QList<QList<int>> reads = {{3, 5, 7}, {10, 0, 1, 11, 2}, {4, 6, 9, 8}};
    QStringList delivered;
    int position = 0;
    for (const QList<int> &batch : reads) {
        for (int n : batch)
            spool(position++, n);
        delivered += values(deliver(device));
    }
    EXPECT_EQ(delivered,
              (QStringList{QStringLiteral("v3"), QStringLiteral("v5"), QStringLiteral("v7"),
                           QStringLiteral("v10"), QStringLiteral("v11")}));
    ASSERT_FALSE(delivered.isEmpty());
    EXPECT_EQ(delivered.last(), QStringLiteral("v11"));

    QStringList expected;
    for (int n : {0, 1, 2, 4, 6, 9, 8})
        expected.append(
            QStringLiteral("Discarding Cumulocity write command older than the last delivered one "
                           "for target: Valve, operation: ")
            + operationId(n));
    std::sort(expected.begin(), expected.end());
    QStringList said = warnings();
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, expected);
}

TEST_F(CloudOrder, TheSameOperationSpooledTwiceIsDeliveredOnce)
{
    spool(0, 4);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v4")});
    // Same id and same time as the write just delivered. It is not newer than that one, so it is
    // dropped like an older one.
    spool(1, 4);
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings().size(), 1);
}

TEST_F(CloudOrder, TheSameOperationSpooledTwiceBeforeDeliveryIsDeliveredOnce)
{
    // Both files taken in by one read.
    spool(0, 4);
    spool(1, 4);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v4")});
    // The first already queued by another device's read, the second after it.
    spool(2, 5, QStringLiteral("Pump"));
    deliver(other);
    spool(3, 5, QStringLiteral("Pump"));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v5")});
    EXPECT_EQ(
        warnings(),
        (QStringList{
            QStringLiteral("Discarding Cumulocity write command spooled twice for target: Valve, "
                           "operation: ")
                + operationId(4),
            QStringLiteral("Discarding Cumulocity write command spooled twice for target: Pump, "
                           "operation: ")
                + operationId(5)}));
}

// A creation time far ahead of the gateway's clock (anyone who may publish on
// the local broker can send one) must not close the item for later writes.
TEST_F(CloudOrder, AFarFutureCreationTimeDoesNotCloseTheItem)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1772359100000-x.json"),
                               spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"),
                                                   QStringLiteral("future"), QStringLiteral("500"),
                                                   QStringLiteral("9999-12-31T23:59:59.000Z"))));
    QStringList delivered = values(deliver(device));
    for (int n = 1; n <= 3; ++n) {
        spool(n, n);
        delivered += values(deliver(device));
    }
    EXPECT_EQ(delivered,
              (QStringList{QStringLiteral("future"), QStringLiteral("v1"), QStringLiteral("v2"),
                           QStringLiteral("v3")}));
    ASSERT_FALSE(delivered.isEmpty());
    EXPECT_EQ(delivered.last(), QStringLiteral("v3"));
    EXPECT_EQ(
        warnings(),
        QStringList{QStringLiteral("Ignoring future creation time of Cumulocity write command "
                                   "for target: Valve, operation: 500")});
}

TEST_F(CloudOrder, AFutureCreationTimeIsSaidOncePerItemUntilAUsableOneComes)
{
    // The clock stands at 10:00:00.123; five minutes ahead is the limit.
    auto write = [this](int position, const QString &target, int id, qint64 aheadMs) {
        ASSERT_TRUE(writeSpoolFile(
            QStringLiteral("cmd-17723592%1-x.json").arg(position, 5, 10, QLatin1Char('0')),
            spoolOrderedCommand(kDeviceId, target, QStringLiteral("v%1").arg(id),
                                QString::number(id),
                                now.addMSecs(aheadMs).toString(Qt::ISODateWithMs))));
    };
    const qint64 limit = 5 * 60 * 1000;
    write(0, QStringLiteral("Valve"), 200, limit + 1);
    write(1, QStringLiteral("Valve"), 201, 3600 * 1000);
    write(2, QStringLiteral("Pump"), 202, 10 * 60 * 1000);
    EXPECT_EQ(deliver(device).size(), 3);
    write(3, QStringLiteral("Valve"), 203, limit); // usable, and used for ordering
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v203")});
    write(4, QStringLiteral("Valve"), 204, limit + 60 * 1000);
    write(5, QStringLiteral("Valve"), 205, 0); // older than 203
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v204")});

    const QString future =
        QStringLiteral("Ignoring future creation time of Cumulocity write command for target: ");
    EXPECT_EQ(warnings(),
              (QStringList{future + QStringLiteral("Valve, operation: 200"),
                           future + QStringLiteral("Pump, operation: 202"),
                           future + QStringLiteral("Valve, operation: 204"),
                           QStringLiteral("Discarding Cumulocity write command older than the last "
                                          "delivered one for target: Valve, operation: 205")}));
}

TEST_F(CloudOrder, AnOlderWriteQueuedBeforeDeliveryStillGoesFirst)
{
    // Operation 7 is only queued when 6 arrives. A write is dropped as outdated by comparison with
    // delivered ones, so 6 can still be put in front of it.
    spool(0, 7);
    deliver(other); // another device's read takes the file in
    spool(1, 6);
    EXPECT_EQ(values(deliver(device)), (QStringList{QStringLiteral("v6"), QStringLiteral("v7")}));
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(CloudOrder, EachItemKeepsItsOwnOrder)
{
    spool(0, 5, QStringLiteral("Valve"));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v5")});
    // Older than the Valve's last write, but the Pump has seen none.
    spool(1, 2, QStringLiteral("Pump"));
    // Within the Pump the usual order holds: operation 1 is spooled after 2 but delivered before
    // it.
    spool(2, 1, QStringLiteral("Pump"));
    const QList<DataItem> items = deliver(device);
    EXPECT_EQ(values(items), (QStringList{QStringLiteral("v1"), QStringLiteral("v2")}));
    for (const DataItem &item : items)
        EXPECT_EQ(item.item.id, 13);
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(CloudOrder, WritesWithoutCloudOrderKeepTheirSpoolOrderAndPlace)
{
    // Old handler files, a placeholder left unfilled, a non-numeric id, an
    // unreadable time: each keeps the place its file name gives it.
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("b"),
                                           operationId(2), creationTime(2))));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-2-a.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("plain"))));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-3-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("x"),
                                           QStringLiteral("${.payload.id}"), creationTime(0))));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-4-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("y"),
                                           QStringLiteral("1"), QStringLiteral("yesterday"))));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-5-a.json"),
                       spoolOrderedCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("a"),
                                           operationId(1), creationTime(1))));
    // The older ordered write goes just before the newer one it overtakes.
    EXPECT_EQ(values(deliver(device)),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("plain"),
                           QStringLiteral("x"), QStringLiteral("y")}));
    // And they are never dropped as outdated.
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-6-a.json"),
        spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("late plain"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("late plain")});
    EXPECT_TRUE(warnings().isEmpty());
}

// An identity reset forgets the newest write with the identity; the end of
// a host process does not (the record of delivered writes keeps it).
TEST_F(CloudOrder, AnIdentityResetForgetsTheNewestWriteAStopKeepsIt)
{
    spool(0, 9);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v9")});
    EXPECT_EQ(Cumulocity::withDeviceState(1,
                                          [](const Cumulocity::DeviceState &state) {
                                              return state.writeOrder.newestDeliveredWrites.value(
                                                  11);
                                          })
                  .operationId,
              operationId(9));
    QString error;
    plugin->resetConnectorIdentity(CumulocityInternal::kDefaultProfile, &device,
                                   QStringLiteral("test"), &error);
    EXPECT_TRUE(Cumulocity::withDeviceState(1, [](const Cumulocity::DeviceState &state) {
        return state.writeOrder.newestDeliveredWrites.isEmpty();
    }));
    spool(1, 2);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v2")});

    plugin->stopPlugin();
    spool(2, 1);
    EXPECT_TRUE(deliver(device).isEmpty());
    spool(3, 3);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v3")});
    ASSERT_FALSE(warnings().isEmpty());
    EXPECT_EQ(warnings().last(),
              QStringLiteral("Discarding Cumulocity write command older than the last "
                             "delivered one for target: Valve, operation: ")
                  + operationId(1));
}

// thin-edge.io runs the handler again for an operation that the cloud sends
// again (one it still shows PENDING when the mapper starts): a host process
// started since must not hand over again what an earlier one delivered.
TEST_F(CloudOrder, ALaterHostProcessDoesNotDeliverAgainWhatAnEarlierOneDelivered)
{
    spool(0, 4);
    spool(1, 6, QStringLiteral("Pump"));
    EXPECT_EQ(values(deliver(device)), (QStringList{QStringLiteral("v4"), QStringLiteral("v6")}));
    const QByteArray record = readFile(kSpoolDir + QStringLiteral("/delivered.json"));
    EXPECT_EQ(QJsonDocument::fromJson(record).object(),
              QJsonDocument::fromJson(
                  QStringLiteral("{\"devices\":{\"1\":{"
                                 "\"11\":{\"operation_id\":\"%1\",\"creation_time\":\"%2\"},"
                                 "\"13\":{\"operation_id\":\"%3\",\"creation_time\":\"%4\"}}}}")
                      .arg(operationId(4), creationTime(4), operationId(6), creationTime(6))
                      .toUtf8())
                  .object());
    EXPECT_EQ(fileMode(kSpoolDir + QStringLiteral("/delivered.json")), mode_t(0600));

    plugin->stopPlugin(); // what the process remembers goes, as when it ends
    spool(2, 4);
    spool(3, 6, QStringLiteral("Pump"));
    spool(4, 3);
    spool(5, 7);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v7")});
    EXPECT_EQ(
        warnings(),
        (QStringList{
            QStringLiteral("Discarding Cumulocity write command older than the last delivered one "
                           "for target: Valve, operation: ")
                + operationId(3),
            QStringLiteral(
                "Discarding Cumulocity write command delivered before for target: Valve, "
                "operation: ")
                + operationId(4),
            QStringLiteral("Discarding Cumulocity write command delivered before for target: Pump, "
                           "operation: ")
                + operationId(6)}));
}

// Only the plug-in's own record counts: tedge may create entries in the spool
// directory, and one naming a newer write would stop the writes of an item.
TEST_F(CloudOrder, ARecordThePluginDidNotWriteIsNotBelieved)
{
    const QString path = kSpoolDir + QStringLiteral("/delivered.json");
    const QByteArray forged =
        QStringLiteral("{\"devices\":{\"1\":{\"11\":{\"operation_id\":\"900\","
                       "\"creation_time\":\"2027-01-01T00:00:00.000Z\"}}}}")
            .toUtf8();
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "symbolic link" : "another user's file");
        removePath(path);
        if (link) {
            ASSERT_TRUE(writeFile(kSpoolDir + QStringLiteral("/elsewhere.json"), forged));
            ASSERT_TRUE(QFile::link(kSpoolDir + QStringLiteral("/elsewhere.json"), path));
        } else {
            ASSERT_TRUE(writeFile(path, forged));
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 4321, 4321), 0);
        }
        host.clearRecords();
        spool(link ? 1 : 0, link ? 2 : 1);
        EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("v%1").arg(link ? 2 : 1)});
        EXPECT_EQ(
            warnings(),
            QStringList{QStringLiteral("Removed a foreign entry at the Cumulocity connector's "
                                       "file: ")
                        + path});
        struct stat status;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, ::geteuid());
        plugin->stopPlugin();
    }
}

TEST(WriteOrder, ComparesTimeThenIdAsANumber)
{
    const QDateTime t0(QDate(2026, 3, 1), QTime(9, 0, 0), Qt::UTC);
    auto order = [](const QDateTime &at, const char *id) {
        return Cumulocity::WriteOrder{at, QString::fromLatin1(id)};
    };
    EXPECT_TRUE(order(t0, "99").precedes(order(t0.addMSecs(1), "1")));
    EXPECT_FALSE(order(t0.addMSecs(1), "1").precedes(order(t0, "99")));
    EXPECT_TRUE(order(t0, "9").precedes(order(t0, "10")));
    EXPECT_TRUE(order(t0, "009").precedes(order(t0, "10")));
    EXPECT_FALSE(order(t0, "10").precedes(order(t0, "10")));
    EXPECT_FALSE(order(t0, "010").precedes(order(t0, "10")));
    EXPECT_TRUE(order(t0, "0").precedes(order(t0, "1")));
    EXPECT_TRUE(order(t0, "18446744073709551616").precedes(order(t0, "18446744073709551617")));
    EXPECT_FALSE(Cumulocity::WriteOrder{}.isValid());
    EXPECT_FALSE(order(t0, "").isValid());
    EXPECT_TRUE(order(t0, "1").isValid());
}

} // namespace
