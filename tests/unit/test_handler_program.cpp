// The operation handler program, run for real with python3 from the text the
// plug-in installs.
#include "operations_helpers.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace testsupport;

namespace {

struct HandlerRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class HandlerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        ASSERT_FALSE(python.isEmpty());
        QFile source(QStringLiteral(":/cumulocity/neb_set_value.py"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        script = temp.filePath(QStringLiteral("neb_set_value.py"));
        ASSERT_TRUE(writeTestFile(script, source.readAll()));
        removePath(kSpoolDir);
    }

    HandlerRun run(const QStringList &arguments)
    {
        QProcess process;
        process.start(python, QStringList{script} + arguments);
        process.waitForFinished(30000);
        return HandlerRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
    }

    // Runs a snippet with the handler's functions loaded (not as __main__).
    HandlerRun runWithHandler(const QString &snippet)
    {
        const QString code = QStringLiteral("import runpy, sys\nhandler = runpy.run_path(%1, run_name='handler')\n")
                                 .arg(QStringLiteral("'") + script + QStringLiteral("'"))
            + snippet;
        QProcess process;
        process.start(python, {QStringLiteral("-c"), code});
        process.waitForFinished(30000);
        return HandlerRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
    }

    static QStringList spoolFiles() { return QDir(kSpoolDir).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QTemporaryDir temp;
    QString python;
    QString script;
};

TEST_F(HandlerProgram, RejectsAnythingButThreeArguments)
{
    for (const QStringList &arguments : {QStringList{}, QStringList{QStringLiteral("gw"), QStringLiteral("t")},
                                         QStringList{QStringLiteral("gw"), QStringLiteral("t"), QStringLiteral("v"),
                                                     QStringLiteral("extra")}}) {
        const HandlerRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments.size();
        EXPECT_EQ(result.err, QStringLiteral("Expected external id, target, and value arguments\n"));
        EXPECT_TRUE(result.out.isEmpty());
    }
    EXPECT_TRUE(spoolFiles().isEmpty());
}

TEST_F(HandlerProgram, RejectsBlankDeviceBeforeBlankTarget)
{
    struct Case {
        QString device;
        QString target;
        QString message;
    };
    const QList<Case> cases = {
        {QStringLiteral("  "), QStringLiteral(" "), QStringLiteral("Device external id is required\n")},
        {QString(), QStringLiteral("uid:valve"), QStringLiteral("Device external id is required\n")},
        {QStringLiteral("gw-1"), QStringLiteral(" \t "), QStringLiteral("Target is required\n")},
        {QStringLiteral("gw-1"), QString(), QStringLiteral("Target is required\n")},
    };
    for (const Case &row : cases) {
        const HandlerRun result = run({row.device, row.target, QStringLiteral("1")});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, row.message);
    }
    EXPECT_TRUE(spoolFiles().isEmpty());
}

TEST_F(HandlerProgram, SpoolsOneCompactFileWithTrimmedIdsAndTheValueAsGiven)
{
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const HandlerRun result = run({QStringLiteral("  gw-1 "), QStringLiteral(" uid:valve\t"), QStringLiteral("  spaced value  ")});
    const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, QStringLiteral("Accepted target uid:valve\n"));
    EXPECT_TRUE(result.err.isEmpty());

    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 1);
    const QRegularExpression name(QStringLiteral("^cmd-(\\d{13})-[0-9a-f]{32}\\.json$"));
    const QRegularExpressionMatch match = name.match(files.at(0));
    ASSERT_TRUE(match.hasMatch()) << files.at(0).toStdString();
    const qint64 millis = match.captured(1).toLongLong();
    EXPECT_GE(millis, qint64(before * 1000) - 1);
    EXPECT_LE(millis, qint64(after * 1000) + 1);

    const QByteArray content = readWholeFile(kSpoolDir + QLatin1Char('/') + files.at(0));
    const QRegularExpression layout(QStringLiteral(
        "^\\{\"device_external_id\":\"gw-1\",\"target\":\"uid:valve\",\"value\":\"  spaced value  \","
        "\"created_at\":(\\d+\\.\\d+)\\}$"));
    const QRegularExpressionMatch contentMatch = layout.match(QString::fromUtf8(content));
    ASSERT_TRUE(contentMatch.hasMatch()) << content.toStdString();
    const double createdAt = contentMatch.captured(1).toDouble();
    EXPECT_GE(createdAt, before - 1);
    EXPECT_LE(createdAt, after + 1);
    // Owner-only mode from the exclusive temporary file.
    EXPECT_EQ(fileMode(kSpoolDir + QLatin1Char('/') + files.at(0)), mode_t(0600));
}

TEST_F(HandlerProgram, HostileAndNonAsciiValuesArriveUnchanged)
{
    const QString value = QStringLiteral("it's \"quoted\"\n$(rm -rf /); `id` | tee x \\ \u00e9\u2713 ");
    const HandlerRun result = run({QStringLiteral("gw-1"), QStringLiteral("Setpoint"), value});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 1);
    const QByteArray content = readWholeFile(kSpoolDir + QLatin1Char('/') + files.at(0));
    // Non-ASCII characters are escaped; the file is pure ASCII.
    for (char c : content)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_TRUE(content.contains("\\u00e9\\u2713"));
    EXPECT_EQ(QJsonDocument::fromJson(content).object().value(QStringLiteral("value")).toString(), value);
}

TEST_F(HandlerProgram, CreatesAMissingSpoolDirectory)
{
    ASSERT_FALSE(QFileInfo::exists(kSpoolDir));
    EXPECT_EQ(run({QStringLiteral("gw-1"), QStringLiteral("t"), QString()}).exitCode, 0);
    EXPECT_EQ(spoolFiles().size(), 1);
}

TEST_F(HandlerProgram, UnusableSpoolDirectoryFailsWithNonZeroStatus)
{
    ASSERT_TRUE(writeTestFile(kSpoolDir, "a file where the directory belongs"));
    const HandlerRun result = run({QStringLiteral("gw-1"), QStringLiteral("t"), QStringLiteral("v")});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(result.out.contains(QStringLiteral("Accepted")));
}

TEST_F(HandlerProgram, TwoCommandsInOneMillisecondGetDifferentNamesInOrder)
{
    const HandlerRun result = runWithHandler(QStringLiteral(
        "import time\n"
        "time.time_ns = lambda: 1772359200123456789\n"
        "handler['time'].time_ns = time.time_ns\n"
        "handler['main'](['gw-1', 'first', '1'])\n"
        "handler['main'](['gw-1', 'second', '2'])\n"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 2);
    EXPECT_NE(files.at(0), files.at(1));
    for (const QString &file : files)
        EXPECT_TRUE(file.startsWith(QStringLiteral("cmd-1772359200123-"))) << file.toStdString();
}

TEST_F(HandlerProgram, WritesATemporaryFileSyncsItAndRenamesItIntoPlace)
{
    const HandlerRun result = runWithHandler(QStringLiteral(
        "import os, json\n"
        "events = []\n"
        "real_replace, real_fsync = os.replace, os.fsync\n"
        "def replace(src, dst):\n"
        "    events.append(['replace', src, dst, sorted(os.listdir(os.path.dirname(dst)))])\n"
        "    real_replace(src, dst)\n"
        "def fsync(fd):\n"
        "    events.append(['fsync'])\n"
        "    real_fsync(fd)\n"
        "os.replace, os.fsync = replace, fsync\n"
        "handler['main'](['gw-1', 'uid:valve', '42'])\n"
        "sys.stderr.write(json.dumps(events))\n"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonArray events = QJsonDocument::fromJson(result.err.toUtf8()).array();
    ASSERT_EQ(events.size(), 2) << result.err.toStdString();
    EXPECT_EQ(events.at(0).toArray().at(0).toString(), QStringLiteral("fsync"));
    const QJsonArray rename = events.at(1).toArray();
    const QString source = rename.at(1).toString();
    const QString target = rename.at(2).toString();
    EXPECT_EQ(QFileInfo(source).absolutePath(), kSpoolDir);
    EXPECT_TRUE(QFileInfo(source).fileName().startsWith(QStringLiteral("neb-op-")));
    EXPECT_TRUE(source.endsWith(QStringLiteral(".json")));
    EXPECT_EQ(QFileInfo(target).absolutePath(), kSpoolDir);
    EXPECT_TRUE(QFileInfo(target).fileName().startsWith(QStringLiteral("cmd-")));
    // Before the rename only the temporary file was there: no "cmd-" file in the making.
    EXPECT_EQ(rename.at(3).toArray(), QJsonArray{QFileInfo(source).fileName()});
    EXPECT_EQ(spoolFiles(), QStringList{QFileInfo(target).fileName()});
}

TEST_F(HandlerProgram, SpooledCommandIsTakenInByThePlugin)
{
    ScriptedBackend host;
    ScopedBackend scoped(&host);
    DeviceInstancePlugin device;
    device.id = 5;
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("gw-5"));
    device.items = {makeItem(51, QStringLiteral("valve"), QStringLiteral("Valve"))};
    host.devices = {device};

    const QString value = QStringLiteral(" 'a' \"b\"\n\u00fc ");
    ASSERT_EQ(run({QStringLiteral("gw-5"), QStringLiteral("uid:valve"), value}).exitCode, 0);

    Cumulocity plugin;
    LogList list;
    list.device = device;
    EXPECT_TRUE(plugin.dequeuePendingWriteCommands(&list));
    ASSERT_EQ(list.dataItems.size(), 1);
    EXPECT_EQ(list.dataItems.at(0).values.value(QStringLiteral("value")), value);
    EXPECT_EQ(list.dataItems.at(0).values.value(QStringLiteral("c8y_target")), QStringLiteral("uid:valve"));
    EXPECT_EQ(list.dataItems.at(0).item.id, 51);
    EXPECT_TRUE(spoolFiles().isEmpty());
    QMutexLocker lock(&Cumulocity::stateMutex);
    Cumulocity::deviceStates.clear();
}

} // namespace
