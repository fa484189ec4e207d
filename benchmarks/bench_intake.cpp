// Intake of cloud write commands: 10, 1,000 and 10,000 spool files for one
// device with 1,000 writable items, taken in and delivered by one
// dequeuePendingWriteCommands call. The time per command should stay flat as
// the number of files grows. Runs only under edge/isolate, since the spool
// directory is the fixed path in /tmp:
//   edge/isolate <build>/benchmarks/bench_intake
#include "cumulocity.h"
#include "cumulocity_internal.h"
#include "neb/hostbackend.h"
#include "scripted_backend.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <cstdio>

#include <unistd.h>

namespace {

constexpr int kDeviceId = 9;
constexpr int kItems = 1000;

DeviceInstancePlugin benchDevice()
{
    DeviceInstancePlugin device;
    device.id = kDeviceId;
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("bench-gw"));
    for (int i = 0; i < kItems; ++i) {
        ItemInstancePlugin item;
        item.id = 5000 + i;
        item.uid = QStringLiteral("item-%1").arg(i);
        item.name = QStringLiteral("Item %1").arg(i);
        item.enabled = true;
        device.items.append(item);
    }
    return device;
}

// The three ways the cloud names a target, spread over all items.
QByteArray commandText(int index)
{
    const int item = (index * 7919) % kItems;
    QString target;
    switch (index % 3) {
    case 0:
        target = QStringLiteral("uid:item-%1").arg(item);
        break;
    case 1:
        target = QStringLiteral("item-%1").arg(item);
        break;
    default:
        target = QStringLiteral("Item %1").arg(item);
        break;
    }
    return QStringLiteral(
               R"({"device_external_id":"bench-gw","target":"%1","value":"%2","created_at":1772359200.5})")
        .arg(target)
        .arg(index)
        .toUtf8();
}

bool writeSpool(int count)
{
    const QString dir = CumulocityInternal::kPendingWriteCommandDir;
    if (!QDir().mkpath(dir))
        return false;
    for (int i = 0; i < count; ++i) {
        QFile file(QStringLiteral("%1/cmd-%2-%3.json")
                       .arg(dir)
                       .arg(1772359200000LL + i)
                       .arg(i, 32, 16, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QByteArray text = commandText(i);
        if (file.write(text) != text.size())
            return false;
    }
    return true;
}

void BM_IntakeOneDevice(benchmark::State &state)
{
    const int files = int(state.range(0));
    // One device; log lines are counted, not kept.
    testsupport::ScriptedBackend host;
    host.setRecording(false);
    host.uuid = QStringLiteral("bench-uuid");
    host.defaultDeviceName = QStringLiteral("bench-gateway");
    host.devices = {benchDevice()};
    neb::setBackend(&host);
    {
        Cumulocity plugin;
        LogList list;
        list.device = host.devices.first();
        for (auto _ : state) {
            state.PauseTiming();
            list.dataItems.clear();
            if (!writeSpool(files)) {
                state.SkipWithError("cannot write spool files");
                break;
            }
            state.ResumeTiming();

            plugin.dequeuePendingWriteCommands(&list);

            state.PauseTiming();
            if (list.dataItems.size() != files || host.logCount(QStringLiteral("warning")) != 0
                || host.logCount(QStringLiteral("error")) != 0) {
                state.SkipWithError("not every command was delivered");
                break;
            }
            state.ResumeTiming();
        }
        state.counters["commands"] = files;
        // Time per command: iterations * files commands over the measured time.
        state.counters["per_command"] = benchmark::Counter(
            double(files),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
    Cumulocity::clearDeviceStates();
    neb::setBackend(nullptr);
}

BENCHMARK(BM_IntakeOneDevice)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The spool directory is a fixed path: refuse to run outside edge/isolate,
    // where this process is PID 1 of its own namespace.
    if (::getpid() != 1) {
        std::fprintf(stderr, "Run under edge/isolate: edge/isolate %s\n", argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
