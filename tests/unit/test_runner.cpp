// neb-host, run as a program: the host state it keeps in HOST.json, the op
// lines it prints, its log and command trace, its threads, and how it treats
// bad input. Most tests drive the probe plug-in built next to the runner,
// which reports what the runner handed it; the registration tests drive the
// real plug-in.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// GoogleTest finds PrintTo through the namespace of its argument. QString is a global type, so
// this function has to stay outside the unnamed namespace below, or failed comparisons would not
// print the text in quotes.
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}

namespace {

// Both paths are macros that the build has to define as string literals, because QStringLiteral
// accepts nothing else.
const QString kRunnerPath = QStringLiteral(NEB_RUNNER_PATH);
const QString kPluginPath = QStringLiteral(NEB_PLUGIN_PATH);

// Takes the directory of the runner and appends the library name, so /b/neb-host gives
// /b/libneb-host-probe.so. The two binaries must therefore end up in the same directory.
QString probePluginPath()
{
    return QFileInfo(kRunnerPath).absolutePath() + QStringLiteral("/libneb-host-probe.so");
}

// Malformed text, or JSON that is not an object, gives an empty object. A test then fails on the
// member it compares and needs no error handling of its own.
QJsonObject parseObject(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Compact form keeps an object on one line in a failure message.
QString show(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Every non-empty line must be one JSON object; `bad` collects the others.
QList<QJsonObject> jsonLines(const QByteArray &data, QStringList *bad = nullptr)
{
    QList<QJsonObject> lines;
    // Output that ends in a newline yields one more, empty piece here, which the blank check below
    // skips.
    for (const QByteArray &line : data.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // An array is valid JSON too and parses without an error, so the object test is needed as
        // well.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            // Without a collector a bad line is dropped silently. Callers that care about the
            // format pass a list and check that it stays empty.
            if (bad)
                bad->append(QString::fromUtf8(line));
            continue;
        }
        lines.append(document.object());
    }
    return lines;
}

// Everything a test can see of one runner process. The defaults describe a process that never
// started, so an early return from run() already carries a failing result.
struct RunResult {
    bool finished = false;
    // Stays at -1 when the process did not start, and is set to -1 when it crashed or was killed,
    // so it cannot be mistaken for a normal exit with 0.
    int exitCode = -1;
    QByteArray out;
    // Standard error, which also holds the log lines when a run is given no --log argument.
    QByteArray err;
    QList<QJsonObject> lines; // standard output, one object per op

    // Builds the text shown when an assertion fails. The two outputs go in with one arg() call,
    // which replaces both places in a single pass. With separate calls, a "%3" inside standard
    // output would be taken for a place to fill.
    QString describe() const
    {
        return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3")
            .arg(exitCode)
            .arg(QString::fromUtf8(out), QString::fromUtf8(err));
    }
};

// The probe's host: two devices, items with every member set, two files.
const char kProbeHost[] = R"({
  "uuid": "u-1",
  "defaultDeviceName": "gw",
  "pluginId": 9,
  "settings": {"probe_in": "x"},
  "files": [
    {"id": 4, "name": "Old", "description": "old file", "fileName": "old.txt"},
    {"id": 6, "name": "Keep", "description": "kept file", "fileName": "keep.txt"}
  ],
  "devices": [
    {"id": 5, "name": "Five", "address": "five.example", "lastError": "old error",
     "settings": {"device_id": "d5"},
     "items": [
       {"id": 77, "uid": "temp", "name": "Temp", "description": "Temperature", "unit": "C",
        "enabled": true, "accessMode": 0, "settings": {"item_prescript": "p"},
        "mappings": [{"id": 3, "kind": 1, "selector": 2, "values": {"value": "v"}}]},
       {"id": 80, "uid": "pressure", "name": "Pressure"}
     ]},
    {"id": 6, "name": "Six"}
  ]
})";

// Gives each test its own temporary directory, where the host file, the script and the log live.
// The helpers fall into two groups: run() and runScript() start the runner and wait for its end,
// and the others read back the files it left. GoogleTest builds a new fixture object for each
// test, so no file carries over to the next.
class RunnerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with a directory
    // that could not be created.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Replaces the whole file. ASSERT macros need a function that returns void, and a failing one
    // leaves this helper but not the test that called it.
    void writeFile(const QString &name, const QByteArray &data) const
    {
        // The file is closed when this object goes out of scope, which flushes the data before a
        // runner is started on it.
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
    }

    // A file that cannot be opened reads as empty, so callers cannot tell it from an empty file.
    // Tests that care about existence ask QFile::exists.
    QByteArray readFile(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Reads the file again on each call, so it shows the state on disk at that moment. Keep a copy
    // of the result when a test needs the state of an earlier run.
    QJsonObject host() const { return parseObject(readFile(QStringLiteral("host.json"))); }

    // Looks the device up by id and not by its place in the array. An unknown id gives an empty
    // object, and the comparison that follows then fails on the missing member.
    QJsonObject hostDevice(int id) const
    {
        for (const QJsonValue &device : host().value(QStringLiteral("devices")).toArray()) {
            if (device.toObject().value(QStringLiteral("id")).toInt() == id)
                return device.toObject();
        }
        return {};
    }

    // Finds an item by uid within one device, because tests know the uid while a new item's id is
    // given by the host. The first match wins, and no match gives an empty object.
    QJsonObject hostItem(int deviceId, const QString &uid) const
    {
        for (const QJsonValue &item :
             hostDevice(deviceId).value(QStringLiteral("items")).toArray()) {
            if (item.toObject().value(QStringLiteral("uid")).toString() == uid)
                return item.toObject();
        }
        return {};
    }

    // Lines that are not JSON objects are left out here without notice. The log format test calls
    // jsonLines() itself to catch those.
    QList<QJsonObject> logLines(const QString &name = QStringLiteral("log.jsonl")) const
    {
        return jsonLines(readFile(name));
    }

    // Returns the messages in the order they were logged, which tests rely on when they take the
    // first one. An empty level selects every line.
    QStringList logMessages(const QString &level = QString()) const
    {
        QStringList messages;
        for (const QJsonObject &line : logLines()) {
            if (level.isEmpty() || line.value(QStringLiteral("level")).toString() == level)
                messages << line.value(QStringLiteral("message")).toString();
        }
        return messages;
    }

    // Starts the runner directly, without a shell, and waits for it to end. Arguments therefore
    // need no quoting, and paths with spaces work. Check `finished` before the exit code: it is
    // false both when the start failed and when the time ran out.
    RunResult run(const QStringList &arguments, const QString &standardInput = QString()) const
    {
        QProcess process;
        // A file that the runner creates under a relative name lands in the temporary directory,
        // where strayFiles() can see it.
        process.setWorkingDirectory(dir.path());
        // Without an input file the runner reads from the null device. It gets end of file at once
        // and cannot hang on the input of whoever started the tests.
        process.setStandardInputFile(standardInput.isEmpty() ? QProcess::nullDevice()
                                                             : standardInput);
        process.start(kRunnerPath, arguments);
        RunResult result;
        // The runner gets ten seconds to start. After that the untouched defaults are returned,
        // with finished false and exit code -1.
        if (!process.waitForStarted(10000))
            return result;
        // Five minutes is a limit for a runner that hangs, not an expected duration. The scripts
        // here need seconds at most.
        result.finished = process.waitForFinished(300000);
        if (!result.finished) {
            // Killing is followed by a short wait, so that the process has ended and its output up
            // to then can still be read for the failure message.
            process.kill();
            process.waitForFinished(5000);
        }
        // exitCode() means something just after a normal exit, so a crash or a kill is turned into
        // -1.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        // Lines of standard output that are not JSON objects are missing from this list. Tests
        // that compare its size therefore print describe(), which holds the raw text.
        result.lines = jsonLines(result.out);
        return result;
    }

    // Writes the host file and the script, then runs the plug-in on them
    // with the log in log.jsonl.
    RunResult runScript(const QString &plugin, const QByteArray &hostJson, const QByteArray &script,
                        const QStringList &extra = {}) const
    {
        // Overwrites the host file on each call. A test that needs the state of an earlier run to
        // carry over has to call run() directly.
        writeFile(QStringLiteral("host.json"), hostJson);
        writeFile(QStringLiteral("script.jsonl"), script);
        // The extra arguments come last, after the four standard pairs, so a test can add an
        // option such as --no-app without repeating the rest.
        return run(QStringList{QStringLiteral("--plugin"), plugin, QStringLiteral("--host"),
                               path(QStringLiteral("host.json")), QStringLiteral("--script"),
                               path(QStringLiteral("script.jsonl")), QStringLiteral("--log"),
                               path(QStringLiteral("log.jsonl"))}
                   + extra);
    }

    // Files in the directory apart from the given ones (e.g. a left-over
    // temporary file of a host-state write).
    QStringList strayFiles(const QStringList &expected) const
    {
        QStringList stray;
        // Hidden files are included because a temporary file may have a name that starts with a
        // dot. Directories are not looked at.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden)) {
            if (!expected.contains(name))
                stray << name;
        }
        return stray;
    }

    // The directory and its content are removed when the fixture is destroyed.
    QTemporaryDir dir;
};

// Builds the line expected from an op that prints no more than its name and its result. JSON
// objects compare as a whole, so an additional member in the real line makes the comparison fail.
QJsonObject op(const QString &name, const QJsonValue &result)
{
    return QJsonObject{{QStringLiteral("op"), name}, {QStringLiteral("result"), result}};
}

// ---------------------------------------------------------------------------
// The real plug-in's registration
// ---------------------------------------------------------------------------

// Two devices: device 3 with a user item, device 9 already holding its alarm
// item under the internal uid.
const char kTwoDeviceHost[] = R"({
  "uuid": "0f0e0d0c-1111-2222-3333-444455556666",
  "defaultDeviceName": "gw-test",
  "devices": [
    {"id": 3, "name": "Connector 3", "address": "",
     "items": [{"id": 40, "uid": "user_item", "name": "Pump", "enabled": true}]},
    {"id": 9, "name": "Connector 9", "address": "",
     "items": [{"id": 12, "uid": "9_ALARM", "name": "My alarm", "enabled": true, "accessMode": 2}]}
  ]
})";

// One device column as the plug-in should register it. The test compares by position, so the order
// of the expected list matters.
struct ExpectedColumn {
    const char *name;
    int dataType;
    const char *defaultValue;
    const char *description;
    // Pairs of shown text and stored value. An empty list stands for a column with free input.
    QList<QPair<QString, QString>> selection;
};

TEST_F(RunnerTest, InitRecordsTheSevenDeviceColumnsAndTheRegistrationCall)
{
    const RunResult result = runScript(kPluginPath, kTwoDeviceHost, "{\"op\":\"init\"}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 1) << result.describe().toStdString();
    // Exactly one line is printed for the one op, and it carries nothing but the op and its
    // result.
    EXPECT_EQ(result.lines.at(0), op(QStringLiteral("init"), true));

    const QJsonObject plugin = host().value(QStringLiteral("plugin")).toObject();
    EXPECT_EQ(plugin.value(QStringLiteral("name")).toString(), QStringLiteral("cumulocity"));
    // Comparing with a QJsonValue checks the type too. A number written as the text "24", or a
    // missing member, does not pass, whereas toInt() would have hidden the difference.
    EXPECT_EQ(plugin.value(QStringLiteral("number")), QJsonValue(24));
    EXPECT_EQ(plugin.value(QStringLiteral("flag1")), QJsonValue(true));
    EXPECT_EQ(plugin.value(QStringLiteral("flag2")), QJsonValue(false));
    EXPECT_EQ(plugin.value(QStringLiteral("flag3")), QJsonValue(true));
    EXPECT_EQ(plugin.value(QStringLiteral("number2")), QJsonValue(60));
    // The empty array has to be there. A missing member is an undefined value, which is not equal
    // to an empty array.
    EXPECT_EQ(plugin.value(QStringLiteral("columns1")), QJsonValue(QJsonArray()));
    EXPECT_EQ(plugin.value(QStringLiteral("columns2")), QJsonValue(QJsonArray()));
    EXPECT_EQ(plugin.value(QStringLiteral("columns4")), QJsonValue(QJsonArray()));

    // The spelling of the descriptions, including the doubled "for", has to match what the plug-in
    // registers character by character.
    const QList<ExpectedColumn> expected = {
        {"use_child_devices",
         6,
         "1",
         "Create child devices in Cumulocity for each mapped device",
         {{QStringLiteral("Yes"), QStringLiteral("1")},
          {QStringLiteral("No"), QStringLiteral("0")}}},
        {"location_lat", 5, "", "Latitude for for positioning (optional)", {}},
        {"location_lng", 5, "", "Longitude for for positioning (optional)", {}},
        {"location_alt", 5, "", "Altitude for positioning (optional)", {}},
        // The default device name comes from the host file.
        {"device_id",
         2,
         "gw-test",
         "Device identifier used by the Cumulocity connector profile",
         {}},
        {"onboarding_mode",
         0,
         "1",
         "How this device should onboard to Cumulocity",
         {{QStringLiteral("Manual certificate"), QStringLiteral("0")},
          {QStringLiteral("One-time password (OTP)"), QStringLiteral("1")}}},
        {"one_time_password", 2, "", "One-time password used when onboarding mode is OTP", {}},
    };
    const QJsonArray columns = plugin.value(QStringLiteral("columns3")).toArray();
    // Asserted so that the loop does not run over lists of different length. The message prints
    // the whole plug-in record.
    ASSERT_EQ(columns.size(), expected.size()) << show(plugin).toStdString();
    for (int i = 0; i < expected.size(); ++i) {
        // Names the column in each failure inside the loop, which an index alone would not do.
        SCOPED_TRACE(expected.at(i).name);
        const QJsonObject column = columns.at(i).toObject();
        EXPECT_EQ(column.value(QStringLiteral("name")).toString(),
                  QString::fromUtf8(expected.at(i).name));
        EXPECT_EQ(column.value(QStringLiteral("dataType")), QJsonValue(expected.at(i).dataType));
        EXPECT_EQ(column.value(QStringLiteral("number")), QJsonValue(0));
        EXPECT_EQ(column.value(QStringLiteral("defaultValue")).toString(),
                  QString::fromUtf8(expected.at(i).defaultValue));
        EXPECT_EQ(column.value(QStringLiteral("description")).toString(),
                  QString::fromUtf8(expected.at(i).description));
        // Turns the pairs into the form of the host file: Yes and 1 become
        // {"shownText":"Yes","storedValue":"1"}. A column without pairs must hold an empty array.
        QJsonArray selection;
        for (const auto &pair : expected.at(i).selection) {
            selection.append(QJsonObject{{QStringLiteral("shownText"), pair.first},
                                         {QStringLiteral("storedValue"), pair.second}});
        }
        EXPECT_EQ(column.value(QStringLiteral("selectionValues")), QJsonValue(selection));
    }
}

TEST_F(RunnerTest, InitAddsTheMissingInternalItemsOfBothDevicesUnderFreshIds)
{
    const RunResult result = runScript(kPluginPath, kTwoDeviceHost, "{\"op\":\"init\"}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();

    // The full order of uids after init: items the host had come first, then the added ones as
    // telemetry, alarm and alarm clear. Device 9 already has 9_ALARM, so it gains two items where
    // device 3 gains three.
    const QList<QPair<int, QStringList>> expectedUids = {
        {3, {"user_item", "3_TELEMETRY", "3_ALARM", "3_ALARM_CLEAR"}},
        {9, {"9_ALARM", "9_TELEMETRY", "9_ALARM_CLEAR"}},
    };
    QList<int> freshIds;
    for (const auto &device : expectedUids) {
        // The trace tells the two devices apart, since the same checks run for both.
        SCOPED_TRACE(device.first);
        QStringList uids;
        for (const QJsonValue &item :
             hostDevice(device.first).value(QStringLiteral("items")).toArray())
            uids << item.toObject().value(QStringLiteral("uid")).toString();
        // Comparing the whole list catches a missing item, a second copy and a changed order at
        // once.
        EXPECT_EQ(uids, device.second);
        // mid(1) skips the first uid, which for both devices is the item the host file already
        // had. What remains is 3 + 2 = 5 new items.
        for (const QString &uid : device.second.mid(1))
            freshIds << hostItem(device.first, uid).value(QStringLiteral("id")).toInt();
    }
    // Larger than every id the host had (40 and 12), unique, in creation order.
    ASSERT_EQ(freshIds.size(), 5);
    for (int i = 0; i < freshIds.size(); ++i) {
        // 40 is the highest id in the host file, on device 3. The new items of device 9 must
        // exceed it as well, although the highest id on that device was 12.
        EXPECT_GT(freshIds.at(i), 40);
        // Each id has to be larger than the one before, which also rules out duplicates within a
        // device and across the two.
        if (i > 0) {
            EXPECT_GT(freshIds.at(i), freshIds.at(i - 1));
        }
    }

    // One added item is checked member by member, as an example of what the host records for a new
    // item.
    const QJsonObject telemetry = hostItem(3, QStringLiteral("3_TELEMETRY"));
    EXPECT_EQ(telemetry.value(QStringLiteral("name")).toString(), QStringLiteral("Telemetry"));
    EXPECT_EQ(telemetry.value(QStringLiteral("description")).toString(),
              QStringLiteral("Auto added telemetry mapping item. Do NOT change UID."));
    EXPECT_EQ(telemetry.value(QStringLiteral("enabled")), QJsonValue(true));
    EXPECT_EQ(telemetry.value(QStringLiteral("accessMode")), QJsonValue(2));
    // The item the host already had is left as it was.
    EXPECT_EQ(hostItem(9, QStringLiteral("9_ALARM")).value(QStringLiteral("name")).toString(),
              QStringLiteral("My alarm"));
    // The old id shows that the record was found and kept, not replaced by a new one with the same
    // uid.
    EXPECT_EQ(hostItem(9, QStringLiteral("9_ALARM")).value(QStringLiteral("id")), QJsonValue(12));
}

TEST_F(RunnerTest, RepeatedInitFindsTheRecordedItemsAndAddsNoneTwice)
{
    // Once in one run after the object was destroyed, once in a second run.
    RunResult result = runScript(kPluginPath, kTwoDeviceHost,
                                 "{\"op\":\"init\"}\n{\"op\":\"unload\"}\n{\"op\":\"init\"}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    EXPECT_EQ(
        result.lines,
        (QList<QJsonObject>{op(QStringLiteral("init"), true), op(QStringLiteral("unload"), true),
                            op(QStringLiteral("init"), true)}));
    // Device 3 has 1 + 3 items and device 9 has 1 + 2, the same as after a single init. A second
    // init that missed the recorded items would give more.
    EXPECT_EQ(hostDevice(3).value(QStringLiteral("items")).toArray().size(), 4);
    EXPECT_EQ(hostDevice(9).value(QStringLiteral("items")).toArray().size(), 3);

    // Taken before the second run, because that run works on the same host.json.
    const QByteArray afterFirstRun = readFile(QStringLiteral("host.json"));
    // Just the script is replaced. runScript() would write the original host file again, and the
    // second process would then find none of the items that the first one recorded.
    writeFile(QStringLiteral("script.jsonl"), "{\"op\":\"init\"}\n");
    result = run({QStringLiteral("--plugin"), kPluginPath, QStringLiteral("--host"),
                  path(QStringLiteral("host.json")), QStringLiteral("--script"),
                  path(QStringLiteral("script.jsonl")), QStringLiteral("--log"),
                  path(QStringLiteral("log.jsonl"))});
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    // Compares the items as whole objects, so ids and texts must be unchanged too, not just their
    // number. Device 3 is the first entry of the array, hence at(0).
    EXPECT_EQ(hostDevice(3).value(QStringLiteral("items")).toArray(),
              parseObject(afterFirstRun)
                  .value(QStringLiteral("devices"))
                  .toArray()
                  .at(0)
                  .toObject()
                  .value(QStringLiteral("items"))
                  .toArray());
    EXPECT_EQ(hostDevice(9).value(QStringLiteral("items")).toArray().size(), 3);
}

// ---------------------------------------------------------------------------
// Ops, host calls and threads, through the probe plug-in
// ---------------------------------------------------------------------------

TEST_F(RunnerTest, WriteHandsTheNamedItemsWithTheirSourcesAndKeepsTheLastError)
{
    // One write op that covers the ways to name an item and to give a value. The uid "temp" and
    // the id 80 both work as names, one item may appear several times, and the last entry has no
    // value at all.
    const RunResult result = runScript(
        probePluginPath(), kProbeHost,
        R"({"op":"write","device":5,"items":[)"
        R"({"item":"temp","value":21.5,"sourceDevice":{"name":"Boiler 1","address":"b1"},)"
        R"("sourceItem":{"name":"T"},"sourcePlugin":{"pluginName":"modbus"},"mappingId":3,"mappingSelector":2},)"
        R"({"item":80,"value":42},{"item":80,"value":0.1},{"item":"pressure","value":"on"},{"item":"temp"}]})"
        "\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 1) << result.describe().toStdString();
    // The 5 in "written 5" is the number of data items handed over, not the device id: in the
    // parallel test below device 5 gets one item and reports "written 1".
    EXPECT_EQ(result.lines.at(0),
              (QJsonObject{{QStringLiteral("op"), QStringLiteral("write")},
                           {QStringLiteral("device"), 5},
                           {QStringLiteral("result"), true},
                           {QStringLiteral("lastError"), QStringLiteral("written 5")}}));
    // The host keeps the text the plug-in left.
    EXPECT_EQ(hostDevice(5).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("written 5"));

    QStringList reports =
        logMessages(QStringLiteral("info")).filter(QRegularExpression(QStringLiteral("^write ")));
    // There must be a single report, since at(0) is used for everything that follows.
    ASSERT_EQ(reports.size(), 1);
    // The probe logs the word "write", a space and a JSON object, so dropping the first six
    // characters leaves the JSON.
    const QJsonObject report = parseObject(reports.at(0).mid(6).toUtf8());
    EXPECT_EQ(report.value(QStringLiteral("deviceId")), QJsonValue(5));
    EXPECT_EQ(report.value(QStringLiteral("deviceName")).toString(), QStringLiteral("Five"));
    EXPECT_EQ(report.value(QStringLiteral("deviceAddress")).toString(),
              QStringLiteral("five.example"));
    // The text from the host file reaches the plug-in before the call replaces it, so the old text
    // is seen here and the new one in the op line.
    EXPECT_EQ(report.value(QStringLiteral("lastErrorIn")).toString(), QStringLiteral("old error"));
    // Counts the items of the device in the host file, which are two, and not the five data items
    // of this op.
    EXPECT_EQ(report.value(QStringLiteral("itemCount")), QJsonValue(2));
    // write is called on the script's thread, not the event-loop thread.
    EXPECT_EQ(report.value(QStringLiteral("applicationThread")), QJsonValue(false));

    // Builds one data item as the probe reports it. The time itself changes from run to run, so
    // the report says just whether it is valid, and that is expected to be true for each item.
    auto entry = [](int itemId, const char *uid, const char *itemName, bool hasValue,
                    const char *value, const char *sourceDevice, const char *sourceAddress,
                    const char *sourceItem, const char *sourcePlugin, int mappingId, int selector) {
        return QJsonObject{
            {QStringLiteral("itemId"), itemId},
            {QStringLiteral("uid"), QString::fromUtf8(uid)},
            {QStringLiteral("itemName"), QString::fromUtf8(itemName)},
            {QStringLiteral("hasValue"), hasValue},
            {QStringLiteral("value"), QString::fromUtf8(value)},
            {QStringLiteral("sourceDeviceName"), QString::fromUtf8(sourceDevice)},
            {QStringLiteral("sourceDeviceAddress"), QString::fromUtf8(sourceAddress)},
            {QStringLiteral("sourceItemName"), QString::fromUtf8(sourceItem)},
            {QStringLiteral("sourcePluginName"), QString::fromUtf8(sourcePlugin)},
            {QStringLiteral("mappingId"), mappingId},
            {QStringLiteral("mappingSelector"), selector},
            {QStringLiteral("timestampValid"), true}};
    };
    // Values arrive as text in their short form: 21.5 becomes "21.5", 42 stays "42" without
    // decimals, and 0.1 stays "0.1". An entry without a mapping gets id -1 and selector 0, and one
    // without sources gets empty names. The last entry has hasValue false, which sets it apart
    // from an empty text.
    const QJsonArray expected = {
        entry(77, "temp", "Temp", true, "21.5", "Boiler 1", "b1", "T", "modbus", 3, 2),
        entry(80, "pressure", "Pressure", true, "42", "", "", "", "", -1, 0),
        entry(80, "pressure", "Pressure", true, "0.1", "", "", "", "", -1, 0),
        entry(80, "pressure", "Pressure", true, "on", "", "", "", "", -1, 0),
        entry(77, "temp", "Temp", false, "", "", "", "", "", -1, 0),
    };
    const QJsonArray handed = report.value(QStringLiteral("dataItems")).toArray();
    // The order must match the script, so entries are compared by index once the sizes agree.
    ASSERT_EQ(handed.size(), expected.size()) << reports.at(0).toStdString();
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(handed.at(i).toObject(), expected.at(i).toObject()) << "data item " << i;
}

TEST_F(RunnerTest, ReadPrintsTheDataItemsThePluginAppended)
{
    // Two reads in one script show both outcomes: a device with items, and one without.
    const RunResult result =
        runScript(probePluginPath(), kProbeHost,
                  "{\"op\":\"read\",\"device\":5}\n{\"op\":\"read\",\"device\":6}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 2) << result.describe().toStdString();

    // The probe always returns this time and value, so the printed line can be compared whole,
    // with the milliseconds and the trailing Z.
    const QJsonObject dataItem{
        {QStringLiteral("itemId"), 77},
        {QStringLiteral("uid"), QStringLiteral("temp")},
        {QStringLiteral("timestamp"), QStringLiteral("2024-01-02T03:04:05.678Z")},
        {QStringLiteral("values"), QJsonObject{{QStringLiteral("value"), QStringLiteral("42")}}}};
    // The read leaves the device's error text alone, so the text from the host file is printed.
    EXPECT_EQ(result.lines.at(0),
              (QJsonObject{{QStringLiteral("op"), QStringLiteral("read")},
                           {QStringLiteral("device"), 5},
                           {QStringLiteral("result"), true},
                           {QStringLiteral("lastError"), QStringLiteral("old error")},
                           {QStringLiteral("dataItems"), QJsonArray{dataItem}}}));
    // Device 6 has no items: the probe reads nothing and reports false.
    EXPECT_EQ(result.lines.at(1),
              (QJsonObject{{QStringLiteral("op"), QStringLiteral("read")},
                           {QStringLiteral("device"), 6},
                           {QStringLiteral("result"), false},
                           {QStringLiteral("lastError"), QString()},
                           {QStringLiteral("dataItems"), QJsonArray()}}));
}

TEST_F(RunnerTest, DrainReturnsOnlyAfterTheQueuedJobsRanOnTheEventLoopThread)
{
    // Each probe job takes 300 ms and then sets its device's error text; the
    // reads show that text only if drain waited for both jobs.
    const RunResult result =
        runScript(probePluginPath(), kProbeHost,
                  "{\"op\":\"init\"}\n{\"op\":\"drain\"}\n{\"op\":\"read\",\"device\":5}\n"
                  "{\"op\":\"read\",\"device\":6}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 4) << result.describe().toStdString();
    EXPECT_EQ(result.lines.at(1), op(QStringLiteral("drain"), true));
    // The text comes from a queued job and not from the read. Had drain returned early, "old
    // error" from the host file could still be here.
    EXPECT_EQ(result.lines.at(2).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("deferred 5"));
    EXPECT_EQ(result.lines.at(3).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("deferred 6"));
    // What a job sets after init has returned is saved to the host file too.
    EXPECT_EQ(hostDevice(6).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("deferred 6"));

    // "applicationThread=yes" in the two job lines sets the jobs apart from init, which runs on
    // the script's thread and logs "no".
    const QStringList info = logMessages(QStringLiteral("info"));
    EXPECT_TRUE(info.contains(QStringLiteral("job 5 applicationThread=yes")))
        << info.join('\n').toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("job 6 applicationThread=yes")))
        << info.join('\n').toStdString();
    // first() must not be called on an empty list, so this has to stop the test.
    ASSERT_FALSE(info.isEmpty());
    EXPECT_TRUE(
        info.first().startsWith(QStringLiteral("init devices=5,6 app=yes applicationThread=no ")))
        << info.first().toStdString();
    // The plug-in object is destroyed once, at the end, while the application still exists.
    EXPECT_EQ(info.filter(QStringLiteral("destroyed")),
              QStringList{QStringLiteral("destroyed app=yes")});
}

TEST_F(RunnerTest, WithoutApplicationTheScriptRunsWithNoApplicationObject)
{
    // --no-app runs the script without an application object, so there is no event loop that could
    // run queued jobs.
    const RunResult result = runScript(probePluginPath(), kProbeHost,
                                       "{\"op\":\"init\"}\n{\"op\":\"drain\"}\n{\"op\":\"stop\"}\n",
                                       {QStringLiteral("--no-app")});
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    // drain still answers true and does not wait for jobs that can never run. The false of stop is
    // what the probe returns, as in the other tests, and no sign of an error.
    EXPECT_EQ(
        result.lines,
        (QList<QJsonObject>{op(QStringLiteral("init"), true), op(QStringLiteral("drain"), true),
                            op(QStringLiteral("stop"), false)}));
    const QStringList info = logMessages(QStringLiteral("info"));
    ASSERT_FALSE(info.isEmpty());
    EXPECT_TRUE(info.first().startsWith(QStringLiteral("init devices=5,6 app=no ")))
        << info.first().toStdString();
    // Two warnings must contain this text, so the lack of an application is reported in the log
    // and does not end the run.
    EXPECT_EQ(
        logMessages(QStringLiteral("warning")).filter(QStringLiteral("no application")).size(), 2);
    EXPECT_EQ(info.filter(QStringLiteral("destroyed")),
              QStringList{QStringLiteral("destroyed app=no")});
    // Host calls are recorded the same way.
    EXPECT_EQ(hostItem(6, QStringLiteral("6_PROBE")).value(QStringLiteral("accessMode")),
              QJsonValue(2));
}

TEST_F(RunnerTest, HostCallsOfInitAreRecordedInTheHostFile)
{
    // drain belongs to this script because the lastError texts checked further down are set by the
    // queued jobs.
    const RunResult result =
        runScript(probePluginPath(), kProbeHost, "{\"op\":\"init\"}\n{\"op\":\"drain\"}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();

    // The host's identity as the file gives it.
    EXPECT_TRUE(
        logMessages(QStringLiteral("info"))
            .contains(QStringLiteral(
                "init devices=5,6 app=yes applicationThread=no pluginId=9 uuid=u-1 defaultDeviceName=gw "
                "setting=x")))
        << logMessages().join('\n').toStdString();

    // Read once, so the checks on this copy all refer to the same content.
    const QJsonObject state = host();
    // The setting written by init is added beside the existing one, and that one keeps its value.
    EXPECT_EQ(state.value(QStringLiteral("settings")).toObject(),
              (QJsonObject{{QStringLiteral("probe_in"), QStringLiteral("x")},
                           {QStringLiteral("probe_init"), QStringLiteral("done")}}));
    // old.txt deleted, keep.txt kept, probe.txt added under a fresh id.
    EXPECT_EQ(state.value(QStringLiteral("files")).toArray(),
              (QJsonArray{
                  QJsonObject{{QStringLiteral("id"), 6},
                              {QStringLiteral("name"), QStringLiteral("Keep")},
                              {QStringLiteral("description"), QStringLiteral("kept file")},
                              {QStringLiteral("fileName"), QStringLiteral("keep.txt")}},
                  QJsonObject{{QStringLiteral("id"), 7},
                              {QStringLiteral("name"), QStringLiteral("Probe file")},
                              {QStringLiteral("description"), QStringLiteral("Added by the probe")},
                              {QStringLiteral("fileName"), QStringLiteral("probe.txt")}}}));
    // The plug-in gets the new id back from the host call. File ids count on their own: the
    // highest was 6, so the new file gets 7, although item ids go up to 80.
    EXPECT_TRUE(logMessages(QStringLiteral("info")).contains(QStringLiteral("added file id=7")));

    // Fresh item ids are larger than every item id of the host (80).
    EXPECT_EQ(hostItem(5, QStringLiteral("5_PROBE")).value(QStringLiteral("id")), QJsonValue(81));
    // 82 on device 6 shows that item ids are counted across the whole host, not per device: device
    // 5 took 81 just before.
    EXPECT_EQ(hostItem(6, QStringLiteral("6_PROBE")).value(QStringLiteral("id")), QJsonValue(82));
    EXPECT_EQ(hostItem(5, QStringLiteral("5_PROBE")).value(QStringLiteral("enabled")),
              QJsonValue(true));
    // Errors set from the deferred jobs are the devices' lastError.
    EXPECT_EQ(hostDevice(5).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("deferred 5"));

    // Every member of the existing item survives the round trip.
    const QJsonObject original = parseObject(kProbeHost)
                                     .value(QStringLiteral("devices"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value(QStringLiteral("items"))
                                     .toArray()
                                     .at(0)
                                     .toObject();
    // The whole object is compared with the input, so the nested mappings and the item's settings
    // have to come back unchanged after the host file was rewritten.
    EXPECT_EQ(hostItem(5, QStringLiteral("temp")), original);
    EXPECT_EQ(state.value(QStringLiteral("uuid")).toString(), QStringLiteral("u-1"));
    EXPECT_EQ(state.value(QStringLiteral("pluginId")), QJsonValue(9));
    // Saving the state must leave no temporary file behind next to the three files the run is
    // meant to have.
    EXPECT_EQ(strayFiles({QStringLiteral("host.json"), QStringLiteral("script.jsonl"),
                          QStringLiteral("log.jsonl")}),
              QStringList());
}

TEST_F(RunnerTest, ConfigureReplacesOnlyTheGivenMembersOfTheDevice)
{
    // The write with no items changes nothing on the items. It is there to make the probe report
    // the device record that it is handed after the change.
    const RunResult result = runScript(
        probePluginPath(), kProbeHost,
        R"({"op":"configure","device":{"id":5,"name":"Renamed","settings":{"device_id":"new"}}})"
        "\n"
        R"({"op":"write","device":5,"items":[]})"
        "\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 2) << result.describe().toStdString();
    // For configure the printed "device" is the id alone, although the op itself carries a whole
    // object under that name.
    EXPECT_EQ(result.lines.at(0),
              (QJsonObject{{QStringLiteral("op"), QStringLiteral("configure")},
                           {QStringLiteral("device"), 5},
                           {QStringLiteral("result"), true}}));

    // The op named id, name and settings. Address and items were not given and must still have
    // their old values.
    const QJsonObject device = hostDevice(5);
    EXPECT_EQ(device.value(QStringLiteral("name")).toString(), QStringLiteral("Renamed"));
    EXPECT_EQ(device.value(QStringLiteral("settings")).toObject(),
              (QJsonObject{{QStringLiteral("device_id"), QStringLiteral("new")}}));
    EXPECT_EQ(device.value(QStringLiteral("address")).toString(), QStringLiteral("five.example"));
    // Leaving out "items" means keep them. A device record built from the op alone would have lost
    // both.
    EXPECT_EQ(device.value(QStringLiteral("items")).toArray().size(), 2);
    EXPECT_EQ(hostDevice(6).value(QStringLiteral("name")).toString(), QStringLiteral("Six"));

    // The next call hands the plug-in the merged record.
    const QStringList reports =
        logMessages(QStringLiteral("info")).filter(QRegularExpression(QStringLiteral("^write ")));
    // The script holds one write, so more than one report would mean that the plug-in was called
    // too often.
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject report = parseObject(reports.at(0).mid(6).toUtf8());
    // The new name and the old address in one report prove that the plug-in is given the merged
    // record, not just what the op contained.
    EXPECT_EQ(report.value(QStringLiteral("deviceName")).toString(), QStringLiteral("Renamed"));
    EXPECT_EQ(report.value(QStringLiteral("deviceAddress")).toString(),
              QStringLiteral("five.example"));
}

TEST_F(RunnerTest, UnloadDestroysThePluginObjectAndTheNextOpGetsAFreshOne)
{
    // No op creates the plug-in object explicitly. The stop after the unload has to get a new one
    // for itself.
    const RunResult result =
        runScript(probePluginPath(), kProbeHost,
                  "{\"op\":\"init\"}\n{\"op\":\"unload\"}\n{\"op\":\"stop\"}\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    EXPECT_EQ(
        result.lines,
        (QList<QJsonObject>{op(QStringLiteral("init"), true), op(QStringLiteral("unload"), true),
                            op(QStringLiteral("stop"), false)}));
    // Once by unload, once at the end for the object that stop created.
    const QStringList destroyed =
        logMessages(QStringLiteral("info")).filter(QStringLiteral("destroyed"));
    EXPECT_EQ(
        destroyed,
        (QStringList{QStringLiteral("destroyed app=yes"), QStringLiteral("destroyed app=yes")}));
}

TEST_F(RunnerTest, ScriptFromStandardInputSkipsEmptyLines)
{
    writeFile(QStringLiteral("host.json"), kProbeHost);
    // The input covers three cases: an empty line at the start, a line of blanks in the middle,
    // and a last line without a newline, which still has to run.
    writeFile(QStringLiteral("input.jsonl"),
              "\n{\"op\":\"sleep\",\"ms\":1}\n   \n{\"op\":\"stop\"}");
    // No --script is given, which is what makes the runner take its script from standard input.
    const RunResult result = run({QStringLiteral("--plugin"), probePluginPath(),
                                  QStringLiteral("--host"), path(QStringLiteral("host.json")),
                                  QStringLiteral("--log"), path(QStringLiteral("log.jsonl"))},
                                 path(QStringLiteral("input.jsonl")));
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    // Two ops give two lines. The skipped lines print nothing.
    EXPECT_EQ(
        result.lines,
        (QList<QJsonObject>{op(QStringLiteral("sleep"), true), op(QStringLiteral("stop"), false)}));
    // Nothing changed, so the host file is as it was.
    EXPECT_EQ(readFile(QStringLiteral("host.json")), QByteArray(kProbeHost));
}

TEST_F(RunnerTest, LogLinesAreJsonObjectsInTheLogFileOrOnStandardError)
{
    // The same script runs twice, first with a log file and then without, and the same checks
    // apply to both. They differ just in where the log is read from.
    for (const bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "--log" : "standard error");
        // Written again for each pass, because init changes the host file and the second pass must
        // not start from the first one's result.
        writeFile(QStringLiteral("host.json"), kProbeHost);
        writeFile(QStringLiteral("script.jsonl"), "{\"op\":\"init\"}\n{\"op\":\"drain\"}\n");
        QStringList arguments{QStringLiteral("--plugin"), probePluginPath(),
                              QStringLiteral("--host"),   path(QStringLiteral("host.json")),
                              QStringLiteral("--script"), path(QStringLiteral("script.jsonl"))};
        // Removes the log of the pass before, so that the second pass cannot leave an old file
        // lying around. Removing a file that does not exist just returns false.
        QFile::remove(path(QStringLiteral("log.jsonl")));
        if (toFile)
            arguments << QStringLiteral("--log") << path(QStringLiteral("log.jsonl"));
        // Log times are cut to whole milliseconds, so the window is one millisecond wider at both
        // ends. A line written in the same millisecond as the start would otherwise risk falling
        // outside.
        const QDateTime started = QDateTime::currentDateTimeUtc().addMSecs(-1);
        const RunResult result = run(arguments);
        const QDateTime ended = QDateTime::currentDateTimeUtc().addMSecs(1);
        ASSERT_TRUE(result.finished);
        ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();

        const QByteArray logData = toFile ? readFile(QStringLiteral("log.jsonl")) : result.err;
        // With a log file, standard error has to stay empty. Nothing may be logged to both places.
        if (toFile) {
            EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
        }
        QStringList bad;
        // This list is not const, because the loop below takes the time out of each line.
        QList<QJsonObject> lines = jsonLines(logData, &bad);
        EXPECT_TRUE(bad.isEmpty()) << bad.join('\n').toStdString();
        // Every line carries the UTC time it was written, to the millisecond; the rest of
        // the line is compared without it.
        ASSERT_FALSE(lines.isEmpty());
        for (QJsonObject &line : lines) {
            // take() returns the member and removes it. The lines can then be compared as whole
            // objects further down, which the changing time would prevent.
            const QString text = line.take(QStringLiteral("time")).toString();
            EXPECT_TRUE(QRegularExpression(
                            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                            .match(text)
                            .hasMatch())
                << text.toStdString();
            // The trailing Z makes the parsed time UTC, the same as the two limits it is compared
            // with.
            const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
            EXPECT_TRUE(time >= started && time <= ended) << text.toStdString();
        }
        // A line may have no other level than these four.
        const QSet<QString> levels = {QStringLiteral("debug"), QStringLiteral("info"),
                                      QStringLiteral("warning"), QStringLiteral("error")};
        for (const QJsonObject &line : lines) {
            EXPECT_TRUE(levels.contains(line.value(QStringLiteral("level")).toString()))
                << show(line).toStdString();
            EXPECT_TRUE(line.value(QStringLiteral("message")).isString())
                << show(line).toStdString();
        }
        // Debug and info carry the log source; warnings and errors have none.
        EXPECT_TRUE(
            lines.contains(QJsonObject{{QStringLiteral("level"), QStringLiteral("debug")},
                                       {QStringLiteral("source"), QStringLiteral("cumulocity")},
                                       {QStringLiteral("message"), QStringLiteral("debug line")}}));
        // This object has no "source", and contains() compares whole objects, so a warning that
        // carried a source would not be found.
        EXPECT_TRUE(lines.contains(
            QJsonObject{{QStringLiteral("level"), QStringLiteral("warning")},
                        {QStringLiteral("message"), QStringLiteral("warning line")}}));
        // The message holds quotes and a newline. Both have to be escaped in the log, or the line
        // would break into pieces that end up in `bad`.
        EXPECT_TRUE(lines.contains(
            QJsonObject{{QStringLiteral("level"), QStringLiteral("error")},
                        {QStringLiteral("message"),
                         QStringLiteral("error line with \"quotes\"\nand a newline")}}));
        // This line is logged from the event-loop thread, so lines from queued jobs go to the same
        // log in the same format.
        EXPECT_TRUE(lines.contains(QJsonObject{
            {QStringLiteral("level"), QStringLiteral("info")},
            {QStringLiteral("source"), QStringLiteral("cumulocity")},
            {QStringLiteral("message"), QStringLiteral("job 6 applicationThread=yes")}}));
    }
}

TEST_F(RunnerTest, HelpListsEveryOpWithItsMembersAndTheHostFileFormat)
{
    // Help works with no other argument, so the plug-in, the host file and the script are not
    // required here.
    const RunResult result = run({QStringLiteral("--help")});
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    EXPECT_TRUE(result.err.isEmpty());
    const QString help = QString::fromUtf8(result.out);

    // The ops the script parser knows, with the members each takes.
    const QMap<QString, QStringList> ops = {
        {QStringLiteral("init"), {}},
        {QStringLiteral("stop"), {}},
        {QStringLiteral("drain"), {}},
        {QStringLiteral("unload"), {}},
        {QStringLiteral("sleep"), {QStringLiteral("\"ms\"")}},
        {QStringLiteral("read"), {QStringLiteral("\"device\"")}},
        {QStringLiteral("write"),
         {QStringLiteral("\"device\""), QStringLiteral("\"items\""), QStringLiteral("item"),
          QStringLiteral("value"), QStringLiteral("sourceDevice {name, address}"),
          QStringLiteral("sourceItem {name}"), QStringLiteral("sourcePlugin {pluginName}"),
          QStringLiteral("mappingId"), QStringLiteral("mappingSelector")}},
        {QStringLiteral("configure"), {QStringLiteral("\"device\"")}},
        {QStringLiteral("parallel"), {QStringLiteral("\"scripts\"")}},
    };
    // Collects the op names from the help text itself, wherever it shows {"op":"name". A name that
    // appears twice counts once in the set.
    QSet<QString> listed;
    QRegularExpressionMatchIterator found =
        QRegularExpression(QStringLiteral("\\{\"op\":\"(\\w+)\"")).globalMatch(help);
    while (found.hasNext())
        listed.insert(found.next().captured(1));
    // Equal sets check both directions: an op that the help leaves out fails, and so does one that
    // is listed there but not in this map. A new op has to be added to both.
    EXPECT_EQ(listed, QSet<QString>(ops.keyBegin(), ops.keyEnd())) << help.toStdString();
    for (auto op = ops.cbegin(); op != ops.cend(); ++op) {
        // An op's entry runs from its line to the next op's.
        const int start = help.indexOf(QStringLiteral("{\"op\":\"%1\"").arg(op.key()));
        // The search starts one character further on, so that it finds the next entry and not this
        // one again.
        int end = help.indexOf(QStringLiteral("{\"op\":"), start + 1);
        // The last op has no entry after it, so its text ends where the section on the host file
        // begins.
        if (end < 0)
            end = help.indexOf(QStringLiteral("Host file"), start);
        // Cutting out one entry makes sure that a member is described with its own op. "device"
        // appears under several, so a search through the whole help would prove little.
        const QString entry = help.mid(start, end - start);
        for (const QString &member : op.value())
            EXPECT_TRUE(entry.contains(member))
                << op.key().toStdString() << " lacks " << member.toStdString();
    }
    // The member names are looked for in this last section alone, since some of them, such as
    // "items", also appear in the op entries.
    const QString hostFile = help.mid(help.indexOf(QStringLiteral("Host file")));
    for (const char *member :
         {"uuid", "defaultDeviceName", "pluginId", "logSource", "settings", "devices", "files",
          "plugin", "lastError", "items", "accessMode", "mappings", "kind", "selector", "fileName"})
        EXPECT_TRUE(hostFile.contains(QLatin1String(member))) << member;
}

TEST_F(RunnerTest, VersionPrintsTheProjectVersion)
{
    const RunResult result = run({QStringLiteral("--version")});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
    // NEB_VERSION has to be a string literal, because the compiler joins it with the texts on
    // either side. The output is compared exactly, including the single newline.
    EXPECT_EQ(result.out, QByteArray("neb-host " NEB_VERSION "\n"));
}

TEST_F(RunnerTest, CommandTraceHoldsEachCommandWithItsOutputAndDuration)
{
    // The trace goes to a file of its own, apart from the log.
    const RunResult result =
        runScript(probePluginPath(), kProbeHost, "{\"op\":\"init\"}\n",
                  {QStringLiteral("--trace-commands"), path(QStringLiteral("trace.jsonl"))});
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();

    QStringList bad;
    const QList<QJsonObject> trace = jsonLines(readFile(QStringLiteral("trace.jsonl")), &bad);
    EXPECT_TRUE(bad.isEmpty());
    // The probe's init runs a single command, so the trace must hold a single line.
    ASSERT_EQ(trace.size(), 1) << readFile(QStringLiteral("trace.jsonl")).toStdString();
    const QJsonObject line = trace.at(0);
    EXPECT_EQ(line.value(QStringLiteral("command")).toString(),
              QStringLiteral("printf 'probe-output'"));
    EXPECT_EQ(line.value(QStringLiteral("flag")), QJsonValue(true));
    EXPECT_EQ(line.value(QStringLiteral("output")).toString(), QStringLiteral("probe-output"));
    EXPECT_EQ(line.value(QStringLiteral("exitCode")), QJsonValue(0));
    ASSERT_TRUE(line.value(QStringLiteral("durationMs")).isDouble());
    EXPECT_GE(line.value(QStringLiteral("durationMs")).toDouble(), 0.0);
    // The command ran for real and its output went back to the plug-in.
    EXPECT_TRUE(logMessages(QStringLiteral("info"))
                    .contains(QStringLiteral("command output=probe-output")));
}

// Devices 5 and 6 make the probe's writes wait for each other (up to five
// seconds); device 7 does not.
const char kRendezvousHost[] = R"({
  "devices": [
    {"id": 5, "name": "Five", "settings": {"probe_rendezvous": "2"},
     "items": [{"id": 50, "uid": "a5", "name": "A5", "enabled": true}]},
    {"id": 6, "name": "Six", "settings": {"probe_rendezvous": "2"}},
    {"id": 7, "name": "Seven"}
  ]
})";

TEST_F(RunnerTest, ParallelRunsEachListOnItsOwnThreadAtTheSameTime)
{
    // Two writes on device 7 surround the parallel op and show the script's own thread. Inside it
    // the first list writes to device 5 and reads it, while the second sleeps 50 ms and then
    // writes to device 6. The write on device 5 therefore has to wait for its partner, and can
    // meet it just if both lists run at the same time.
    const RunResult result = runScript(
        probePluginPath(), kRendezvousHost,
        R"({"op":"write","device":7,"items":[]})"
        "\n"
        R"({"op":"parallel","scripts":[)"
        R"([{"op":"write","device":5,"items":[{"item":"a5","value":1}]},{"op":"read","device":5}],)"
        R"([{"op":"sleep","ms":50},{"op":"write","device":6,"items":[]}]]})"
        "\n"
        R"({"op":"write","device":7,"items":[]})"
        "\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    // Five ops run in total, but the parallel op prints one line for both of its lists, which
    // leaves three.
    ASSERT_EQ(result.lines.size(), 3) << result.describe().toStdString();

    // The number in the error text is the count of data items: one for device 5, none for device
    // 6.
    auto writeLine = [](int device, const QString &lastError) {
        return QJsonObject{{QStringLiteral("op"), QStringLiteral("write")},
                           {QStringLiteral("device"), device},
                           {QStringLiteral("result"), true},
                           {QStringLiteral("lastError"), lastError}};
    };
    // The error text shown here was left by the write before it in the same list, since the host
    // file gives this device none.
    const QJsonObject readLine{
        {QStringLiteral("op"), QStringLiteral("read")},
        {QStringLiteral("device"), 5},
        {QStringLiteral("result"), true},
        {QStringLiteral("lastError"), QStringLiteral("written 1")},
        {QStringLiteral("dataItems"),
         QJsonArray{
             QJsonObject{{QStringLiteral("itemId"), 50},
                         {QStringLiteral("uid"), QStringLiteral("a5")},
                         {QStringLiteral("timestamp"), QStringLiteral("2024-01-02T03:04:05.678Z")},
                         {QStringLiteral("values"),
                          QJsonObject{{QStringLiteral("value"), QStringLiteral("42")}}}}}}};
    // One line for the op: each list's lines in the list's order. The read
    // sees what the host kept of the write before it in the same list.
    EXPECT_EQ(result.lines.at(1),
              (QJsonObject{{QStringLiteral("op"), QStringLiteral("parallel")},
                           {QStringLiteral("result"), true},
                           {QStringLiteral("scripts"),
                            QJsonArray{QJsonArray{writeLine(5, QStringLiteral("written 1")),
                                                  QJsonObject(readLine)},
                                       QJsonArray{op(QStringLiteral("sleep"), true),
                                                  writeLine(6, QStringLiteral("written 0"))}}}}))
        << show(result.lines.at(1)).toStdString();
    // The host file holds what both threads left.
    EXPECT_EQ(hostDevice(5).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("written 1"));
    // Both devices must show their own text. If one thread had saved over the other's change, one
    // of the two would be missing.
    EXPECT_EQ(hostDevice(6).value(QStringLiteral("lastError")).toString(),
              QStringLiteral("written 0"));

    QMap<int, QStringList> threads; // device -> thread of each write
    // For each device, whether the probe saw the partner write arrive within its waiting time.
    QMap<int, QList<QJsonValue>> met;
    // The reports of both lists are mixed in one log, so they are sorted by device id and not by
    // their place in it.
    for (const QString &message : logMessages(QStringLiteral("info"))) {
        if (!message.startsWith(QStringLiteral("write ")))
            continue;
        const QJsonObject report = parseObject(message.mid(6).toUtf8());
        const int device = report.value(QStringLiteral("deviceId")).toInt();
        threads[device] << report.value(QStringLiteral("thread")).toString();
        met[device] << report.value(QStringLiteral("met"));
    }
    // The counts come first, because the checks below use at(0) and, for device 7, at(1).
    ASSERT_EQ(threads.value(5).size(), 1);
    ASSERT_EQ(threads.value(6).size(), 1);
    ASSERT_EQ(threads.value(7).size(), 2);
    // Both writes of the lists were in the plug-in at the same moment.
    EXPECT_EQ(met.value(5), QList<QJsonValue>{QJsonValue(true)});
    // Lists run one after the other would fail here: the first write would wait out its five
    // seconds without a partner.
    EXPECT_EQ(met.value(6), QList<QJsonValue>{QJsonValue(true)});
    // Two threads of their own, neither of them the script's calling thread,
    // which runs the ops before and after.
    EXPECT_EQ(threads.value(7).at(0), threads.value(7).at(1));
    // Three pairs are compared, since two differing pairs alone would still allow the third to be
    // equal.
    EXPECT_NE(threads.value(5).at(0), threads.value(6).at(0));
    EXPECT_NE(threads.value(5).at(0), threads.value(7).at(0));
    EXPECT_NE(threads.value(6).at(0), threads.value(7).at(0));
}

TEST_F(RunnerTest, ParallelListDrainsTheJobsItsInitQueued)
{
    // The list's init queues the probe's slow jobs, its drain waits for them
    // from the list's own thread, and its write sees the text a job left;
    // the other list writes meanwhile.
    const RunResult result = runScript(
        probePluginPath(), kProbeHost,
        R"({"op":"parallel","scripts":[[{"op":"init"},{"op":"drain"},{"op":"write","device":6,"items":[]}],)"
        R"([{"op":"write","device":5,"items":[]}]]})"
        "\n");
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
    ASSERT_EQ(result.lines.size(), 1) << result.describe().toStdString();
    const QJsonArray scripts = result.lines.at(0).value(QStringLiteral("scripts")).toArray();
    // The results keep the order of the lists in the op, whichever list ends first, so index 0 is
    // the one with init.
    ASSERT_EQ(scripts.size(), 2) << show(result.lines.at(0)).toStdString();
    const QJsonArray first = scripts.at(0).toArray();
    // Needed before at(2) is used. Three ops in the list give three lines.
    ASSERT_EQ(first.size(), 3) << show(result.lines.at(0)).toStdString();
    EXPECT_EQ(first.at(0).toObject(), op(QStringLiteral("init"), true));
    EXPECT_EQ(first.at(1).toObject(), op(QStringLiteral("drain"), true));
    // This is the text after the write. It replaces what the job left, so the job's text has to be
    // looked for in the report of the write, below.
    EXPECT_EQ(first.at(2).toObject().value(QStringLiteral("lastError")).toString(),
              QStringLiteral("written 0"));
    // The second list holds one write, and its line must not be mixed into the first list's
    // result.
    EXPECT_EQ(scripts.at(1).toArray().size(), 1);

    // Stays empty if no write to device 6 is found, and the comparison after the loop then fails.
    QString lastErrorIn;
    for (const QString &message : logMessages(QStringLiteral("info"))) {
        // This is done for each message, also for those that are no write reports. Their rest does
        // not parse to an object with a device id, and the test on the prefix sorts them out in
        // any case.
        const QJsonObject report = parseObject(message.mid(6).toUtf8());
        if (message.startsWith(QStringLiteral("write "))
            && report.value(QStringLiteral("deviceId")).toInt() == 6)
            lastErrorIn = report.value(QStringLiteral("lastErrorIn")).toString();
    }
    // The text of the job was in place when the write began, so drain really waited, although it
    // was called from a list's thread and not from the script's.
    EXPECT_EQ(lastErrorIn, QStringLiteral("deferred 6"));
    EXPECT_TRUE(logMessages(QStringLiteral("info"))
                    .contains(QStringLiteral("job 6 applicationThread=yes")));
}

// ---------------------------------------------------------------------------
// Bad input
// ---------------------------------------------------------------------------

struct BadInputCase {
    // Also becomes the last part of the test name, where GoogleTest accepts just letters, digits
    // and underscores and needs each name once.
    const char *name;
    const char *hostJson; // null: no host file
    const char *script; // null: no script file
    // The paths are not known when this table is built, because each test gets its own temporary
    // directory. The placeholders are filled in when the test runs.
    QStringList arguments; // %H host file, %S script, %P probe plug-in
    QStringList errorParts; // all in the one error line
};

// GoogleTest uses this to print the parameter of a failing case. Without it the output would be
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const BadInputCase &value)
{
    return os << value.name;
}

// Must stay above the table that uses it: objects at this level are built in the order they are
// written, and the table copies this list. No --log is given, so log lines go to standard error
// along with the error.
const QStringList kStandardArguments = {QStringLiteral("--plugin"), QStringLiteral("%P"),
                                        QStringLiteral("--host"),   QStringLiteral("%H"),
                                        QStringLiteral("--script"), QStringLiteral("%S")};

// Every script ends in an init that must never run: the probe's init would
// change the host file.
const QList<BadInputCase> kBadInputCases = {
    {"HostFileMalformed",
     "{\n  \"devices\": [,]\n}",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "malformed JSON at line 2"}},
    {"HostFileNotAnObject",
     "[]",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "must hold one JSON object"}},
    {"HostFileWrongType",
     R"({"devices":[{"id":1,"items":[{"id":1},{"id":2,"enabled":"yes"}]}]})",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "member \"devices[0].items[1].enabled\"", "expected true or false"}},
    {"HostFileWrongTypeOfSetting",
     R"({"settings":{"a":1}})",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "member \"settings.a\"", "expected a text"}},
    {"HostFileFractionalId",
     R"({"devices":[{"id":1.5}]})",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "member \"devices[0].id\"", "expected a whole number"}},
    {"HostFileUnknownMember",
     R"({"device":[]})",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "unknown member \"device\""}},
    {"HostFileDuplicateDevice",
     R"({"devices":[{"id":4},{"id":4}]})",
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "member \"devices[1].id\"", "device id 4 appears twice"}},
    {"HostFileMissing",
     nullptr,
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"host.json", "cannot read host file"}},
    {"ScriptFileMissing",
     kProbeHost,
     nullptr,
     kStandardArguments,
     {"script.jsonl", "cannot read script"}},
    {"UnknownOpCountsEmptyLines",
     kProbeHost,
     "{\"op\":\"sleep\",\"ms\":0}\n\n{\"op\":\"launch\"}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:3:", "member \"op\": unknown op \"launch\""}},
    {"MalformedScriptLine",
     kProbeHost,
     "{\"op\":\"init\"\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "malformed JSON"}},
    {"ScriptLineNotAnObject",
     kProbeHost,
     "[1]\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "one JSON object"}},
    {"OpMissing",
     kProbeHost,
     "{\"device\":5}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"op\" is missing"}},
    {"OpNotText",
     kProbeHost,
     "{\"op\":1}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"op\"", "expected a text"}},
    {"UnknownMemberOfOp",
     kProbeHost,
     "{\"op\":\"init\",\"now\":true}\n",
     kStandardArguments,
     {"script.jsonl:1:", "unknown member \"now\""}},
    {"UnknownDevice",
     kProbeHost,
     "{\"op\":\"read\",\"device\":42}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"device\"", "no device with id 42"}},
    {"DeviceMissing",
     kProbeHost,
     "{\"op\":\"write\",\"items\":[]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"device\" is missing"}},
    {"UnknownItem",
     kProbeHost,
     "{\"op\":\"write\",\"device\":5,\"items\":[{\"item\":\"temp\"},{\"item\":\"nope\"}]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"items[1].item\"", "device 5 has no item \"nope\""}},
    {"UnknownItemId",
     kProbeHost,
     "{\"op\":\"write\",\"device\":6,\"items\":[{\"item\":77}]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"items[0].item\"", "device 6 has no item 77"}},
    {"ValueOfWrongType",
     kProbeHost,
     "{\"op\":\"write\",\"device\":5,\"items\":[{\"item\":\"temp\",\"value\":{\"a\":1}}]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"items[0].value\"", "expected a text or a number"}},
    {"SelectorOutOfRange",
     kProbeHost,
     "{\"op\":\"write\",\"device\":5,\"items\":[{\"item\":\"temp\",\"mappingSelector\":70000}]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"items[0].mappingSelector\""}},
    {"SourceDeviceOfWrongType",
     kProbeHost,
     "{\"op\":\"write\",\"device\":5,\"items\":[{\"item\":\"temp\",\"sourceDevice\":\"Boiler\"}]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"items[0].sourceDevice\"", "expected an object"}},
    {"ConfigureWrongType",
     kProbeHost,
     "{\"op\":\"configure\",\"device\":{\"id\":5,\"settings\":{\"x\":1}}}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"device.settings.x\"", "expected a text"}},
    {"ConfigureUnknownDevice",
     kProbeHost,
     "{\"op\":\"configure\",\"device\":{\"id\":99,\"name\":\"x\"}}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"device.id\"", "no device with id 99"}},
    {"ConfigureWithoutId",
     kProbeHost,
     "{\"op\":\"configure\",\"device\":{\"name\":\"x\"}}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"device.id\" is missing"}},
    {"NegativeSleep",
     kProbeHost,
     "{\"op\":\"sleep\",\"ms\":-1}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"ms\""}},
    {"ParallelWithoutScripts",
     kProbeHost,
     "{\"op\":\"parallel\"}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts\" is missing"}},
    {"ParallelWithNoList",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts\"", "non-empty array of op lists"}},
    {"ParallelListNotAnArray",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[],{\"op\":\"init\"}]}\n{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts[1]\"", "expected an array of ops"}},
    {"ParallelOpNotAnObject",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[\"init\"]]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts[0][0]\"", "expected an object"}},
    {"ParallelBadOpInList",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[{\"op\":\"init\"}],[{\"op\":\"sleep\",\"ms\":0},{\"op\":\"sleep\",\"ms\":-1}]]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "scripts[1][1]: member \"ms\""}},
    {"ParallelUnloadInList",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[{\"op\":\"init\"}],[{\"op\":\"unload\"}]]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts[1][0].op\"", "\"unload\" cannot run inside parallel"}},
    {"ParallelNested",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[{\"op\":\"parallel\",\"scripts\":[[{\"op\":\"init\"}]]}]]}\n",
     kStandardArguments,
     {"script.jsonl:1:", "member \"scripts[0][0].op\"", "\"parallel\" cannot run inside parallel"}},
    // Found while the lists run: the other list has ended before the error is given.
    {"ParallelUnknownDeviceInList",
     kProbeHost,
     "{\"op\":\"parallel\",\"scripts\":[[{\"op\":\"sleep\",\"ms\":0}],[{\"op\":\"read\",\"device\":42}]]}\n"
     "{\"op\":\"init\"}\n",
     kStandardArguments,
     {"script.jsonl:1:", "scripts[1][0]: member \"device\"", "no device with id 42"}},
    {"PluginMissing",
     kProbeHost,
     "{\"op\":\"init\"}\n",
     {QStringLiteral("--plugin"), QStringLiteral("%H.so"), QStringLiteral("--host"),
      QStringLiteral("%H"), QStringLiteral("--script"), QStringLiteral("%S")},
     {"host.json.so", "cannot load plug-in"}},
    {"HostArgumentMissing",
     kProbeHost,
     "{\"op\":\"init\"}\n",
     {QStringLiteral("--plugin"), QStringLiteral("%P"), QStringLiteral("--script"),
      QStringLiteral("%S")},
     {"--host HOST.json is required"}},
    {"UnknownArgument",
     kProbeHost,
     "{\"op\":\"init\"}\n",
     kStandardArguments + QStringList{"--fast"},
     {"unknown argument \"--fast\""}},
};

// Takes the temporary directory and the helpers from RunnerTest and adds a parameter. The plain
// tests keep using RunnerTest, because a suite cannot mix TEST_F and TEST_P on one fixture class.
class RunnerBadInputTest : public RunnerTest,
                           public ::testing::WithParamInterface<BadInputCase> { };

// Runs one row of the table and checks four things: the exit code is not 0, a single error line
// names the place and the cause, no init line was printed, and the directory is as it was before.
TEST_P(RunnerBadInputTest, GivesOneClearErrorAndLeavesTheHostFileUnchanged)
{
    const BadInputCase &testCase = GetParam();
    // A null entry leaves the file out, which is how the cases with a missing file are made.
    if (testCase.hostJson)
        writeFile(QStringLiteral("host.json"), testCase.hostJson);
    if (testCase.script)
        writeFile(QStringLiteral("script.jsonl"), testCase.script);
    QStringList arguments;
    // A copy, not a reference, because replace() changes it while the table has to stay the same.
    for (QString argument : testCase.arguments) {
        // Replaces the placeholder within a longer argument too: "%H.so" becomes the path of
        // host.json with .so after it, a file that does not exist. The case of the missing plug-in
        // relies on this.
        argument.replace(QStringLiteral("%H"), path(QStringLiteral("host.json")));
        argument.replace(QStringLiteral("%S"), path(QStringLiteral("script.jsonl")));
        argument.replace(QStringLiteral("%P"), probePluginPath());
        arguments << argument;
    }

    const RunResult result = run(arguments);
    ASSERT_TRUE(result.finished);
    // The exact code is left open. Any value other than 0 passes, also the -1 that run() gives for
    // a crash, which the check for an error line then catches.
    EXPECT_NE(result.exitCode, 0) << result.describe().toStdString();

    // Standard error may hold JSON log lines as well, so just those lines that start with the
    // runner's name are taken as errors.
    const QStringList errorLines = QString::fromUtf8(result.err)
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QRegularExpression(QStringLiteral("^neb-host: ")));
    // One mistake gives one line. A second message that merely follows from the first would fail
    // here.
    ASSERT_EQ(errorLines.size(), 1) << result.describe().toStdString();
    // The parts are looked for one by one, so the words between them may change. For the unknown
    // op "launch" the place is script.jsonl:3: because the empty second line counts as a line,
    // although it is not run.
    for (const QString &part : testCase.errorParts)
        EXPECT_TRUE(errorLines.at(0).contains(part))
            << errorLines.at(0).toStdString() << "\nlacks: " << part.toStdString();

    // Lines of good ops before the mistake are allowed, such as the sleep ahead of "launch". An
    // init must not be among them.
    for (const QJsonObject &line : result.lines)
        EXPECT_NE(line.value(QStringLiteral("op")).toString(), QStringLiteral("init"));
    // Compared byte by byte, so even saving the same state in another layout counts as a change.
    // Where no host file was given, the runner must not have created one.
    if (testCase.hostJson)
        EXPECT_EQ(readFile(QStringLiteral("host.json")), QByteArray(testCase.hostJson));
    else
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("host.json"))));
    // The list may name files that are not there, since strayFiles() reports just those it does
    // not expect. This also holds for the cases without a host file or a script.
    EXPECT_EQ(strayFiles({QStringLiteral("host.json"), QStringLiteral("script.jsonl")}),
              QStringList());
}

// The table is defined above in this same file, so it is filled by the time the values are taken
// from it.
INSTANTIATE_TEST_SUITE_P(Cases, RunnerBadInputTest, ::testing::ValuesIn(kBadInputCases),
                         [](const ::testing::TestParamInfo<BadInputCase> &info) {
                             // Uses the name of the case in place of a running number, so that a
                             // failing row can be found, and run alone, by name.
                             return std::string(info.param.name);
                         });

TEST_F(RunnerTest, BadLineAfterGoodStepsKeepsWhatTheStepsDid)
{
    // The second line is wrong because of the unknown member "x". Lines are checked as they are
    // reached, so the first one has already taken effect.
    const RunResult result = runScript(probePluginPath(), kProbeHost,
                                       R"({"op":"configure","device":{"id":6,"name":"Changed"}})"
                                       "\n"
                                       R"({"op":"stop","x":1})"
                                       "\n");
    ASSERT_TRUE(result.finished);
    // The change made before the mistake is kept, but the run as a whole still counts as failed.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains("script.jsonl:2:")) << result.err.toStdString();
    // The configure line was printed before the error, and the bad op prints no line of its own.
    EXPECT_EQ(result.lines.size(), 1);
    // The file is whole and holds the first step's change.
    EXPECT_EQ(hostDevice(6).value(QStringLiteral("name")).toString(), QStringLiteral("Changed"));
    // Device 5 was in no op, so its record must come through the save unchanged.
    EXPECT_EQ(hostDevice(5).value(QStringLiteral("name")).toString(), QStringLiteral("Five"));
}

} // namespace
