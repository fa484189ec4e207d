// How the plug-in's own time and memory grow with the load: device instances
// at init, child devices in one cycle, values in one cycle, spool files in one
// read, and many cycles in a row. Every command is answered at once by the
// tests' scripted backend, recording off (no shell), so what is measured is
// the plug-in's own work: building lines, JSON, hashes, files and state. Time
// spent running commands is subtracted; memory is the process's resident set, with its peak reset
// before each run (/proc/self/clear_refs).
//
// Runs only under edge/isolate (the plug-in writes under /etc/tedge, /opt/NEB
// and /tmp):
//   edge/isolate <build>/benchmarks/load_scaling            full figures
//   edge/isolate <build>/benchmarks/load_scaling --smoke    small counts, seconds
// Prints one Markdown table per scenario. Exits non-zero when the plug-in
// reports a failure on these paths (a false result, a warning or an error
// line, or a command no rule answers).
#include "cumulocity.h"
#include "cumulocity_internal.h"
#include "cumulocity_publish_testing.h"
#include "neb/hostbackend.h"
#include "scripted_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace CumulocityInternal;

namespace {

const QString kUuid = QStringLiteral("load-uuid");
const QString kGateway = QStringLiteral("load-gw");
const QString kTenantAddress = QStringLiteral("https://load.example");

// ---------------------------------------------------------------------------
// Host stand-in
// ---------------------------------------------------------------------------

// The unit tests' scripted host, keeping nothing (memory is measured too) and
// answering every command at once from its rules. What the plug-in reports
// as a problem and every command no rule knows are noted as failures; the
// time spent inside the backend is taken off the plug-in's own time.
class LoadBackend : public testsupport::ScriptedBackend {
public:
    LoadBackend()
    {
        setRecording(false);
        pluginIdValue = 1;
        uuid = kUuid;
        defaultDeviceName = kGateway;
        const ConnectorIdentityPaths paths = connectorIdentityPaths(kUuid, kDefaultProfile);
        const QString prefix = QStringLiteral("c8y.profiles.") + kDefaultProfile + QLatin1Char('.');
        const QString listing = prefix + QStringLiteral("bridge.topic_prefix=")
            + kProfileTopicPrefix + QLatin1Char('\n') + prefix + QStringLiteral("device.cert_path=")
            + paths.certificatePath + QLatin1Char('\n') + prefix + QStringLiteral("device.id=")
            + kGateway + QLatin1Char('\n') + prefix + QStringLiteral("device.key_path=")
            + paths.keyPath + QLatin1Char('\n') + prefix + QStringLiteral("proxy.bind.port=18001\n")
            + prefix + QStringLiteral("url=load.example\n");
        onCommandCall(QStringLiteral(".*"), [this](const QString &command) {
            note(&unknownCommands, command);
            return QString();
        });
        // The rule added last is tried first: most frequent last, since a
        // publish is the command of every value; of two starts that overlap,
        // the longer one after the shorter.
        answer(QStringLiteral("chmod "), QString());
        answer(QStringLiteral("tedge connect c8y --test"),
               QStringLiteral("Connection check to c8y cloud is successful.\n"));
        answer(QStringLiteral("tedge config get c8y.device.key_path"),
               paths.keyPath + QLatin1Char('\n'));
        answer(QStringLiteral("tedge config get c8y.device.cert_path"),
               paths.certificatePath + QLatin1Char('\n'));
        answer(QStringLiteral("tedge config list "), listing);
        answer(QStringLiteral("cat /proc/1/comm"), QStringLiteral("sandbox-init\n"));
        // The mapper probe and its pid look-up: the mapper's pid.
        answer(QStringLiteral("pgrep -u 0,$(id -u tedge 2>/dev/null),$(id -u) -f "),
               QStringLiteral("110\n"));
        answer(QStringLiteral("pgrep -x tedge-agent"), QStringLiteral("126\n"));
        answer(QStringLiteral("pgrep -x mosquitto"), QStringLiteral("24\n"));
        answer(QStringLiteral("sh -lc 'body=$(curl -sf http://127.0.0.1:18001/c8y/inventory/"),
               QString(), QStringLiteral("c8y_Position"));
        answer(QStringLiteral("sh -lc 'body=$(curl -sf http://127.0.0.1:18001/c8y/inventory/"),
               QStringLiteral("1\n"), QStringLiteral("c8y_RequiredAvailability"));
        answer(QStringLiteral("sh -lc 'body=$(curl -sf http://127.0.0.1:18001/c8y/identity/"),
               QStringLiteral("4711\n"));
        answer(QStringLiteral("if openssl x509 "), QStringLiteral("VALID\n"));
        answer(QStringLiteral("command -v openssl"), QStringLiteral("/usr/bin/openssl\n"));
        answer(QStringLiteral("command -v mosquitto_pub"),
               QStringLiteral("/usr/bin/mosquitto_pub\n"));
        answer(QStringLiteral("command -v tedge"), QStringLiteral("/usr/local/bin/tedge\n"));
        answer(QStringLiteral("tedge --version"), QStringLiteral("tedge 2.0.1\n"));
        answer(QStringLiteral("command -v tedge-agent"),
               QStringLiteral("/usr/local/bin/tedge-agent\n"));
        answer(QStringLiteral("curl -s -o /dev/null -w '%{http_code}' "), QStringLiteral("200"));
        answer(QStringLiteral("mosquitto_pub "), QString());
        clearSettings();
    }

    QString executeShellCommand(const QString &command, bool flag) override
    {
        QElapsedTimer timer;
        timer.start();
        const QString output = ScriptedBackend::executeShellCommand(command, flag);
        backendNs.fetch_add(timer.nsecsElapsed(), std::memory_order_relaxed);
        return output;
    }

    bool addPluginItem(ItemInstancePlugin *item) override
    {
        note(&problems, QStringLiteral("unexpected item added: ") + (item ? item->uid : QString()));
        return ScriptedBackend::addPluginItem(item);
    }
    bool setDeviceError(DeviceInstancePlugin &device, const QString &text) override
    {
        if (!text.isEmpty())
            note(&problems, QStringLiteral("device error: ") + text);
        device.lastError = text;
        return true;
    }
    // Forgets what the plug-in stored in the host's settings; the host's own
    // plug-in directory stays.
    void clearSettings()
    {
        settings.clear();
        settings.insert(QStringLiteral("plugin_directory"), QStringLiteral("/opt/NEB/plugins"));
    }
    void logDebug(const QString &source, const QString &message) override
    {
        if (message.startsWith(QLatin1String("Executing async ")))
            jobsRun.fetch_add(1, std::memory_order_relaxed);
        ScriptedBackend::logDebug(source, message);
    }
    void logWarning(const QString &message) override
    {
        note(&problems, QStringLiteral("warning: ") + message);
        ScriptedBackend::logWarning(message);
    }
    void logError(const QString &message) override
    {
        note(&problems, QStringLiteral("error: ") + message);
        ScriptedBackend::logError(message);
    }

    // Empties the counters of one run.
    void reset()
    {
        clearRecords();
        backendNs = 0;
        jobsRun = 0;
        QMutexLocker lock(&m_notesLock);
        problems.clear();
        unknownCommands.clear();
    }
    QStringList failures()
    {
        QMutexLocker lock(&m_notesLock);
        QStringList all = problems;
        for (const QString &command : unknownCommands)
            all << QStringLiteral("unknown command: ") + command;
        return all;
    }

    std::atomic<qint64> backendNs{0};
    std::atomic<long> jobsRun{0};

private:
    // Commands that start with `start` (and hold `holding`, when given).
    void answer(const QString &start, const QString &output, const QString &holding = QString())
    {
        QString pattern = QRegularExpression::escape(start) + QStringLiteral(".*");
        if (!holding.isEmpty())
            pattern = QStringLiteral("(?=.*") + QRegularExpression::escape(holding)
                + QStringLiteral(")") + pattern;
        onCommandMatching(pattern, output);
    }

    void note(QStringList *list, const QString &text)
    {
        QMutexLocker lock(&m_notesLock);
        if (list->size() < 5)
            list->append(text.left(200));
    }

    QMutex m_notesLock;
    QStringList problems;
    QStringList unknownCommands;
};

LoadBackend *host = nullptr;

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

long residentKb()
{
    return statusKb("VmRSS:");
}
long peakKb()
{
    return statusKb("VmHWM:");
}

// Gives freed memory back and restarts the peak from the current size.
void settleMemory()
{
    malloc_trim(0);
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

void clearPluginState()
{
    Cumulocity::clearRuntimeState();
}

void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
}

// The files of an onboarded connector: certificate, key, onboarding mode and
// identity, as a first start-up leaves them.
void writeIdentityFiles()
{
    const ConnectorIdentityPaths paths = connectorIdentityPaths(kUuid, kDefaultProfile);
    writeText(paths.certificatePath,
              "-----BEGIN CERTIFICATE-----\nTUlJQmxvYWQ=\n-----END CERTIFICATE-----\n");
    writeText(paths.keyPath,
              "-----BEGIN PRIVATE KEY-----\nTUlJQmtleQ==\n-----END PRIVATE KEY-----\n");
    writeText(paths.onboardingModePath, "otp\n");
    writeText(paths.identityPath, "{\"device_id\":\"load-gw\",\"tenant\":\"load.example\"}");
    writeText(paths.bridgeConfigPath, "connection edge_to_c8y\n");
}

ItemInstancePlugin makeItem(int deviceId, int id, const QString &uidSuffix, const QString &name,
                            int accessMode)
{
    ItemInstancePlugin item;
    item.id = id;
    item.deviceId = deviceId;
    item.uid = QStringLiteral("%1_%2").arg(deviceId).arg(uidSuffix);
    item.name = name;
    item.enabled = true;
    item.accessMode = accessMode;
    return item;
}

// A device instance as the host keeps it after the first start-up: its three
// internal items and `writable` items the cloud may set.
DeviceInstancePlugin makeDevice(int id, bool childDevices, int writable = 4)
{
    DeviceInstancePlugin device;
    device.id = id;
    device.name = QStringLiteral("Connector %1").arg(id);
    device.address = kTenantAddress;
    device.settings = {{QStringLiteral("use_child_devices"),
                        childDevices ? QStringLiteral("1") : QStringLiteral("0")},
                       {QStringLiteral("location_lat"), QStringLiteral("48.1372")},
                       {QStringLiteral("location_lng"), QStringLiteral("11.5756")},
                       {QStringLiteral("location_alt"), QStringLiteral("519")},
                       {QStringLiteral("device_id"), kGateway},
                       {QStringLiteral("onboarding_mode"), QStringLiteral("1")},
                       {QStringLiteral("one_time_password"), QStringLiteral("otp-load")}};
    const int base = id * 10000;
    device.items << makeItem(id, base + 1, QStringLiteral("TELEMETRY"), QStringLiteral("Telemetry"),
                             2)
                 << makeItem(id, base + 2, QStringLiteral("ALARM"), QStringLiteral("Alarm"), 2)
                 << makeItem(id, base + 3, QStringLiteral("ALARM_CLEAR"),
                             QStringLiteral("Clear Alarm"), 2);
    for (int i = 0; i < writable; ++i) {
        device.items << makeItem(id, base + 10 + i, QStringLiteral("SET%1").arg(i),
                                 QStringLiteral("Setpoint %1").arg(i), 0);
    }
    return device;
}

// The device's memory after a good start-up: profile ready, connection
// verdict fresh, catalogue published.
void markOnboarded(const Cumulocity &plugin, const DeviceInstancePlugin &device)
{
    const QString fingerprint = plugin.buildWritableItemsFingerprint(device);
    const QDateTime testedAt = currentUtc();
    Cumulocity::withDeviceState(device.id, [&](Cumulocity::DeviceState &state) {
        state.profileReady = true;
        state.lastConnectionTestOk = true;
        state.lastConnectionTestAt = testedAt;
        state.writableItemsSynced = true;
        state.writableItemsFingerprint = fingerprint;
    });
}

DataItem telemetry(const DeviceInstancePlugin &device, const QString &name, const QString &value,
                   const QString &sourceDevice = QString())
{
    DataItem data;
    data.item = device.items.at(0);
    data.sourceItem.name = name;
    data.sourceDevice.name = sourceDevice;
    data.sourcePlugin.pluginName = QStringLiteral("load");
    data.values.insert(QStringLiteral("value"), value);
    data.timestamp = currentUtc();
    return data;
}

void writeSpool(int count, int first)
{
    QDir().mkpath(kPendingWriteCommandDir);
    for (int i = 0; i < count; ++i) {
        const int n = first + i;
        writeText(
            QStringLiteral("%1/cmd-%2-%3.json")
                .arg(kPendingWriteCommandDir)
                .arg(1772359200000LL + n)
                .arg(n, 32, 16, QLatin1Char('0')),
            QStringLiteral(
                R"({"device_external_id":"load-gw","target":"uid:1_SET%1","value":"%2","created_at":1772359200.5})")
                .arg(n % 4)
                .arg(n)
                .toUtf8());
    }
}

// Runs the application's queued jobs until `jobs` of them have run.
void runQueuedJobs(long jobs)
{
    while (host->jobsRun.load() < jobs)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// ---------------------------------------------------------------------------
// Measuring
// ---------------------------------------------------------------------------

constexpr int kRepeats = 3; // the fastest counts
long largestPeakKb = 0; // largest resident size seen at any measurement

struct Sample {
    int count = 0;
    double ownMs = 0; // wall time minus time inside the backend
    double commands = 0; // per unit
    long peakGrowthKb = 0; // peak resident size above the size before the run
};

// One run of `work` at `count` units: `prepare` (not measured) sets up, then
// `work` is timed. The fastest of `repeats` runs counts; memory is the
// largest peak growth seen.
Sample measure(int count, int repeats, const std::function<void()> &prepare,
               const std::function<bool()> &work, QStringList *failures)
{
    // Unmeasured first pass: one-time allocations (resources, caches of Qt)
    // would otherwise count as growth of the first run.
    prepare();
    work();
    Sample sample;
    sample.count = count;
    sample.ownMs = -1;
    for (int r = 0; r < repeats; ++r) {
        prepare();
        settleMemory();
        const long before = residentKb();
        host->reset();
        QElapsedTimer timer;
        timer.start();
        const bool ok = work();
        const qint64 elapsed = timer.nsecsElapsed();
        const double own = double(elapsed - host->backendNs.load()) / 1e6;
        if (sample.ownMs < 0 || own < sample.ownMs)
            sample.ownMs = own;
        sample.commands = double(host->commandCount()) / count;
        const long peak = peakKb();
        sample.peakGrowthKb = std::max(sample.peakGrowthKb, peak - before);
        largestPeakKb = std::max(largestPeakKb, peak);
        if (!ok)
            failures->append(QStringLiteral("a call returned false at count %1").arg(count));
        for (const QString &failure : host->failures())
            failures->append(QStringLiteral("at count %1: ").arg(count) + failure);
    }
    return sample;
}

int failuresSeen = 0;

void report(const char *title, const char *unit, const std::vector<Sample> &samples,
            const QStringList &failures)
{
    std::printf(
        "\n### %s\n\n| %s | own time ms | own µs per %s | commands per %s | peak RSS growth kB | "
        "kB per %s |\n|---:|---:|---:|---:|---:|---:|\n",
        title, unit, unit, unit, unit);
    for (const Sample &s : samples) {
        std::printf("| %d | %.1f | %.2f | %.1f | %ld | %.2f |\n", s.count, s.ownMs,
                    s.ownMs * 1000.0 / s.count, s.commands, s.peakGrowthKb,
                    double(s.peakGrowthKb) / s.count);
    }
    // Per-unit cost at the largest count over the smallest and the next
    // smaller one; 1.00 is flat, below 1 the fixed cost of a call spreads.
    const Sample &large = samples.back();
    auto perUnit = [](const Sample &s) { return s.ownMs / s.count; };
    std::printf("\nPer-%s time ratio: %d vs %d = %.2f", unit, large.count, samples.front().count,
                perUnit(large) / perUnit(samples.front()));
    if (samples.size() > 2) {
        const Sample &middle = samples.at(samples.size() - 2);
        std::printf(", %d vs %d = %.2f", large.count, middle.count,
                    perUnit(large) / perUnit(middle));
    }
    std::printf(" (1.00 = flat)\n");
    for (int i = 0; i < failures.size() && i < 5; ++i)
        std::printf("FAILURE: %s\n", qPrintable(failures.at(i)));
    if (failures.size() > 5)
        std::printf("FAILURE: ... %d more\n", int(failures.size()) - 5);
    failuresSeen += failures.size();
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Scenarios
// ---------------------------------------------------------------------------

// init with N device instances, then the 2N deferred jobs it queues (a host
// restart: the connector is onboarded, the plug-in's memory is empty).
void scenarioInit(const std::vector<int> &counts)
{
    std::vector<Sample> samples;
    QStringList failures;
    for (int count : counts) {
        std::unique_ptr<Cumulocity> plugin;
        samples.push_back(measure(
            count, kRepeats,
            [&]() {
                plugin.reset();
                clearPluginState();
                host->clearSettings();
                QFile::remove(kWritableItemsStatePath);
                host->devices.clear();
                for (int i = 1; i <= count; ++i)
                    host->devices << makeDevice(i, i % 2 == 0);
                plugin = std::make_unique<Cumulocity>();
            },
            [&]() {
                const bool ok = plugin->init();
                runQueuedJobs(2L * count);
                return ok;
            },
            &failures));
    }
    host->devices.clear();
    report("init with N device instances (with their deferred jobs)", "device", samples, failures);
}

// One cycle of one device whose N values come from N source devices: the
// first cycle registers every child, the second finds them all cached.
void scenarioChildren(const std::vector<int> &counts)
{
    std::vector<Sample> cold;
    std::vector<Sample> warm;
    QStringList failures;
    for (int count : counts) {
        Cumulocity plugin;
        LogList list;
        list.device = makeDevice(1, true);
        for (int i = 0; i < count; ++i) {
            list.dataItems << telemetry(list.device, QStringLiteral("Temp"), QString::number(i),
                                        QStringLiteral("Child %1").arg(i));
        }
        auto prepare = [&]() {
            clearPluginState();
            markOnboarded(plugin, list.device);
        };
        cold.push_back(measure(
            count, kRepeats, prepare, [&]() { return plugin.writeData(&list); }, &failures));
        warm.push_back(measure(
            count, kRepeats,
            [&]() {
                prepare();
                plugin.writeData(&list);
            },
            [&]() { return plugin.writeData(&list); }, &failures));
    }
    report("one cycle with N child devices, first cycle (registration)", "child", cold, failures);
    report("one cycle with N child devices, next cycle (cached)", "child", warm, QStringList());
}

// One cycle of N values on the main device.
void scenarioValues(const std::vector<int> &counts)
{
    std::vector<Sample> samples;
    QStringList failures;
    for (int count : counts) {
        Cumulocity plugin;
        LogList list;
        list.device = makeDevice(1, false);
        for (int i = 0; i < count; ++i) {
            list.dataItems << telemetry(list.device, QStringLiteral("Value %1").arg(i % 50),
                                        QString::number(i * 0.25));
        }
        samples.push_back(measure(
            count, kRepeats,
            [&]() {
                clearPluginState();
                markOnboarded(plugin, list.device);
            },
            [&]() { return plugin.writeData(&list); }, &failures));
    }
    report("one cycle with N values", "value", samples, failures);
}

// One read that takes in N spool files and hands them to the host.
void scenarioSpool(const std::vector<int> &counts)
{
    std::vector<Sample> samples;
    QStringList failures;
    for (int count : counts) {
        Cumulocity plugin;
        LogList list;
        host->devices = {makeDevice(1, false)};
        samples.push_back(measure(
            count, kRepeats,
            [&]() {
                clearPluginState();
                list = LogList();
                list.device = host->devices.first();
                markOnboarded(plugin, list.device);
                writeSpool(count, 0);
            },
            [&]() { return plugin.readData(&list) && list.dataItems.size() == count; }, &failures));
    }
    host->devices.clear();
    report("one read taking in N spool files", "file", samples, failures);
}

// N cycles in a row (write and read of one device, ten values on the main
// device and three children, an alarm and its clear, a cloud write every
// tenth cycle), with one second passing per cycle so every cache expires
// and is renewed on its own schedule. Resident size is sampled after warm-up.
void scenarioCycles(int cycles, int warmup)
{
    QDateTime now = QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0), Qt::UTC);
    setClockForTesting([&now]() { return now; });
    clearPluginState();
    Cumulocity plugin;
    const DeviceInstancePlugin device = makeDevice(1, true);
    host->devices = {device};
    markOnboarded(plugin, device);

    QStringList failures;
    std::vector<std::pair<int, long>> rss;
    long baseline = 0;
    QElapsedTimer timer;
    qint64 measuredNs = 0;
    qint64 backendNs = 0;
    host->reset();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        now = now.addSecs(1);
        if (cycle == warmup + 1) {
            malloc_trim(0);
            baseline = residentKb();
            rss.emplace_back(cycle - 1, baseline);
            host->backendNs = 0;
            measuredNs = 0;
        }
        LogList write;
        write.device = device;
        for (int i = 0; i < 10; ++i) {
            write.dataItems << telemetry(device, QStringLiteral("Value %1").arg(i),
                                         QString::number(cycle + i),
                                         i < 3 ? QStringLiteral("Child %1").arg(i) : QString());
        }
        DataItem alarm;
        alarm.item = device.items.at(cycle % 2 ? 1 : 2); // raised, then cleared
        alarm.sourceItem.name = QStringLiteral("Overheat");
        alarm.values.insert(QStringLiteral("value"),
                            QStringLiteral("{\"text\":\"Too hot\",\"severity\":\"major\"}"));
        write.dataItems << alarm;
        if (cycle % 10 == 0)
            writeSpool(1, cycle);

        timer.start();
        LogList read;
        read.device = device;
        const bool ok = plugin.writeData(&write) && plugin.readData(&read);
        measuredNs += timer.nsecsElapsed();
        if (!ok && failures.size() < 5)
            failures << QStringLiteral("cycle %1 returned false").arg(cycle);
        if (cycle > warmup && (cycle - warmup) % (std::max(1, (cycles - warmup) / 10)) == 0) {
            malloc_trim(0);
            rss.emplace_back(cycle, residentKb());
        }
    }
    backendNs = host->backendNs.load();
    for (const QString &failure : host->failures())
        failures << failure;
    setClockForTesting({});
    host->devices.clear();

    const int measured = cycles - warmup;
    std::printf("\n### %d cycles in a row (write of 11 values + read, one second apart)\n\n"
                "| after cycle | resident kB | growth since warm-up kB |\n|---:|---:|---:|\n",
                cycles);
    for (const auto &point : rss)
        std::printf("| %d | %ld | %ld |\n", point.first, point.second, point.second - baseline);
    std::printf("\nOwn time per cycle after warm-up: %.1f µs; growth over %d cycles: %ld kB "
                "(%.3f kB per 1,000 cycles)\n",
                double(measuredNs - backendNs) / 1e3 / measured, measured,
                rss.back().second - baseline,
                double(rss.back().second - baseline) * 1000.0 / measured);
    for (const QString &failure : failures)
        std::printf("FAILURE: %s\n", qPrintable(failure));
    failuresSeen += failures.size();
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (::getpid() != 1) {
        std::fprintf(stderr, "Run this under edge/isolate: edge/isolate %s [--smoke]\n", argv[0]);
        return 2;
    }
    bool smoke = false;
    QString only;
    std::vector<int> counts; // replaces the counts of the scenarios run
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--counts") == 0 && i + 1 < argc) {
            for (const QString &count : QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(',')))
                counts.push_back(count.toInt());
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--smoke] [--only init|children|values|spool|cycles] [--counts N,N,...]\n",
                argv[0]);
            return 2;
        }
    }

    // The application object gives the deferred jobs their event loop.
    QCoreApplication application(argc, argv);
    LoadBackend backend;
    host = &backend;
    neb::setBackend(&backend);
    resetMqttPublisherForTesting();
    writeIdentityFiles();

    std::printf("# load_scaling%s (RSS at start: %ld kB)\n", smoke ? " --smoke" : "", residentKb());
    auto wanted = [&](const char *name) { return only.isEmpty() || only == QLatin1String(name); };
    auto pick = [&](std::vector<int> quick, std::vector<int> full) {
        return !counts.empty() ? counts : (smoke ? quick : full);
    };
    if (wanted("init"))
        scenarioInit(pick({1, 5}, {1, 10, 100}));
    if (wanted("children"))
        scenarioChildren(pick({5, 50}, {10, 100, 1000}));
    if (wanted("values"))
        scenarioValues(pick({10, 100}, {100, 1000, 10000}));
    if (wanted("spool"))
        scenarioSpool(pick({10, 100}, {100, 1000, 10000}));
    if (wanted("cycles")) {
        const int cycles = !counts.empty() ? counts.back() : (smoke ? 300 : 10000);
        scenarioCycles(cycles, cycles / 10);
    }
    std::printf("\nLargest peak RSS of a measured run: %ld kB\n",
                std::max(largestPeakKb, peakKb()));

    neb::setBackend(nullptr);
    host = nullptr;
    return failuresSeen == 0 ? 0 : 1;
}
