// The outbound data cycle: order, retain flags, one registration per device
// segment per call, stop on the first failure, log lines and shell safety.
#include "publish_helpers.h"
#include "real_commands.h"

#include <QFile>

using namespace testsupport;

namespace {

// The identities "gw-1:device:Boiler_1" and "gw-1:device:Pump_2" as they appear in a URL, with
// each colon written as %3A. The space in the device name "Boiler 1" has already become an
// underscore.
const QString kChildEncoded = QStringLiteral("gw-1%3Adevice%3ABoiler_1");
const QString kPumpEncoded = QStringLiteral("gw-1%3Adevice%3APump_2");
// Publishes of values (thin-edge.io data topics), not of service messages.
const QString kDataPublish =
    QStringLiteral("^mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 (-r )?-t 'te/device/[^/]*///");

// One list serves a whole test, and the cycles run against scripted command answers. The tests
// read the recorded command lines to see what was published and in which order.
class WriteDataTest : public PublishFixture {
protected:
    void SetUp() override
    {
        PublishFixture::SetUp();
        // The clock is fixed before healthy() stamps its verdict with the same time, so that
        // verdict has an age of zero and does not expire during a test.
        setNow(QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0), Qt::UTC));
        list.device = makeDevice(5);
        // Has to follow the line above, which replaces the whole device and its settings. The
        // value becomes the prefix of the child identities, as in "gw-1:device:Boiler_1".
        list.device.settings.insert(QStringLiteral("device_id"), QStringLiteral("gw-1"));
        useMosquittoPub();
    }

    // A fresh good connection verdict: the health check passes without a test.
    void healthy()
    {
        host.onCommand(QStringLiteral("command -v tedge 2>/dev/null"),
                       QStringLiteral("/usr/bin/tedge\n"));
        // Empty output from "command -v" means that the tool is not installed, so openssl counts
        // as absent here while tedge is found.
        host.onCommand(QStringLiteral("command -v openssl 2>/dev/null"), QString());
        host.onCommand(identityStatusLine(QStringLiteral("gw-1")), QStringLiteral("200"));
        // The state is kept per device id, so list.device has to be in place before this runs.
        // Tests that need a bad verdict call healthy() first and then change the same entry.
        Cumulocity::withDeviceState(list.device.id, [this](Cumulocity::DeviceState &state) {
            state.profileReady = true;
            state.lastConnectionTestAt = now;
            state.lastConnectionTestOk = true;
        });
    }

    // The child answers as a fully registered device.
    void visibleChild(const QString &encoded, const QString &managedObjectId)
    {
        // The answers form a chain: the identity lookup returns 200, the next query returns the
        // managed object id, and that id is part of the two command lines scripted after it.
        host.onCommand(identityStatusLine(encoded), QStringLiteral("200"));
        host.onCommand(managedObjectIdLine(encoded), managedObjectId);
        host.onCommand(availabilityLine(managedObjectId), QStringLiteral("1"));
        // The update is matched by pattern, because its command line also carries text around the
        // URL that the tests do not fix.
        host.onCommandMatching(QStringLiteral("curl .* -X PUT .*managedObjects/'") + managedObjectId
                                   + QStringLiteral("'.*"),
                               QStringLiteral("200"));
    }

    void add(const QString &uidSuffix, const QString &name, const QString &value,
             const QString &sourceDevice = QString())
    {
        // The "5_" is the id of the device made in SetUp, and the suffix selects the kind of
        // message. Two items may share a uid, as several TELEMETRY values do. An empty source
        // device puts the value on the main device.
        list.dataItems.append(
            makeValue(QStringLiteral("5_") + uidSuffix, name, value, sourceDevice));
    }

    // The pattern needs three slashes after the device segment, so "te/device/main///m/Temp" is
    // counted while the registration topic "te/device/Boiler_1//" is not. Alarms are included
    // through the optional -r.
    QStringList dataPublishes() const { return host.commandsMatching(kDataPublish); }

    // Items stay in the list between calls, so a second writeData sends the same values again.
    LogList list;
};

TEST_F(WriteDataTest, NullListIsAccepted)
{
    // A missing list is a success without a single command, not an error.
    EXPECT_TRUE(plugin->writeData(nullptr));
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(WriteDataTest, EmptyCycleReturnsTheConnectionVerdict)
{
    healthy();
    // With nothing to send, the result is that of the health check alone; a good verdict gives
    // true.
    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_TRUE(dataPublishes().isEmpty());
}

TEST_F(WriteDataTest, NothingIsPublishedWithoutAHealthyConnection)
{
    healthy();
    // Turns the fresh verdict into a fresh failure: the time set by healthy() stays, so the stored
    // error is still current.
    Cumulocity::withDeviceState(list.device.id, [](Cumulocity::DeviceState &state) {
        state.lastConnectionTestOk = false;
        state.lastConnectionTestError = QStringLiteral("tenant unreachable");
    });
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"));
    EXPECT_FALSE(plugin->writeData(&list));
    EXPECT_TRUE(dataPublishes().isEmpty());
    // Neither a value nor an identity lookup of a child may go out, since the cycle ends before it
    // looks at the items.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("c8y_Serial/gw-1%3Adevice")).isEmpty());
}

TEST_F(WriteDataTest, PublishesInListOrderWithRetainOnlyForAlarms)
{
    healthy();
    // With child devices off, a value from "Boiler 1" is published under "main" as well, as the
    // first expected line shows.
    list.device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("0"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("21.5"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("ALARM"), QStringLiteral("Overheat"),
        QStringLiteral("{\"text\":\"Too hot\"}"));
    add(QStringLiteral("ALARM_CLEAR"), QStringLiteral("Overheat"), QStringLiteral("ignored"));
    add(QStringLiteral("OTHER"), QStringLiteral("Level"), QStringLiteral("3"));

    EXPECT_TRUE(plugin->writeData(&list));
    // Alarms are retained so that a late subscriber still sees them. Clearing publishes an empty
    // retained message, which in MQTT removes the stored one, and the item's value is ignored. An
    // unknown kind such as OTHER is sent as a measurement.
    EXPECT_EQ(dataPublishes(),
              (QStringList{
                  mosquittoPubLine(QStringLiteral("te/device/main///m/Temp"),
                                   QStringLiteral("{\"Temp\":21.5}")),
                  mosquittoPubLine(QStringLiteral("te/device/main///a/Overheat"),
                                   QStringLiteral("{\"text\":\"Too hot\"}"), true),
                  mosquittoPubLine(QStringLiteral("te/device/main///a/Overheat"), QString(), true),
                  mosquittoPubLine(QStringLiteral("te/device/main///m/Level"),
                                   QStringLiteral("{\"Level\":3}"))}));
    // Values of the main device need no child registration.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("%3Adevice%3A")).isEmpty());
    EXPECT_TRUE(host.hasLog(QStringLiteral("debug"),
                            QStringLiteral("Published to Cumulocity. Topic: "
                                           "te/device/main///m/Temp Payload: {\"Temp\":21.5}")));
    // A cleared alarm is logged like any other publish, with nothing after "Payload: ".
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral("Published to Cumulocity. Topic: te/device/main///a/Overheat Payload: ")));
    EXPECT_TRUE(host.logMessages(QStringLiteral("warning"))
                    .filter(QStringLiteral("tedge mqtt pub output"))
                    .isEmpty());
}

TEST_F(WriteDataTest, OneRegistrationPerChildPerCall)
{
    healthy();
    visibleChild(kChildEncoded, QStringLiteral("4711"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Pressure"), QStringLiteral("2"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("ALARM"), QStringLiteral("Overheat"), QStringLiteral("x"),
        QStringLiteral("Boiler 1"));

    EXPECT_TRUE(plugin->writeData(&list));
    // Three values come from the same child, yet its identity is looked up once, because the
    // outcome is reused for the rest of the call.
    EXPECT_EQ(host.countCommands(identityStatusLine(kChildEncoded)), 1);
    // The alarm value "x" is not a JSON object, so the alarm goes out with the empty object "{}"
    // instead of being dropped.
    EXPECT_EQ(dataPublishes(),
              (QStringList{mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Temp"),
                                            QStringLiteral("{\"Temp\":1}")),
                           mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Pressure"),
                                            QStringLiteral("{\"Pressure\":2}")),
                           mosquittoPubLine(QStringLiteral("te/device/Boiler_1///a/Overheat"),
                                            QStringLiteral("{}"), true)}));

    // The next call asks again, but the registration is now trusted.
    host.clearRecords();
    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_EQ(host.countCommands(identityStatusLine(kChildEncoded)), 0);
    EXPECT_EQ(dataPublishes().size(), 3);
}

TEST_F(WriteDataTest, ChildIsRegisteredWithTheEntityStoreBeforeItsFirstValueOncePerContent)
{
    healthy();
    visibleChild(kChildEncoded, QStringLiteral("4711"));
    // A value of the main device comes first, to show that the registration is sent just before
    // the child's own first value and not at the start of the cycle.
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Level"), QStringLiteral("3"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Flow"), QStringLiteral("2"),
        QStringLiteral("Boiler 1"));
    // The topic and "@id" carry the cleaned segment "Boiler_1", while "name" keeps the original
    // "Boiler 1". The message is retained, so thin-edge.io still finds it after a restart.
    const QString registration = mosquittoPubLine(
        QStringLiteral("te/device/Boiler_1//"),
        QStringLiteral("{\"@id\":\"gw-1:device:Boiler_1\",\"@type\":\"child-device\","
                       "\"name\":\"Boiler 1\",\"type\":\"thin-edge.io-child\"}"),
        true);

    EXPECT_TRUE(plugin->writeData(&list));
    // Wider than dataPublishes(), which leaves registrations out; here their place among the
    // values is what matters.
    const QStringList publishes = host.commandsMatching(QStringLiteral("^mosquitto_pub "));
    EXPECT_EQ(publishes,
              (QStringList{mosquittoPubLine(QStringLiteral("te/device/main///m/Level"),
                                            QStringLiteral("{\"Level\":3}")),
                           registration,
                           mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Temp"),
                                            QStringLiteral("{\"Temp\":1}")),
                           mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Flow"),
                                            QStringLiteral("{\"Flow\":2}"))}));

    // Published once: the retained message stands for the later values.
    host.clearRecords();
    EXPECT_TRUE(plugin->writeData(&list));
    // The comparison is on the complete line, topic and content, so an unchanged registration must
    // not appear again.
    EXPECT_EQ(host.countCommands(registration), 0);

    // New metadata is a new registration.
    list.dataItems[1].sourcePlugin.pluginName = QStringLiteral("modbus");
    host.clearRecords();
    EXPECT_TRUE(plugin->writeData(&list));
    // Item 1 is the first value from "Boiler 1", and its plug-in name now supplies the "type". The
    // later Flow item still has the old name but causes no second registration, because the first
    // item of a segment decides for the whole call.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub .* -t 'te/device/Boiler_1//' ")),
              (QStringList{mosquittoPubLine(
                  QStringLiteral("te/device/Boiler_1//"),
                  QStringLiteral("{\"@id\":\"gw-1:device:Boiler_1\",\"@type\":"
                                 "\"child-device\",\"name\":\"Boiler 1\",\"type\":\"modbus\"}"),
                  true)}));
}

TEST_F(WriteDataTest, FailedEntityStoreRegistrationStopsTheCycleBeforeTheChildsValue)
{
    healthy();
    visibleChild(kChildEncoded, QStringLiteral("4711"));
    host.onCommandMatching(QStringLiteral("^mosquitto_pub .* -t 'te/device/Boiler_1//' .*"),
                           QStringLiteral("Error: Connection refused"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"),
        QStringLiteral("Boiler 1"));

    // A child's value must not go out before its registration, or thin-edge.io would meet a device
    // it has no details for. The refused registration therefore ends the cycle.
    EXPECT_FALSE(plugin->writeData(&list));
    EXPECT_TRUE(dataPublishes().isEmpty());
    EXPECT_EQ(list.device.lastError,
              QStringLiteral("Failed to register child device 'Boiler 1'. ") + kBrokerRefused);
    // Not counted as published: the next cycle tries again.
    host.clearRecords();
    host.onCommandMatching(QStringLiteral("^mosquitto_pub .* -t 'te/device/Boiler_1//' .*"),
                           QString());
    // Empty output now means success, so the same list goes through and the registration is sent
    // once more.
    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub .* -t 'te/device/Boiler_1//' "))
                  .size(),
              1);
}

TEST_F(WriteDataTest, TelemetryThatIsNoNumberIsNotPublishedAndWarnedOnceUntilANumberComes)
{
    healthy();
    add(QStringLiteral("TELEMETRY"), QStringLiteral("State"), QStringLiteral("running"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("On"), QStringLiteral("true"));
    const QString warning =
        QStringLiteral("Telemetry value of item 'State' is not a number and is not published.");
    // Counts over all cycles so far, because this test never clears the records. The expected
    // totals 1, 1 and 2 are therefore running sums.
    const auto warnings = [this, &warning] {
        return host.logMessages(QStringLiteral("warning")).filter(warning).size();
    };

    EXPECT_TRUE(plugin->writeData(&list));
    // The text "true" is converted to the number 1 and published, while "running" has no numeric
    // form and is left out without holding up the item after it.
    EXPECT_EQ(dataPublishes(),
              (QStringList{mosquittoPubLine(QStringLiteral("te/device/main///m/On"),
                                            QStringLiteral("{\"On\":1}"))}));
    EXPECT_EQ(warnings(), 1);

    EXPECT_TRUE(plugin->writeData(&list));
    // The second cycle meets the same text and stays silent, which keeps a value that is
    // permanently text from filling the log.
    EXPECT_EQ(warnings(), 1);

    // The value is still a string, but "4" reads as a number. Publishing it also ends the silence
    // for this item, so the next text is warned about again.
    list.dataItems[0].values.insert(QStringLiteral("value"), QStringLiteral("4"));
    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_EQ(host.countCommands(mosquittoPubLine(QStringLiteral("te/device/main///m/State"),
                                                  QStringLiteral("{\"State\":4}"))),
              1);

    list.dataItems[0].values.insert(QStringLiteral("value"), QStringLiteral("stopped"));
    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_EQ(warnings(), 2);
    // A value that cannot be sent is not a failure of the cycle: writeData returned true and the
    // device shows no error.
    EXPECT_TRUE(list.device.lastError.isEmpty());
}

TEST_F(WriteDataTest, FailedChildRegistrationStopsTheCycle)
{
    healthy();
    visibleChild(kChildEncoded, QStringLiteral("4711"));
    // Only the second child is unreachable; the first is fully scripted, so the cycle gets through
    // two values before it fails.
    host.onCommand(identityStatusLine(kPumpEncoded), QStringLiteral("503"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Flow"), QStringLiteral("2"),
        QStringLiteral("Boiler 1"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Speed"), QStringLiteral("3"),
        QStringLiteral("Pump 2"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Level"), QStringLiteral("4"),
        QStringLiteral("Boiler 1"));

    EXPECT_FALSE(plugin->writeData(&list));
    // Values sent before the failure stay sent. Level is missing although "Boiler 1" is already
    // registered: the cycle stops at the Pump 2 item and does not skip ahead to later ones.
    EXPECT_EQ(dataPublishes(),
              (QStringList{mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Temp"),
                                            QStringLiteral("{\"Temp\":1}")),
                           mosquittoPubLine(QStringLiteral("te/device/Boiler_1///m/Flow"),
                                            QStringLiteral("{\"Flow\":2}"))}));
    const QString error = QStringLiteral(
        "Child device 'Pump 2' is not visible in the Cumulocity identity proxy. HTTP status: 503");
    EXPECT_EQ(list.device.lastError, error);
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral("Skipping publish because child device registration failed. ") + error));
}

TEST_F(WriteDataTest, FailedPublishStopsTheCycle)
{
    healthy();
    list.device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("0"));
    // The failing value has one item before it and three after it, so the count of attempts tells
    // a stop from a skip: stopping at V2 gives 2, skipping it would give 5.
    for (int i = 1; i <= 5; ++i)
        add(QStringLiteral("TELEMETRY"), QStringLiteral("V%1").arg(i), QString::number(i));
    host.onCommand(
        mosquittoPubLine(QStringLiteral("te/device/main///m/V2"), QStringLiteral("{\"V2\":2}")),
        QStringLiteral("Error: Connection refused\n"));

    EXPECT_FALSE(plugin->writeData(&list));
    const QStringList published = dataPublishes();
    // Fatal, because the next line reads index 1. The two lines are V1 and the refused attempt at
    // V2, which is recorded because the command did run.
    ASSERT_EQ(published.size(), 2);
    EXPECT_TRUE(published[1].contains(QStringLiteral("te/device/main///m/V2")));
    EXPECT_EQ(list.device.lastError, kBrokerRefused);
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral("Failed to publish to Cumulocity. Topic: te/device/main///m/V2 Error: ")
            + kBrokerRefused));
    // The debug line stands for a completed publish, so a refused one must not leave it.
    EXPECT_FALSE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral(
            "Published to Cumulocity. Topic: te/device/main///m/V2 Payload: {\"V2\":2}")));
}

TEST_F(WriteDataTest, ToolOutputIsLoggedAsAWarningAndTheCycleGoesOn)
{
    healthy();
    list.device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("0"));
    list.device.lastError = QStringLiteral("earlier");
    add(QStringLiteral("TELEMETRY"), QStringLiteral("A"), QStringLiteral("1"));
    add(QStringLiteral("TELEMETRY"), QStringLiteral("B"), QStringLiteral("2"));
    // Output from the tool does not by itself mean failure. This text is not taken for an error,
    // unlike "Error: Connection refused" in the test above, so B is still sent after A.
    host.onCommand(
        mosquittoPubLine(QStringLiteral("te/device/main///m/A"), QStringLiteral("{\"A\":1}")),
        QStringLiteral("Warning: queue nearly full\n"));

    EXPECT_TRUE(plugin->writeData(&list));
    EXPECT_EQ(dataPublishes().size(), 2);
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("tedge mqtt pub output: Warning: queue nearly full")));
    // For a publish with output the warning takes the place of the debug line; B, which printed
    // nothing, gets the usual one.
    EXPECT_FALSE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral("Published to Cumulocity. Topic: te/device/main///m/A Payload: {\"A\":1}")));
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral("Published to Cumulocity. Topic: te/device/main///m/B Payload: {\"B\":2}")));
}

// Hostile names and values travel through a real shell into the publisher's
// arguments unchanged, and nothing in them runs.
TEST_F(WriteDataTest, HostileTextsReachThePublisherAsPlainArguments)
{
    // Supplies a directory for a replacement mosquitto_pub, so the real shell runs the recorder
    // below and no broker is needed.
    StandInPath bin;
    // Each call leaves its arguments, NUL-terminated, in a file of its own.
    bin.addScript(
        QStringLiteral("mosquitto_pub"),
        QStringLiteral(
            "#!/bin/sh\nn=$(ls '%1' | grep -c '^call-')\nprintf '%s\\0' \"$@\" > '%1/call-'$n\n")
            .arg(bin.path())
            .toLocal8Bit());
    healthy();
    // Data publishes alone go to a real shell; the health check keeps its scripted answers. The
    // added ".*" lets the pattern cover the rest of the command line, payload included.
    runForReal(host, kDataPublish + QStringLiteral(".*"));
    list.device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("0"));

    // Single quotes, backticks and $( ) are the characters that would end the quoting or start a
    // command if the name reached the shell unescaped. Every touch in this test has its own file,
    // which tells the places apart.
    const QString alarmName = QStringLiteral("Door 'open' `touch /tmp/a` $(touch /tmp/b)");
    // The doubled backslashes leave a backslash and an "n" in the value, which is the JSON escape
    // and not a line break. The payload has to arrive with those two characters intact.
    const QString alarmValue =
        QStringLiteral("{\"text\":\"it's \\\"ajar\\\"\\n$(touch /tmp/c) `touch /tmp/d`\"}");
    // A text is sent only as a member beside a number (thin-edge.io skips it).
    const QString telemetryValue =
        QStringLiteral("{\"Name\":1,\"note\":\"O'Brien $(touch /tmp/e)\\nline2\"}");
    add(QStringLiteral("ALARM"), alarmName, alarmValue);
    add(QStringLiteral("TELEMETRY"), QStringLiteral("Name"), telemetryValue);

    ASSERT_TRUE(plugin->writeData(&list));

    QList<QList<QByteArray>> arguments;
    // The recorder counts the existing call files before it writes its own, so the first publish
    // becomes call-0 and the second call-1, in list order.
    for (int call = 0; call < 2; ++call) {
        QFile file(bin.file(QStringLiteral("call-%1").arg(call)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << call;
        QList<QByteArray> args = file.readAll().split('\0');
        args.removeLast(); // after the final NUL
        arguments.append(args);
    }
    // Guards the two index accesses below.
    ASSERT_GE(arguments.size(), 2);
    const QList<QByteArray> alarm = arguments[0];
    // The payload arrives unchanged, but in the topic the slashes of the name become underscores:
    // "/tmp/a" turns into "_tmp_a". A slash there would add topic levels and break the
    // "te/device/main///a/name" shape.
    EXPECT_EQ(
        alarm,
        (QList<QByteArray>{
            "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-k", "5", "-r", "-t",
            QStringLiteral("te/device/main///a/Door 'open' `touch _tmp_a` $(touch _tmp_b)")
                .toUtf8(),
            "-m",
            QStringLiteral("{\"text\":\"it's \\\"ajar\\\"\\n$(touch /tmp/c) `touch /tmp/d`\"}")
                .toUtf8()}));
    const QList<QByteArray> telemetry = arguments[1];
    // A measurement lacks the "-r" that the alarm has. The rest of the options are the same, and
    // the quote in "O'Brien" comes through as an ordinary character.
    EXPECT_EQ(
        telemetry,
        (QList<QByteArray>{
            "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-k", "5", "-t", "te/device/main///m/Name",
            "-m",
            QStringLiteral("{\"Name\":1,\"note\":\"O'Brien $(touch /tmp/e)\\nline2\"}").toUtf8()}));
    // Files a and b would come from the alarm name, c and d from its value and e from the
    // telemetry text, so the name printed on failure tells which part was run by the shell.
    for (const char *name : {"a", "b", "c", "d", "e"})
        EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/") + QLatin1String(name))) << name;
}

} // namespace
