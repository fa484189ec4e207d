// test-labels: concurrency
// Cloud-to-device writes from several threads at once: spool intake, delivery
// and the shared writable-items state file.
#include "operations_helpers.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Drives the spool intake, the delivery and the writable-items state file from several threads
// that share one plug-in, and checks that nothing is lost or handed out twice. Two tests number
// their commands with writeCommand and read them back through deliver, so a missing or doubled
// command shows up as a wrong number. The third leaves the spool aside and has one thread per
// device write into the same JSON file. Results are compared only after the threads have been
// joined.
class ConcurrentWrites : public EdgeFixture {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        device.items = {makeItem(11, QStringLiteral("valve"), QStringLiteral("Valve"))};
        host.devices = {device};
        QDir().mkpath(kSpoolDir);
        host.onCommandMatching(
            QStringLiteral("curl -s -o /dev/null -w '%\\{http_code\\}' -X PUT .*"),
            QStringLiteral("204"));
    }

    QList<DataItem> deliver()
    {
        LogList list;
        list.device = device;
        plugin->dequeuePendingWriteCommands(&list);
        return list.dataItems;
    }

    // Written as the handler does: a temporary name first, then a rename, so
    // an intake running meanwhile never sees half a file.
    static void writeCommand(int index)
    {
        // This name does not fit cmd-*.json, so an intake passes over it until the rename.
        const QString temporary = QStringLiteral("neb-op-%1.json").arg(index);
        writeSpoolFile(temporary,
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QString::number(index)));
        // Adding 100000 keeps the numbers at six digits, so name order is number order: 9 and 10
        // become cmd-100009-a.json and cmd-100010-a.json, while a plain cmd-10 would sort before
        // cmd-9.
        QFile::rename(kSpoolDir + QLatin1Char('/') + temporary,
                      kSpoolDir + QStringLiteral("/cmd-%1-a.json").arg(100000 + index));
    }
};

TEST_F(ConcurrentWrites, ParallelIntakeTakesEveryFileExactlyOnce)
{
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        writeCommand(i);
    // Holds the threads back until all four exist, so their intakes overlap instead of running one
    // after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &go]() {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 5; ++round)
                plugin->collectPendingWriteCommands();
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();

    const QList<DataItem> items = deliver();
    ASSERT_EQ(items.size(), kFiles);
    // Position i must hold value i: the queue keeps name order although several threads may have
    // filled it.
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(items.at(i).values.value(QStringLiteral("value")), QString::number(i));
}

TEST_F(ConcurrentWrites, DeliveriesOnTwoThreadsNeverHandOutACommandTwice)
{
    constexpr int kFiles = 400;
    std::atomic<bool> writing{true};
    // One list per reader, sized before the threads start, so the readers append without a lock.
    std::vector<QList<DataItem>> delivered(2);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([this, r, &writing, &delivered]() {
            while (writing.load()) {
                delivered[r] += deliver();
                std::this_thread::yield();
            }
            // A file may arrive after the loop's last delivery and before the reader sees the flag
            // drop; this call takes it.
            delivered[r] += deliver();
        });
    }
    for (int i = 0; i < kFiles; ++i)
        writeCommand(i);
    writing = false;
    for (std::thread &reader : readers)
        reader.join();
    delivered[0] += deliver();

    QList<int> seen;
    for (const QList<DataItem> &items : delivered) {
        for (const DataItem &item : items)
            seen.append(item.values.value(QStringLiteral("value")).toInt());
    }
    // How the commands split between the readers is chance, so they are sorted first. With 7 taken
    // twice and 8 lost the count would still be right, but index 8 would hold 7.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(seen.at(i), i);
}

TEST_F(ConcurrentWrites, ParallelPublicationsOfManyDevicesAllReachTheStateFile)
{
    host.onCommandMatching(QStringLiteral("sh -lc .*c8y_Serial/gw-.*"), QStringLiteral("900\n"));
    constexpr int kDevices = 12;
    std::vector<DeviceInstancePlugin> devices;
    for (int id = 1; id <= kDevices; ++id) {
        DeviceInstancePlugin each = makeDevice(id, kTenant);
        each.settings.insert(QStringLiteral("device_id"), QStringLiteral("gw-%1").arg(id));
        each.items = {
            makeItem(100 + id, QStringLiteral("item-%1").arg(id), QStringLiteral("Item"))};
        devices.push_back(each);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const DeviceInstancePlugin &each : devices) {
        threads.emplace_back([this, each, &failures]() {
            for (int round = 0; round < 10; ++round) {
                if (!plugin->syncWritableItemsFragment(each, plugin->getWritableCommandItems(each),
                                                       plugin->buildWritableItemsFingerprint(each),
                                                       nullptr))
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    const QJsonObject stored = QJsonDocument::fromJson(readFile(kWritableItemsPath))
                                   .object()
                                   .value(QStringLiteral("devices"))
                                   .toObject();
    // An update based on an old reading of the file would drop another device's entry and leave
    // fewer than twelve.
    EXPECT_EQ(stored.size(), kDevices);
    for (int id = 1; id <= kDevices; ++id) {
        EXPECT_EQ(stored[QStringLiteral("gw-%1").arg(id)].toObject()["targets"].toObject().keys(),
                  QStringList{QStringLiteral("uid:item-%1").arg(id)});
        EXPECT_TRUE(deviceState(id).writableItemsSynced);
    }
}

} // namespace
