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
#include "real_commands.h"
#include "scripted_backend.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0), Qt::UTC);
constexpr int kDeviceId = 5;

// Every command runs for real and is counted; log lines are counted, not
// kept. The publish lines of one cycle are kept when asked for.
testsupport::ScriptedBackend *backend = nullptr;
std::atomic<qint64> shellNs{0}; // time spent waiting for commands

long problems()
{
    return backend->logCount(QStringLiteral("warning"))
        + backend->logCount(QStringLiteral("error"));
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
    Cumulocity::ChildState child;
    child.managedObjectId = QStringLiteral("4711");
    child.metadataSignature = QStringLiteral("Boiler 1\nbench");
    child.verifiedAt = kNow;
    child.availabilityChecked = true;
    child.availabilityPresent = true;
    Cumulocity::clearDeviceStates();
    Cumulocity::withDeviceState(kDeviceId, [&](Cumulocity::DeviceState &state) {
        state.profileReady = true;
        state.lastConnectionTestAt = kNow;
        state.lastConnectionTestOk = true;
        state.writableItemsSynced = true;
        state.writableItemsFingerprint = fingerprint;
        state.childStates.insert(QStringLiteral("Boiler_1"), child);
    });
    return scenario;
}

// The publish lines one writeData call runs; none, and the benchmark skipped,
// when they cannot be captured.
QStringList capturePublishLines(Scenario &scenario, benchmark::State &state)
{
    backend->clearRecords();
    backend->setRecording(true);
    const bool ok = scenario.plugin->writeData(&scenario.list);
    backend->setRecording(false);
    const QStringList lines = backend->commandsMatching(QStringLiteral("^mosquitto_pub "));
    if (!ok || lines.size() != state.range(0)) {
        state.SkipWithError("could not capture the publish lines");
        return {};
    }
    return lines;
}

// Runs the lines directly through the host's shell.
void runDirectly(const QStringList &lines)
{
    for (const QString &line : lines)
        benchmark::DoNotOptimize(neb::runShell(line));
}

void BM_WriteData(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    if (!scenario.plugin->writeData(&scenario.list)) { // warm-up: publisher choice, files
        state.SkipWithError("writeData failed in steady state");
        return;
    }
    backend->clearRecords();
    shellNs = 0;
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
    state.counters["commands_per_cycle"] = cycles ? double(backend->commandCount()) / cycles : 0.0;
    state.counters["problems"] = double(problems());
    // Time per cycle spent outside the commands: the plug-in's own work.
    state.counters["own_ms_per_cycle"] =
        cycles ? double(total.nsecsElapsed() - shellNs) / 1e6 / cycles : 0.0;
    state.SetItemsProcessed(cycles * state.range(0));
}

// The same publish lines, run directly through the host's shell.
void BM_DirectPublish(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    const QStringList lines = capturePublishLines(scenario, state);
    if (lines.isEmpty())
        return;
    long cycles = 0;
    for (auto _ : state) {
        runDirectly(lines);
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
    const QStringList lines = capturePublishLines(scenario, state);
    if (lines.isEmpty())
        return;
    qint64 writeNs = 0;
    qint64 directNs = 0;
    QElapsedTimer timer;
    bool directFirst = false; // the order flips every iteration
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            timer.start();
            if ((half == 0) == directFirst) {
                runDirectly(lines);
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
    const testsupport::StandInPath standIns;
    const QStringList programs = {
        standIns.addScript(QStringLiteral("mosquitto_pub"), "#!/bin/sh\nexit 0\n"),
        standIns.addScript(QStringLiteral("tedge"), "#!/bin/sh\nexit 0\n"),
        standIns.addScript(QStringLiteral("curl"), "#!/bin/sh\nprintf 200\n"),
    };
    for (const QString &program : programs) {
        if (!QFileInfo(program).isExecutable()) {
            std::fprintf(stderr, "Cannot install the stand-in programs.\n");
            return 1;
        }
    }
    testsupport::ScriptedBackend counting;
    counting.setRecording(false);
    counting.uuid = QStringLiteral("bench-uuid");
    counting.defaultDeviceName = QStringLiteral("bench-gateway");
    testsupport::runForReal(counting, QStringLiteral(".*"), &shellNs);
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
