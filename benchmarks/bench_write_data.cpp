// writeData in steady state (fresh connection verdict, child registered) with
// 1, 10 and 100 values, against a backend that runs every command for real,
// compared with running the same publish command lines directly. Stand-ins for
// mosquitto_pub, tedge and curl sit first on PATH, so a publish costs one
// shell start. Runs only under edge/isolate (it is then PID 1 of its own PID
// namespace), since the plug-in writes to /etc/tedge and /tmp.
#include "cumulocity.h"
#include "cumulocity_internal.h"
#include "cumulocity_publish_testing.h"
#include "neb/hostbackend.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0), Qt::UTC);
constexpr int kDeviceId = 5;

// Runs commands for real (the default backend does), counts them and keeps
// the publish lines of the last cycle; log lines are counted, not written.
class CountingBackend : public neb::HostBackend {
public:
    QString executeShellCommand(const QString &command, bool flag) override
    {
        commands.fetch_add(1, std::memory_order_relaxed);
        if (recordPublishes && command.startsWith(QLatin1String("mosquitto_pub ")))
            publishLines.append(command);
        QElapsedTimer timer;
        timer.start();
        const QString output = HostBackend::executeShellCommand(command, flag);
        shellNs.fetch_add(timer.nsecsElapsed(), std::memory_order_relaxed);
        return output;
    }
    void logDebug(const QString &, const QString &) override {}
    void logInfo(const QString &, const QString &) override {}
    void logWarning(const QString &) override { problems.fetch_add(1, std::memory_order_relaxed); }
    void logError(const QString &) override { problems.fetch_add(1, std::memory_order_relaxed); }
    QString getUuid() override { return QStringLiteral("bench-uuid"); }
    QString getDefaultDeviceName() override { return QStringLiteral("bench-gateway"); }

    std::atomic<long> commands{0};
    std::atomic<long> problems{0};
    std::atomic<qint64> shellNs{0}; // time spent waiting for commands
    bool recordPublishes = false;
    QStringList publishLines;
};

bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(body);
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Stand-in programs first on PATH for the life of the process.
bool installStandIns(QTemporaryDir &dir)
{
    if (!dir.isValid())
        return false;
    const bool ok = writeScript(dir.filePath(QStringLiteral("mosquitto_pub")), "#!/bin/sh\nexit 0\n")
        && writeScript(dir.filePath(QStringLiteral("tedge")), "#!/bin/sh\nexit 0\n")
        && writeScript(dir.filePath(QStringLiteral("curl")), "#!/bin/sh\nprintf 200\n");
    qputenv("PATH", dir.path().toLocal8Bit() + ':' + qgetenv("PATH"));
    return ok;
}

struct Scenario {
    std::unique_ptr<Cumulocity> plugin;
    LogList list;
};

// One device whose connection verdict is fresh, whose catalogue is published
// and whose child device "Boiler 1" is registered; `values` telemetry values.
Scenario makeScenario(int values)
{
    Scenario scenario;
    scenario.plugin = std::make_unique<Cumulocity>();
    DeviceInstancePlugin &device = scenario.list.device;
    device.id = kDeviceId;
    device.name = QStringLiteral("Connector");
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("bench-gw"));
    for (int i = 0; i < values; ++i) {
        DataItem dataItem;
        dataItem.item.uid = QStringLiteral("%1_TELEMETRY").arg(kDeviceId);
        dataItem.item.name = QStringLiteral("Telemetry");
        dataItem.sourceItem.name = QStringLiteral("Value %1").arg(i);
        dataItem.sourceDevice.name = QStringLiteral("Boiler 1");
        dataItem.sourcePlugin.pluginName = QStringLiteral("bench");
        dataItem.values.insert(QStringLiteral("value"), QString::number(i * 0.5));
        scenario.list.dataItems.append(dataItem);
    }

    const QString fingerprint = scenario.plugin->buildWritableItemsFingerprint(device);
    QMutexLocker lock(&Cumulocity::stateMutex);
    Cumulocity::deviceStates.clear();
    Cumulocity::DeviceState &state = Cumulocity::deviceStates[kDeviceId];
    state.profileReady = true;
    state.lastConnectionTestAt = kNow;
    state.lastConnectionTestOk = true;
    state.writableItemsSynced = true;
    state.writableItemsFingerprint = fingerprint;
    Cumulocity::ChildState child;
    child.managedObjectId = QStringLiteral("4711");
    child.metadataSignature = QStringLiteral("Boiler 1\nbench");
    child.verifiedAt = kNow;
    child.availabilityChecked = true;
    child.availabilityPresent = true;
    state.childStates.insert(QStringLiteral("Boiler_1"), child);
    return scenario;
}

CountingBackend *backend = nullptr;

void BM_WriteData(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    if (!scenario.plugin->writeData(&scenario.list)) { // warm-up: publisher choice, files
        state.SkipWithError("writeData failed in steady state");
        return;
    }
    backend->commands = 0;
    backend->problems = 0;
    backend->shellNs = 0;
    long cycles = 0;
    QElapsedTimer total;
    total.start();
    for (auto _ : state) {
        if (!scenario.plugin->writeData(&scenario.list)) {
            state.SkipWithError("writeData failed in steady state");
            break;
        }
        ++cycles;
    }
    state.counters["commands_per_cycle"] = cycles ? double(backend->commands) / cycles : 0.0;
    state.counters["problems"] = double(backend->problems);
    // Time per cycle spent outside the commands: the plug-in's own work.
    state.counters["own_ms_per_cycle"] =
        cycles ? double(total.nsecsElapsed() - backend->shellNs) / 1e6 / cycles : 0.0;
    state.SetItemsProcessed(cycles * state.range(0));
}

// The same publish lines, run directly through the host's shell.
void BM_DirectPublish(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    backend->publishLines.clear();
    backend->recordPublishes = true;
    const bool ok = scenario.plugin->writeData(&scenario.list);
    backend->recordPublishes = false;
    const QStringList lines = backend->publishLines;
    if (!ok || lines.size() != state.range(0)) {
        state.SkipWithError("could not capture the publish lines");
        return;
    }
    long cycles = 0;
    for (auto _ : state) {
        for (const QString &line : lines)
            benchmark::DoNotOptimize(neb::runShell(line));
        ++cycles;
    }
    state.counters["commands_per_cycle"] = double(lines.size());
    state.SetItemsProcessed(cycles * state.range(0));
}

// Both, alternating within each iteration, so a change in machine load hits
// both sides alike; reports their ratio.
void BM_WriteDataVersusDirect(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    backend->publishLines.clear();
    backend->recordPublishes = true;
    const bool ok = scenario.plugin->writeData(&scenario.list);
    backend->recordPublishes = false;
    const QStringList lines = backend->publishLines;
    if (!ok || lines.size() != state.range(0)) {
        state.SkipWithError("could not capture the publish lines");
        return;
    }
    qint64 writeNs = 0;
    qint64 directNs = 0;
    QElapsedTimer timer;
    bool directFirst = false; // the order flips every iteration
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            timer.start();
            if ((half == 0) == directFirst) {
                for (const QString &line : lines)
                    benchmark::DoNotOptimize(neb::runShell(line));
                directNs += timer.nsecsElapsed();
            } else {
                if (!scenario.plugin->writeData(&scenario.list)) {
                    state.SkipWithError("writeData failed in steady state");
                    return;
                }
                writeNs += timer.nsecsElapsed();
            }
        }
        directFirst = !directFirst;
    }
    state.counters["ratio"] = directNs ? double(writeNs) / double(directNs) : 0.0;
}

BENCHMARK(BM_WriteData)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectPublish)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteDataVersusDirect)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (::getpid() != 1) {
        std::fprintf(stderr, "Run this benchmark under edge/isolate: edge/isolate %s\n", argv[0]);
        return 2;
    }
    QTemporaryDir standIns;
    if (!installStandIns(standIns)) {
        std::fprintf(stderr, "Cannot install the stand-in programs.\n");
        return 1;
    }
    CountingBackend counting;
    backend = &counting;
    neb::setBackend(&counting);
    CumulocityInternal::setClockForTesting([]() { return kNow; });
    CumulocityInternal::resetMqttPublisherForTesting();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    neb::setBackend(nullptr);
    CumulocityInternal::setClockForTesting({});
    return 0;
}
