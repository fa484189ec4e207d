// writeData in steady state (fresh connection verdict, child registered) with
// 1, 10 and 100 values, against a host that runs every line it gets for real,
// compared with the bare publish line of each value as thin-edge.io's
// publishing takes it (mosquitto_pub with the broker address, "-q 1 -k 5",
// topic, payload and its error output merged) run directly through the host's
// shell: the cost the publish itself has, never the plug-in's own line.
// Stand-ins for mosquitto_pub, tedge and curl sit first on PATH and exit at
// once, so the shell starts are all that is measured. Runs only under
// edge/isolate (it is then PID 1 of its own PID namespace), since the plug-in
// writes to /etc/tedge and /tmp; the namespace's process ids also count the
// processes one cycle starts.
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

std::atomic<qint64> shellNs{0}; // time spent waiting for commands

// Runs every line as the host gets it (the plug-in's wrapper included) and
// counts it; log lines are counted, not kept. The commands of a cycle are kept
// only while recording is on: reading them back costs the scripted host's
// own work, which is no part of the plug-in's.
class RealHost : public testsupport::ScriptedBackend {
public:
    QString executeShellCommand(const QString &line, bool flag) override
    {
        if (m_keep)
            testsupport::ScriptedBackend::executeShellCommand(line, flag);
        m_lines.fetch_add(1, std::memory_order_relaxed);
        QElapsedTimer timer;
        timer.start();
        const QString output = QString::fromLocal8Bit(neb::runShell(line).output);
        shellNs.fetch_add(timer.nsecsElapsed(), std::memory_order_relaxed);
        return output;
    }
    void keep(bool on)
    {
        m_keep = on;
        setRecording(on);
    }
    long lines() const { return m_lines.load(std::memory_order_relaxed); }
    void resetLines() { m_lines = 0; }

private:
    std::atomic<bool> m_keep{false};
    std::atomic<long> m_lines{0};
};
RealHost *backend = nullptr;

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

// The bare publish lines of the scenario's values: topic and payload as
// thin-edge.io's scheme gives them for the child's measurements.
QStringList barePublishLines(int values)
{
    QStringList lines;
    for (int i = 0; i < values; ++i) {
        const QString key = QStringLiteral("Value_%1").arg(i);
        const QString topic = QStringLiteral("te/device/Boiler_1///m/") + key;
        const QString payload = QStringLiteral("{\"%1\":%2}").arg(key, QString::number(i * 0.5));
        lines.append(QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -t ")
                     + CumulocityInternal::shellQuoteValue(topic) + QStringLiteral(" -m ")
                     + CumulocityInternal::shellQuoteValue(payload) + QStringLiteral(" 2>&1"));
    }
    return lines;
}

// Every bare line publishes what one value of a steady writeData call
// publishes, so both sides send the same messages; the benchmark is skipped
// otherwise.
bool sameMessages(Scenario &scenario, const QStringList &bare, benchmark::State &state)
{
    // Warm-up: the publisher's choice and the child's announcement come first.
    scenario.plugin->writeData(&scenario.list);
    backend->clearRecords();
    backend->keep(true);
    const bool ok = scenario.plugin->writeData(&scenario.list);
    backend->keep(false);
    const QStringList published = backend->commandsMatching(QStringLiteral("^mosquitto_pub "));
    bool same = ok && published.size() == bare.size();
    for (int i = 0; same && i < bare.size(); ++i)
        same = published.at(i).contains(bare.at(i).section(QStringLiteral(" -t "), 1));
    if (!same)
        state.SkipWithError("the plug-in publishes other messages than the bare lines");
    return same;
}

// Runs the lines directly through the host's shell.
void runDirectly(const QStringList &lines)
{
    for (const QString &line : lines)
        benchmark::DoNotOptimize(neb::runShell(line));
}

// Processes started between two probes: process ids of this PID namespace are
// handed out in order, and each probe is one shell.
qint64 nextProcessId()
{
    return neb::runShell(QStringLiteral("echo $$")).output.trimmed().toLongLong();
}

void BM_WriteData(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    if (!scenario.plugin->writeData(&scenario.list)) { // warm-up: publisher choice, files
        state.SkipWithError("writeData failed in steady state");
        return;
    }
    backend->clearRecords();
    backend->resetLines();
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
    state.counters["commands_per_cycle"] = cycles ? double(backend->lines()) / cycles : 0.0;
    state.counters["problems"] = double(problems());
    // The processes of one more cycle: a shell per command, and what it runs.
    const qint64 before = nextProcessId();
    scenario.plugin->writeData(&scenario.list);
    state.counters["processes_per_cycle"] = double(nextProcessId() - before - 1);
    // Time per cycle spent outside the commands: the plug-in's own work.
    state.counters["own_ms_per_cycle"] =
        cycles ? double(total.nsecsElapsed() - shellNs) / 1e6 / cycles : 0.0;
    state.SetItemsProcessed(cycles * state.range(0));
}

// The bare publish lines, run directly through the host's shell.
void BM_DirectPublish(benchmark::State &state)
{
    const QStringList lines = barePublishLines(static_cast<int>(state.range(0)));
    long cycles = 0;
    for (auto _ : state) {
        runDirectly(lines);
        ++cycles;
    }
    state.counters["commands_per_cycle"] = double(lines.size());
    const qint64 before = nextProcessId();
    runDirectly(lines);
    state.counters["processes_per_cycle"] = double(nextProcessId() - before - 1);
    state.SetItemsProcessed(cycles * state.range(0));
}

// Both, alternating within each iteration, so a change in machine load hits
// both sides alike; reports their ratio.
void BM_WriteDataVersusDirect(benchmark::State &state)
{
    Scenario scenario = makeScenario(static_cast<int>(state.range(0)));
    const QStringList lines = barePublishLines(static_cast<int>(state.range(0)));
    if (!sameMessages(scenario, lines, state))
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
BENCHMARK(BM_DirectPublish)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WriteDataVersusDirect)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
    RealHost counting;
    counting.keep(false);
    counting.uuid = QStringLiteral("bench-uuid");
    counting.defaultDeviceName = QStringLiteral("bench-gateway");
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
