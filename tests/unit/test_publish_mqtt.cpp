// test-labels: concurrency
// The MQTT publisher choice and the publish command lines.
#include "publish_helpers.h"
#include "real_commands.h"

#include <QFile>
#include <QThread>

#include <thread>

using namespace testsupport;

namespace {

// The chosen publisher outlives the plug-in object, so tests that expect a probe have to start in
// a state where no choice has been made yet.
class MqttPublishTest : public PublishFixture { };

TEST_F(MqttPublishTest, PrefersMosquittoPubAndProbesOncePerProcess)
{
    useMosquittoPub();
    // Both tools are on offer, yet the expected calls contain no tedge probe: the second tool is
    // asked for when the first is missing.
    useTedgePublisher();

    QString output;
    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("te/device/main///m/Temp"),
                                           QStringLiteral("{\"Temp\":21.5}"), false, &output));
    EXPECT_TRUE(
        plugin->publishMqttMessage(QStringLiteral("te/a"), QStringLiteral("{}"), true, &output));
    // A new plug-in object does not probe again: the choice belongs to the process.
    plugin = std::make_unique<Cumulocity>();
    EXPECT_TRUE(
        plugin->publishMqttMessage(QStringLiteral("te/b"), QStringLiteral("x"), false, &output));

    const QList<CommandCall> calls = host.commandCalls();
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls[0].command, kMosquittoPubProbe);
    EXPECT_FALSE(calls[0].flag);
    // 2>&1 puts the tool's error text into the output, from which success is judged. The -r option
    // is absent here and present in the next line, whose publish asks for a retained message.
    EXPECT_EQ(
        calls[1].command,
        QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -t 'te/device/main///m/Temp' "
                       "-m '{\"Temp\":21.5}' 2>&1"));
    EXPECT_TRUE(calls[1].flag);
    EXPECT_EQ(
        calls[2].command,
        QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -r -t 'te/a' -m '{}' 2>&1"));
    EXPECT_EQ(calls[3].command, mosquittoPubLine(QStringLiteral("te/b"), QStringLiteral("x")));
    EXPECT_TRUE(output.isEmpty());
}

TEST_F(MqttPublishTest, AMessageTooLargeForOneCommandLineFailsWithoutRunningAnything)
{
    useMosquittoPub();
    QString output;
    // Just below the limit the line runs; beyond it nothing is run and the
    // publish reports the failure instead of an empty (successful) output.
    // The line counted is the one the host runs, with the time limit around it.
    const QString bounded = QStringLiteral("timeout -k 2 12 sh -c ")
        + quoted(mosquittoPubLine(QStringLiteral("t"), QString()))
        + QStringLiteral("; case $? in 19|124|137) echo cumulocity-command-timed-out;; esac");
    // 131072 - 1 minus the size of the line with an empty payload leaves the payload that just
    // fills the limit of 131071 bytes. A v needs no quoting and adds one byte, so one more gives
    // the 131072 bytes named in the error.
    const QString fits(128 * 1024 - 1 - bounded.size(), QLatin1Char('v'));
    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("t"), fits, false, &output));
    const QString tooLarge = fits + QLatin1Char('v');
    EXPECT_FALSE(plugin->publishMqttMessage(QStringLiteral("t"), tooLarge, false, &output));
    EXPECT_EQ(output,
              QStringLiteral("MQTT message too large to publish: the command line has 131072 "
                             "bytes, the limit is 131071."));
    // The host records the line without the time limit around it, so the pattern can start at
    // mosquitto_pub. One match means that the larger message was not run.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub ")).size(), 1);
}

TEST_F(MqttPublishTest, FallsBackToTedge)
{
    useTedgePublisher();

    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("te/device/main///a/Overheat"), QString(),
                                           true, nullptr));
    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("te/x"), QStringLiteral("{\"v\":1}"),
                                           false, nullptr));

    const QList<CommandCall> calls = host.commandCalls();
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls[0].command, kMosquittoPubProbe);
    EXPECT_FALSE(calls[0].flag);
    EXPECT_EQ(calls[1].command, kTedgeProbe);
    EXPECT_FALSE(calls[1].flag);
    // The empty payload must appear as ''. Without the quotes the shell would pass no payload
    // argument at all.
    EXPECT_EQ(calls[2].command,
              QStringLiteral("tedge mqtt pub -q 1 -r 'te/device/main///a/Overheat' '' 2>&1"));
    EXPECT_TRUE(calls[2].flag);
    EXPECT_EQ(calls[3].command, QStringLiteral("tedge mqtt pub -q 1 'te/x' '{\"v\":1}' 2>&1"));
}

TEST_F(MqttPublishTest, WithoutPublisherEveryPublishOfTheProcessFails)
{
    QString error;
    EXPECT_FALSE(
        plugin->publishMqttMessage(QStringLiteral("te/x"), QStringLiteral("{}"), false, &error));
    EXPECT_EQ(error, QStringLiteral("No MQTT publish command is available."));
    EXPECT_EQ(host.commands(), (QStringList{kMosquittoPubProbe, kTedgeProbe}));

    // tedge installed later: the choice is not revisited.
    useTedgePublisher();
    // Drops the two probes from the record, so the empty list at the end proves that neither a
    // publish nor a new probe ran.
    host.clearRecords();
    error.clear();
    EXPECT_FALSE(
        plugin->publishMqttMessage(QStringLiteral("te/x"), QStringLiteral("{}"), false, &error));
    EXPECT_EQ(error, QStringLiteral("No MQTT publish command is available."));
    EXPECT_FALSE(
        plugin->publishMqttMessage(QStringLiteral("te/x"), QStringLiteral("{}"), false, nullptr));
    EXPECT_TRUE(host.commands().isEmpty());
}

// In MQTT a retained message with an empty payload removes the one kept for the topic. An empty
// payload is therefore a valid message and must not be refused.
TEST_F(MqttPublishTest, RetainedEmptyMessageThroughMosquittoPub)
{
    useMosquittoPub();
    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("te/device/main///a/Overheat"), QString(),
                                           true, nullptr));
    EXPECT_EQ(
        host.commands().last(),
        QStringLiteral(
            "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -r -t 'te/device/main///a/Overheat' -m '' 2>&1"));
}

TEST_F(MqttPublishTest, SingleQuotesAreQuotedForTheShell)
{
    useMosquittoPub();
    EXPECT_TRUE(plugin->publishMqttMessage(QStringLiteral("te/it's"),
                                           QStringLiteral("{\"m\":\"don't\"}"), false, nullptr));
    // A quote inside the text is closed, written as "'" and reopened: te/it's becomes
    // 'te/it'"'"'s'. The double quotes of the JSON need no change inside single quotes.
    EXPECT_EQ(host.commands().last(),
              QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -t 'te/it'\"'\"'s' "
                             "-m '{\"m\":\"don'\"'\"'t\"}' 2>&1"));
}

struct OutputCase {
    const char *label;
    QString output;
    bool success;
    // Holds text on success too, when the tool printed a warning.
    QString error;
};

void PrintTo(const OutputCase &row, std::ostream *os)
{
    *os << row.label;
}

class PublishOutputTest : public PublishFixture,
                          public ::testing::WithParamInterface<OutputCase> { };

TEST_P(PublishOutputTest, JudgesTheToolOutput)
{
    const OutputCase &row = GetParam();
    useMosquittoPub();
    host.onCommandMatching(QStringLiteral("mosquitto_pub -h .*"), row.output);
    // Unlike the managed object calls, a publish replaces this text even when it succeeds, with
    // the trimmed tool output or with nothing.
    QString error = QStringLiteral("stale");
    EXPECT_EQ(
        plugin->publishMqttMessage(QStringLiteral("te/x"), QStringLiteral("{}"), false, &error),
        row.success);
    EXPECT_EQ(error, row.error);
}

// The wording of the output decides: "Error" makes the publish fail, and so does "failed" in
// capitals. A mere warning is handed back trimmed and still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishOutputTest,
    ::testing::Values(OutputCase{"Silent", QString(), true, QString()},
                      OutputCase{"WarningIsHandedBack", QStringLiteral("  Warning: slow broker \n"),
                                 true, QStringLiteral("Warning: slow broker")},
                      OutputCase{"ErrorWord", QStringLiteral("Error: Connection refused\n"), false,
                                 kBrokerRefused},
                      OutputCase{"FailedWordAnyCase", QStringLiteral("Connect FAILED\n"), false,
                                 QStringLiteral("Connect FAILED")}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.label); });

TEST_F(MqttPublishTest, ConcurrentFirstPublishesProbeOnce)
{
    // A slow probe widens the window in which a second thread could probe too.
    host.onCommandCall(QRegularExpression::escape(kMosquittoPubProbe), [](const QString &) {
        QThread::msleep(100);
        return QStringLiteral("/usr/bin/mosquitto_pub");
    });

    // Each thread writes its own element and the array is read after the joins, so it needs no
    // lock.
    bool results[4] = {false, false, false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([this, &results, i]() {
            results[i] = plugin->publishMqttMessage(QStringLiteral("te/t%1").arg(i),
                                                    QStringLiteral("{}"), false, nullptr);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (bool result : results)
        EXPECT_TRUE(result);
    // The threads that do not probe have to wait for the one that does and use its result. A
    // thread that took the unfinished probe for a missing tool would show up as a tedge probe in
    // the next check.
    EXPECT_EQ(host.countCommands(kMosquittoPubProbe), 1);
    EXPECT_EQ(host.countCommands(kTedgeProbe), 0);
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub -h ")).size(), 4);
}

// The quoted line through a real shell: a stand-in mosquitto_pub records its
// arguments, NUL-separated, so each must arrive exactly as given.
TEST_F(MqttPublishTest, ArgumentsReachTheToolUnchangedThroughARealShell)
{
    StandInPath bin;
    const QString record = bin.file(QStringLiteral("args"));
    // NUL separates the arguments because it cannot occur inside one, while the payload contains a
    // newline.
    bin.addScript(
        QStringLiteral("mosquitto_pub"),
        QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > '%1'\n").arg(record).toLocal8Bit());
    runForReal(host);

    const QString topic = QStringLiteral("te/device/it's $(id)///m/`x`");
    // Besides characters special to the shell the text holds %1, which QString::arg would replace
    // if the line were put together by chained calls.
    const QString payload =
        QStringLiteral("{\"m\":\"a'b\\\"c\n$HOME $(touch /tmp/pwned) `id` %1 \\\\\"}");
    QString error;
    ASSERT_TRUE(plugin->publishMqttMessage(topic, payload, true, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> args = file.readAll().split('\0');
    ASSERT_FALSE(args.isEmpty());
    args.removeLast(); // after the final NUL
    const QList<QByteArray> expected = {
        "-h", "127.0.0.1",    "-p", "1883",          "-q", "1", "-k", "5", "-r",
        "-t", topic.toUtf8(), "-m", payload.toUtf8()};
    EXPECT_EQ(args, expected);
    // The file would exist if the shell had run the $(touch ...) in the payload. One that was
    // already there makes the test fail as well.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/pwned")));
}

} // namespace
