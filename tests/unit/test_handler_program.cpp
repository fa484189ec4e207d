// The operation handler program, run for real with python3 from the text the
// plug-in installs.
#include "operations_helpers.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// What one python3 process left behind. The run helpers fill it by position, and since out and err
// share a type, swapping the two members here would exchange them in every test without a compile
// error.
struct HandlerRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The record lies in the same directory as the commands, which is why spoolFiles() has to take its
// name out of the listing.
const QString kRecordPath = kSpoolDir + QStringLiteral("/intake.json");

// The spool directory as the plug-in keeps it, with its record of a read
// ageSeconds ago (in the plug-in's form) and the given stale bound; the time
// it names.
QString recordRead(qint64 ageSeconds, const QJsonValue &bound = 300)
{
    // The Z in the format is literal text, true only because the time is taken in UTC. A negative
    // age puts the time ahead of now: recordRead(-310) names a moment 310 seconds in the future.
    // The caller gets this exact text back because the stale refusal quotes it.
    const QString readAt = QDateTime::currentDateTimeUtc()
                               .addSecs(-ageSeconds)
                               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    QJsonObject record{{QStringLiteral("read_at"), readAt}, {QStringLiteral("pid"), 1}};
    // QJsonValue::Undefined leaves the key out altogether. Taking a QJsonValue rather than a
    // number also lets a case write the bound with the wrong type, such as the text "300".
    if (!bound.isUndefined())
        record.insert(QStringLiteral("stale_after_seconds"), bound);
    // EXPECT and not ASSERT: the fatal gtest checks return without a value, so they do not compile
    // in a function that returns a QString.
    EXPECT_TRUE(QDir().mkpath(kSpoolDir));
    EXPECT_TRUE(writeFile(kRecordPath, QJsonDocument(record).toJson(QJsonDocument::Compact)));
    return readAt;
}

// Gives each test a private copy of the program and an otherwise empty spool with a record read
// just now. A well-formed command is therefore accepted by default, and a test for a refusal has
// to spoil exactly one thing first.
class HandlerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        // findExecutable searches PATH and returns an empty string when there is no python3, so
        // the next check stops the test before it tries to start a process without a name.
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        ASSERT_FALSE(python.isEmpty());
        // The ":/" prefix names a Qt resource compiled into the binary, so the test needs no
        // source tree at run time.
        QFile source(QStringLiteral(":/cumulocity/neb_set_value.py"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        script = temp.filePath(QStringLiteral("neb_set_value.py"));
        ASSERT_TRUE(writeFile(script, source.readAll()));
        // Removal comes first because earlier tests leave commands, a plain file or a directory of
        // another owner at this path. recordRead() then makes the directory anew; without its
        // record the handler would refuse each command as never read.
        removePath(kSpoolDir);
        recordRead(0);
    }

    // Passes the arguments as a list, with no shell between, so quotes, newlines and "$(...)"
    // reach the program's argv as they are. The streams are read only after the wait, when the
    // process has written all of its output.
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
        // run_path returns the program's globals as a dictionary, so a snippet calls
        // handler['main'](...), and the run name keeps a __main__ block from starting. The
        // functions keep their own globals, so snippets patch attributes of shared modules such as
        // os and time. The snippet is appended after .arg(), which leaves any percent sign in it
        // alone.
        const QString code =
            QStringLiteral("import runpy, sys\nhandler = runpy.run_path(%1, run_name='handler')\n")
                .arg(QStringLiteral("'") + script + QStringLiteral("'"))
            + snippet;
        QProcess process;
        process.start(python, {QStringLiteral("-c"), code});
        process.waitForFinished(30000);
        return HandlerRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                          QString::fromUtf8(process.readAllStandardError())};
    }

    // The commands spooled: every file but the plug-in's record.
    static QStringList spoolFiles()
    {
        // Hidden files are listed too, so a temporary file with a leading dot would count as a
        // leftover. A directory that does not exist gives an empty list, which lets tests call
        // this after removing the spool. Sorting by name puts commands in order of the
        // milliseconds in their names.
        QStringList files = QDir(kSpoolDir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        files.removeAll(QStringLiteral("intake.json"));
        return files;
    }

    // Created anew with each test's fixture object and deleted with its contents when that object
    // goes.
    QTemporaryDir temp;
    QString python;
    QString script;
};

// Tries 0, 2, 4 and 7 arguments. Four lies between two accepted counts: an operation id without a
// creation time is refused, not taken as the three-argument form with something extra.
TEST_F(HandlerProgram, RejectsAnythingButThreeFiveOrSixArguments)
{
    const QString v = QStringLiteral("v");
    for (const QStringList &arguments :
         {QStringList{}, QStringList{QStringLiteral("gw"), QStringLiteral("t")},
          QStringList{QStringLiteral("gw"), QStringLiteral("t"), v, QStringLiteral("extra")},
          QStringList{QStringLiteral("gw"), QStringLiteral("t"), v, v, v, v, v}}) {
        const HandlerRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 1) << arguments.size();
        // The whole of standard error is compared, newline included, so a Python traceback or a
        // second message would fail the test as well.
        EXPECT_EQ(result.err,
                  QStringLiteral("Expected external id, target, and value arguments\n"));
        EXPECT_TRUE(result.out.isEmpty());
    }
    EXPECT_TRUE(spoolFiles().isEmpty());
}

// Text of only spaces or tabs counts as missing, just like the empty text.
TEST_F(HandlerProgram, RejectsBlankDeviceBeforeBlankTarget)
{
    struct Case {
        QString device;
        QString target;
        QString message;
    };
    // The first row settles the order: both arguments are blank, yet only the device is reported.
    // The others leave one argument blank at a time.
    const QList<Case> cases = {
        {QStringLiteral("  "), QStringLiteral(" "),
         QStringLiteral("Device external id is required\n")},
        {QString(), QStringLiteral("uid:valve"),
         QStringLiteral("Device external id is required\n")},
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
    // The child process reads the clock itself, so the test takes the time on both sides of the
    // run and expects the child's times to fall between them.
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const HandlerRun result = run({QStringLiteral("  gw-1 "), QStringLiteral(" uid:valve\t"),
                                   QStringLiteral("  spaced value  ")});
    const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, QStringLiteral("Accepted target uid:valve\n"));
    EXPECT_TRUE(result.err.isEmpty());

    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 1);
    // Thirteen digits of milliseconds since 1970 followed by 32 lower-case hexadecimal digits. The
    // fixed width of the first part makes sorting by name the same as sorting by time.
    const QRegularExpression name(QStringLiteral("^cmd-(\\d{13})-[0-9a-f]{32}\\.json$"));
    const QRegularExpressionMatch match = name.match(files.at(0));
    ASSERT_TRUE(match.hasMatch()) << files.at(0).toStdString();
    const qint64 millis = match.captured(1).toLongLong();
    // The conversion to qint64 cuts off the fraction: 1772359200.123 seconds times 1000 may come
    // out just below 1772359200123 and be cut to ...122. One millisecond of slack on either side
    // absorbs that.
    EXPECT_GE(millis, qint64(before * 1000) - 1);
    EXPECT_LE(millis, qint64(after * 1000) + 1);

    const QByteArray content = readFile(kSpoolDir + QLatin1Char('/') + files.at(0));
    // Pins the bytes, not just the JSON: the member order, no spaces between tokens, and
    // created_at with a decimal fraction. Both ids lose their surrounding blanks while the value
    // keeps its own. With three arguments the last two members are present but empty.
    const QRegularExpression layout(QStringLiteral(
        "^\\{\"device_external_id\":\"gw-1\",\"target\":\"uid:valve\",\"value\":\"  spaced value  \","
        "\"created_at\":(\\d+\\.\\d+),\"operation_id\":\"\",\"creation_time\":\"\"\\}$"));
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
    // Mixes both kinds of quote, a newline, shell substitutions, a pipe, a backslash, two
    // non-ASCII characters and a trailing space. A step that trimmed the value, quoted it for a
    // shell or changed its encoding would alter at least one of them.
    const QString value =
        QStringLiteral("it's \"quoted\"\n$(rm -rf /); `id` | tee x \\ \u00e9\u2713 ");
    const HandlerRun result = run({QStringLiteral("gw-1"), QStringLiteral("Setpoint"), value});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 1);
    const QByteArray content = readFile(kSpoolDir + QLatin1Char('/') + files.at(0));
    // Non-ASCII characters are escaped; the file is pure ASCII.
    for (char c : content)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    // The doubled backslashes look for the escape sequences themselves in the file. Decoding the
    // file below must then give back the original text, so the escaping loses nothing.
    EXPECT_TRUE(content.contains("\\u00e9\\u2713"));
    EXPECT_EQ(QJsonDocument::fromJson(content).object().value(QStringLiteral("value")).toString(),
              value);
}

// The refusal is the same as for a directory without a record. The empty third argument draws no
// complaint of its own here.
TEST_F(HandlerProgram, AMissingSpoolDirectoryMeansNoHostEverReadOne)
{
    removePath(kSpoolDir);
    const HandlerRun result = run({QStringLiteral("gw-1"), QStringLiteral("t"), QString()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.err,
        QStringLiteral(
            "No NEB host has read cloud write commands ever (is the host's /tmp private?)\n"));
    EXPECT_TRUE(spoolFiles().isEmpty());
}

// Whether a NEB host reads the spool, judged from the plug-in's record: only
// a current record of the plug-in's own lets a command be spooled. The
// refusal tells a stale record from a missing one from one that is not the
// plug-in's own.
enum class Reader { Spools, Stale, Missing, NotOwn };

// One state of the record and the verdict it must lead to. The record is made by a function, not
// stored as data, because its time is relative to now and SetUp() would wipe anything prepared
// earlier.
struct ReaderCase {
    const char *label;
    std::function<QString()> record; // makes the record; returns the time it names
    Reader verdict;
};

// The ages stay ten seconds to either side of the bound of 300, which leaves room for python3 to
// start. An age of 70 passes under 300 but not under the record's own 60, so the bound must come
// from the record. At -310 the record lies in the future, and that distance counts as stale too.
const ReaderCase kReaderCases[] = {
    {"just_read", [] { return recordRead(0); }, Reader::Spools},
    {"read_within_the_bound", [] { return recordRead(290); }, Reader::Spools},
    {"read_longer_ago_than_the_bound", [] { return recordRead(310); }, Reader::Stale},
    {"own_bound_counts", [] { return recordRead(70, 60); }, Reader::Stale},
    {"clock_far_behind_the_record", [] { return recordRead(-310); }, Reader::Stale},
    {"no_record",
     [] {
         removePath(kRecordPath);
         return QString();
     },
     Reader::Missing},
    {"record_of_another_user",
     [] {
         recordRead(0);
         // The content is still a valid, current record, so the owner alone must cause the
         // refusal. Giving a file to another user needs root, and so do these tests.
         EXPECT_EQ(::chown(qPrintable(kRecordPath), 65534, 65534), 0);
         return QString();
     },
     Reader::NotOwn},
    {"symlink_to_a_current_record",
     [] {
         recordRead(0);
         // Moving the real record keeps its content, owner and age. Anything that follows the link
         // would find nothing wrong with it; the link itself has to be noticed.
         EXPECT_TRUE(QFile::rename(kRecordPath, QStringLiteral("/var/tmp/record.json")));
         EXPECT_EQ(::symlink("/var/tmp/record.json", qPrintable(kRecordPath)), 0);
         return QString();
     },
     Reader::NotOwn},
    {"second_name_of_a_current_record",
     [] {
         recordRead(0);
         // link() fails when the new name already exists, and the symlink case above leaves a file
         // at this one.
         removePath(QStringLiteral("/var/tmp/record.json"));
         // The record is now one inode with two names, still with the right owner and content.
         // Only its link count, 2 in place of 1, sets it apart. Both names are under /var/tmp
         // because a hard link cannot cross file systems.
         EXPECT_EQ(::link(qPrintable(kRecordPath), "/var/tmp/record.json"), 0);
         return QString();
     },
     Reader::NotOwn},
    {"directory_at_the_name",
     [] {
         removePath(kRecordPath);
         EXPECT_TRUE(QDir().mkpath(kRecordPath));
         return QString();
     },
     Reader::NotOwn},
    {"fifo_at_the_name",
     [] {
         removePath(kRecordPath);
         // A plain open for reading blocks on a FIFO that has no writer. The handler must get past
         // this without waiting and still give the ordinary refusal.
         EXPECT_EQ(::mkfifo(qPrintable(kRecordPath), 0644), 0);
         return QString();
     },
     Reader::NotOwn},
    {"not_json",
     [] {
         EXPECT_TRUE(writeFile(kRecordPath, "{"));
         return QString();
     },
     Reader::NotOwn},
    {"without_bound",
     [] {
         // A record without a bound is refused as it stands; no default takes the bound's place.
         recordRead(0, QJsonValue::Undefined);
         return QString();
     },
     Reader::NotOwn},
    {"bound_as_text",
     [] {
         recordRead(0, QStringLiteral("300"));
         return QString();
     },
     Reader::NotOwn},
    {"time_without_zone",
     [] {
         // Written by hand because recordRead() always adds the zone. The expected verdict is
         // NotOwn and not Stale: the form of the time is judged before its age.
         EXPECT_TRUE(writeFile(
             kRecordPath, R"({"read_at":"2026-03-01T09:00:00.000","stale_after_seconds":300})"));
         return QString();
     },
     Reader::NotOwn},
};

class HandlerReader : public HandlerProgram, public ::testing::WithParamInterface<ReaderCase> { };

TEST_P(HandlerReader, SpoolsOnlyWhileAHostReads)
{
    const ReaderCase &row = GetParam();
    // Runs after SetUp() has written a current record, so each case starts from a good one and
    // then replaces, alters or removes it.
    const QString readAt = row.record();
    const HandlerRun result =
        run({QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("1")});
    EXPECT_EQ(result.exitCode, row.verdict == Reader::Spools ? 0 : 1) << result.err.toStdString();
    if (row.verdict == Reader::Spools) {
        EXPECT_EQ(spoolFiles().size(), 1);
        return;
    }
    // Only the stale refusal names a time, and it must be the very text the record holds. For the
    // other verdicts readAt is empty and unused, and a record that is not the plug-in's own is
    // reported by its path.
    const QString expected = row.verdict == Reader::Stale
        ? QStringLiteral("No NEB host has read cloud write commands since ") + readAt
        : row.verdict == Reader::Missing
        ? QStringLiteral(
            "No NEB host has read cloud write commands ever (is the host's /tmp private?)")
        : QStringLiteral("The NEB host's intake record is not its own: ") + kRecordPath;
    EXPECT_EQ(result.err, expected + QLatin1Char('\n'));
    EXPECT_TRUE(spoolFiles().isEmpty());
}

// gtest builds the test names from these labels. They must be unique within the table and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HandlerReader, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) {
                             return std::string(info.param.label);
                         });

// Only a failing status and the absence of "Accepted" are required here; the wording on standard
// error is left open. The file put in the directory's place is cleared by the next test's SetUp().
TEST_F(HandlerProgram, UnusableSpoolDirectoryFailsWithNonZeroStatus)
{
    removePath(kSpoolDir);
    ASSERT_TRUE(writeFile(kSpoolDir, "a file where the directory belongs"));
    const HandlerRun result =
        run({QStringLiteral("gw-1"), QStringLiteral("t"), QStringLiteral("v")});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(result.out.contains(QStringLiteral("Accepted")));
}

TEST_F(HandlerProgram, SpoolsTheOperationsIdAndCreationTimeAfterTheOtherMembers)
{
    // The operation id is given with blanks around it and must be spooled as "1234", trimmed like
    // the device and the target. The creation time is spooled as the text it came as.
    const HandlerRun result =
        run({QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("7"),
             QStringLiteral(" 1234 "), QStringLiteral("2026-03-01T09:00:00.250Z")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList files = spoolFiles();
    ASSERT_EQ(files.size(), 1);
    const QJsonObject object =
        QJsonDocument::fromJson(readFile(kSpoolDir + QLatin1Char('/') + files.at(0))).object();
    EXPECT_EQ(object.keys().size(), 6);
    EXPECT_EQ(object.value(QStringLiteral("operation_id")).toString(), QStringLiteral("1234"));
    EXPECT_EQ(object.value(QStringLiteral("creation_time")).toString(),
              QStringLiteral("2026-03-01T09:00:00.250Z"));
    // Looks at the raw bytes because a QJsonObject keeps its keys sorted and so cannot show the
    // order in the file. The two members have to come last, in this order.
    EXPECT_TRUE(
        readFile(kSpoolDir + QLatin1Char('/') + files.at(0))
            .endsWith(
                ",\"operation_id\":\"1234\",\"creation_time\":\"2026-03-01T09:00:00.250Z\"}"));
}

// One command line and its outcome. With exit code 1 only the message counts; with exit code 0
// only the two spooled texts do.
struct ArgumentCase {
    const char *label;
    QStringList arguments;
    int exitCode;
    QString message; // standard error when rejected
    QString spooledValue; // the value spooled when accepted
    QString spooledId;
};

// Each constant is a placeholder exactly as an unfilled template leaves it. These must stay above
// the tables that use them, since objects with dynamic initialisation in one file are set up from
// top to bottom.
const QString kExternalIdHole = QStringLiteral("${.payload.externalSource.externalId}");
const QString kTargetHole = QStringLiteral("${.payload.c8y_SetNebValue.target}");
const QString kValueHole = QStringLiteral("${.payload.c8y_SetNebValue.value}");
const QString kIdHole = QStringLiteral("${.payload.id}");
const QString kTimeHole = QStringLiteral("${.payload.creationTime}");
const QString kTime = QStringLiteral("2026-03-01T09:00:00.000Z");

// A thin-edge.io that leaves a placeholder it cannot fill as written: that
// argument is missing, whatever else the operation carried.
const ArgumentCase kArgumentCases[] = {
    {"no_external_id",
     {kExternalIdHole, QStringLiteral("Valve"), QStringLiteral("1"), QStringLiteral("5"), kTime},
     1,
     QStringLiteral("Device external id is required\n"),
     {},
     {}},
    {"no_target",
     {QStringLiteral("gw-1"), kTargetHole, QStringLiteral("1"), QStringLiteral("5"), kTime},
     1,
     QStringLiteral("Target is required\n"),
     {},
     {}},
    {"no_value",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), kValueHole, QStringLiteral("5"), kTime},
     1,
     QStringLiteral("Value is required\n"),
     {},
     {}},
    {"no_value_three_arguments",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), kValueHole},
     1,
     QStringLiteral("Value is required\n"),
     {},
     {}},
    {"nothing_filled",
     {kExternalIdHole, kTargetHole, kValueHole, kIdHole, kTimeHole},
     1,
     QStringLiteral("Device external id is required\n"),
     {},
     {}},
    {"empty_value_is_a_write",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), QString(), QStringLiteral("5"), kTime},
     0,
     {},
     QString(),
     QStringLiteral("5")},
    {"another_members_placeholder_is_a_value",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), kTargetHole, QStringLiteral("5"), kTime},
     0,
     {},
     kTargetHole,
     QStringLiteral("5")},
    {"no_id_or_time_falls_back",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("1"), kIdHole, kTimeHole},
     0,
     {},
     QStringLiteral("1"),
     QString()},
    {"no_fragment_falls_back",
     {QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("1"), QStringLiteral("5"),
      kTime, QStringLiteral("${.payload.c8y_SetNebValue}")},
     0,
     {},
     QStringLiteral("1"),
     QStringLiteral("5")},
};

class HandlerArguments : public HandlerProgram,
                         public ::testing::WithParamInterface<ArgumentCase> { };

TEST_P(HandlerArguments, AnUnfilledPlaceholderIsAMissingArgument)
{
    const ArgumentCase &row = GetParam();
    const HandlerRun result = run(row.arguments);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.err.toStdString();
    const QStringList files = spoolFiles();
    // A rejected command must leave nothing behind: no line on standard output that could pass for
    // success, and no file in the spool.
    if (row.exitCode != 0) {
        EXPECT_EQ(result.err, row.message);
        EXPECT_TRUE(result.out.isEmpty());
        EXPECT_TRUE(files.isEmpty());
        return;
    }
    ASSERT_EQ(files.size(), 1);
    const QJsonObject object =
        QJsonDocument::fromJson(readFile(kSpoolDir + QLatin1Char('/') + files.at(0))).object();
    // Comparing QJsonValues keeps an empty text apart from a missing member: value() gives
    // Undefined for a key that is not there, which differs from the empty string. An unfilled id
    // placeholder must therefore be spooled as an empty text, neither left out nor copied.
    EXPECT_EQ(object.value(QStringLiteral("value")), QJsonValue(row.spooledValue));
    EXPECT_EQ(object.value(QStringLiteral("operation_id")), QJsonValue(row.spooledId));
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase> &info) {
                             return std::string(info.param.label);
                         });

// One six-argument call. A non-empty message selects the rejected branch of the test; otherwise
// the two spooled texts are compared. The positional texts and the fragment are given separately
// so that they can disagree.
struct FragmentCase {
    const char *label;
    QString target; // the positional arguments as thin-edge.io fills them
    QString value;
    QString fragment; // the last argument
    QString message; // standard error when rejected, else empty
    QString spooledTarget;
    QString spooledValue;
};

// An object in the fragment decides alone, so a missing value in it is refused even when the
// positional one is "1". Other types become text: 5.0 turns into "5", true into "true", an object
// into compact JSON. Anything but an object leaves the positional arguments in force. Python's
// json module by default accepts NaN and reads 1e400 as infinity, yet both must count as no JSON
// here, and "Other" must not be taken from them.
const FragmentCase kFragmentCases[] = {
    // thin-edge.io fills a missing member with the empty text and a null one
    // with the text null: only the fragment tells them from a real text.
    {"no_value",
     QStringLiteral("Valve"),
     QString(),
     QStringLiteral(R"({"target":"Valve"})"),
     QStringLiteral("Value is required\n"),
     {},
     {}},
    {"null_value",
     QStringLiteral("Valve"),
     QStringLiteral("null"),
     QStringLiteral(R"({"target":"Valve","value":null})"),
     QStringLiteral("Value must not be null\n"),
     {},
     {}},
    {"empty_value_is_a_write",
     QStringLiteral("Valve"),
     QString(),
     QStringLiteral(R"({"target":"Valve","value":""})"),
     {},
     QStringLiteral("Valve"),
     QString()},
    {"the_text_null_is_a_value",
     QStringLiteral("Valve"),
     QStringLiteral("null"),
     QStringLiteral(R"({"target":"Valve","value":"null"})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("null")},
    {"no_target",
     QString(),
     QStringLiteral("1"),
     QStringLiteral(R"({"value":"1"})"),
     QStringLiteral("Target is required\n"),
     {},
     {}},
    {"null_target",
     QStringLiteral("null"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":null,"value":"1"})"),
     QStringLiteral("Target is required\n"),
     {},
     {}},
    {"a_list_names_no_target",
     QStringLiteral("[\"Valve\"]"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":["Valve"],"value":"1"})"),
     QStringLiteral("Target is required\n"),
     {},
     {}},
    {"no_target_before_no_value",
     QString(),
     QString(),
     QStringLiteral("{}"),
     QStringLiteral("Target is required\n"),
     {},
     {}},
    // The fragment wins over whatever the positional arguments say.
    {"fragment_wins",
     QStringLiteral("Other"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":" Valve\t","value":" 2 "})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral(" 2 ")},
    {"fragment_without_value_wins",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":"Valve"})"),
     QStringLiteral("Value is required\n"),
     {},
     {}},
    {"number_as_the_intake_writes_it",
     QStringLiteral("Valve"),
     QStringLiteral("5.0"),
     QStringLiteral(R"({"target":"Valve","value":5.0})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("5")},
    {"boolean_as_text",
     QStringLiteral("Valve"),
     QStringLiteral("true"),
     QStringLiteral(R"({"target":"Valve","value":true})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("true")},
    {"numeric_target_as_text",
     QStringLiteral("7"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":7,"value":"1"})"),
     {},
     QStringLiteral("7"),
     QStringLiteral("1")},
    {"object_value_as_json_text",
     QStringLiteral("Valve"),
     QStringLiteral(R"({"a":1})"),
     QStringLiteral(R"({"target":"Valve","value":{"a":[1,"\u00e9"]}})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("{\"a\":[1,\"\u00e9\"]}")},
    {"unicode_and_quotes",
     QStringLiteral("Valve"),
     QStringLiteral("x"),
     QStringLiteral(R"({"target":"Valve","value":"it's \"\u00fc\"\n"})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("it's \"\u00fc\"\n")},
    // No object: the positional arguments count, as with an older definition.
    {"empty_fragment",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QString(),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
    {"fragment_is_no_object",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral(R"(["Other","2"])"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
    {"fragment_is_null",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral("null"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
    {"fragment_is_no_json",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":"Other")"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
    {"not_a_number_is_no_json",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":"Other","value":NaN})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
    {"beyond_a_double_is_no_json",
     QStringLiteral("Valve"),
     QStringLiteral("1"),
     QStringLiteral(R"({"target":"Other","value":1e400})"),
     {},
     QStringLiteral("Valve"),
     QStringLiteral("1")},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FragmentCase.
// Without it a failing case would be shown as a dump of the struct's bytes, not by its label.
void PrintTo(const FragmentCase &row, std::ostream *out)
{
    *out << row.label;
}

class HandlerFragment : public HandlerProgram,
                        public ::testing::WithParamInterface<FragmentCase> { };

TEST_P(HandlerFragment, TellsAMissingOrNullValueFromAText)
{
    const FragmentCase &row = GetParam();
    // The operation id "5" and the time are the same in each case, so the outcome depends only on
    // the target, the value and the fragment.
    const HandlerRun result = run(
        {QStringLiteral("gw-1"), row.target, row.value, QStringLiteral("5"), kTime, row.fragment});
    const QStringList files = spoolFiles();
    if (!row.message.isEmpty()) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, row.message);
        EXPECT_TRUE(result.out.isEmpty());
        EXPECT_TRUE(files.isEmpty());
        return;
    }
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The line names the target that was really used, trimmed. In the case fragment_wins the
    // argument is "Other" and the fragment holds " Valve\t", and the output must say "Valve".
    EXPECT_EQ(result.out,
              QStringLiteral("Accepted target ") + row.spooledTarget + QLatin1Char('\n'));
    ASSERT_EQ(files.size(), 1);
    const QJsonObject object =
        QJsonDocument::fromJson(readFile(kSpoolDir + QLatin1Char('/') + files.at(0))).object();
    EXPECT_EQ(object.value(QStringLiteral("target")), QJsonValue(row.spooledTarget));
    EXPECT_EQ(object.value(QStringLiteral("value")), QJsonValue(row.spooledValue));
    EXPECT_EQ(object.value(QStringLiteral("operation_id")), QJsonValue(QStringLiteral("5")));
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerFragment, ::testing::ValuesIn(kFragmentCases),
                         [](const ::testing::TestParamInfo<FragmentCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(HandlerProgram, RefusesToSpoolIntoAnotherUsersDirectory)
{
    ASSERT_TRUE(QDir().mkpath(kSpoolDir));
    // Mode 1777 lets anyone write, and the record from SetUp() is still current. Nothing but the
    // directory's owner is left as a reason to refuse.
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 01777), 0);
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), 65534, 65534), 0);
    const HandlerRun result =
        run({QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("1")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.err,
        QStringLiteral("Spool directory is not trusted: /var/tmp/cumulocity_write_commands\n"));
    EXPECT_TRUE(spoolFiles().isEmpty());
}

TEST_F(HandlerProgram, RefusesToSpoolThroughASymlink)
{
    // The link leads to a directory of the test's own user that holds no record. The answer is
    // still about the directory and not about a missing reader, so the directory is checked before
    // the record.
    removePath(kSpoolDir);
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::symlink(qPrintable(elsewhere), qPrintable(kSpoolDir)), 0);
    const HandlerRun result =
        run({QStringLiteral("gw-1"), QStringLiteral("Valve"), QStringLiteral("1")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.err,
        QStringLiteral("Spool directory is not trusted: /var/tmp/cumulocity_write_commands\n"));
    // Hidden entries are included, so even a temporary file begun and abandoned behind the link
    // would be seen.
    EXPECT_TRUE(QDir(elsewhere)
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
    // The link points into temp, which is deleted at the end of the test, and would otherwise stay
    // behind dangling.
    removePath(kSpoolDir);
}

// The sticky bit keeps members of the group from deleting or renaming each other's files. The mode
// is compared exactly because mkdir applies the umask: under the common 022 a request for 0770
// would come out as 0750 and lock the group out of writing.
TEST_F(HandlerProgram, MakesTheMissingSpoolDirectoryStickyAndClosedToOthers)
{
    removePath(kSpoolDir);
    // Made even though nothing is spooled into it: no host recorded a read.
    ASSERT_EQ(run({QStringLiteral("gw-1"), QStringLiteral("t"), QStringLiteral("v")}).exitCode, 1);
    // Its own group may spool (the plug-in then gives it thin-edge.io's group).
    EXPECT_EQ(fileMode(kSpoolDir), mode_t(01770));
}

TEST_F(HandlerProgram, TwoCommandsInOneMillisecondGetDifferentNamesInOrder)
{
    // Stops the clock at 1772359200123456789 nanoseconds, which cut to milliseconds gives the
    // 1772359200123 expected in both names. Only the hexadecimal part can then tell the files
    // apart. Both commands run in one process, so main has to return after a success and not end
    // the interpreter.
    const HandlerRun result =
        runWithHandler(QStringLiteral("import time\n"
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

// The cloud shows the write as done once the handler ends: the file and its
// final name are both on disk by then.
TEST_F(HandlerProgram, WritesATemporaryFileSyncsItAndRenamesItIntoPlace)
{
    // Wraps os.replace and os.fsync to note each call before making it. The handler renames
    // relative to directory descriptors, so /proc/self/fd is read to turn a descriptor back into a
    // path. The directory is listed just before the real rename, to show what a reader could have
    // seen until then. The events go to standard error because standard output carries the
    // "Accepted" line.
    const HandlerRun result = runWithHandler(QStringLiteral(
        "import os, json\n"
        "events = []\n"
        "real_replace, real_fsync = os.replace, os.fsync\n"
        "def replace(src, dst, src_dir_fd=None, dst_dir_fd=None):\n"
        "    where = lambda fd, name: os.path.join(os.readlink('/proc/self/fd/%d' % fd), name)\n"
        "    events.append(['replace', where(src_dir_fd, src), where(dst_dir_fd, dst),\n"
        "                   sorted(os.listdir(dst_dir_fd))])\n"
        "    real_replace(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)\n"
        "def fsync(fd):\n"
        "    events.append(['fsync', os.readlink('/proc/self/fd/%d' % fd)])\n"
        "    real_fsync(fd)\n"
        "os.replace, os.fsync = replace, fsync\n"
        "handler['main'](['gw-1', 'uid:valve', '42'])\n"
        "sys.stderr.write(json.dumps(events))\n"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonArray events = QJsonDocument::fromJson(result.err.toUtf8()).array();
    // Exactly three events, and their order is the point: content synced, file renamed, directory
    // synced. A rename ahead of the first sync could leave a "cmd-" file with incomplete content
    // after a crash.
    ASSERT_EQ(events.size(), 3) << result.err.toStdString();
    EXPECT_EQ(events.at(0).toArray().at(0).toString(), QStringLiteral("fsync"));
    const QJsonArray rename = events.at(1).toArray();
    // The new name is an entry in the directory, not part of the file. Without a sync of the
    // directory after the rename, a crash could lose the name although the content had reached the
    // disk.
    EXPECT_EQ(events.at(2).toArray(), QJsonArray({QStringLiteral("fsync"), kSpoolDir}));
    const QString source = rename.at(1).toString();
    const QString target = rename.at(2).toString();
    EXPECT_EQ(QFileInfo(source).absolutePath(), kSpoolDir);
    // The temporary file lies in the spool itself, since a rename is atomic only within one file
    // system. Its own prefix keeps it from looking like a finished command.
    EXPECT_TRUE(QFileInfo(source).fileName().startsWith(QStringLiteral("neb-op-")));
    EXPECT_TRUE(source.endsWith(QStringLiteral(".json")));
    EXPECT_EQ(QFileInfo(target).absolutePath(), kSpoolDir);
    EXPECT_TRUE(QFileInfo(target).fileName().startsWith(QStringLiteral("cmd-")));
    // Before the rename only the temporary file (beside the plug-in's record) was
    // there: no "cmd-" file in the making.
    EXPECT_EQ(rename.at(3).toArray(),
              QJsonArray({QStringLiteral("intake.json"), QFileInfo(source).fileName()}));
    // The rename has used up the temporary name, so the finished command is all that remains
    // beside the record.
    EXPECT_EQ(spoolFiles(), QStringList{QFileInfo(target).fileName()});
}

// Joins both halves: the real program spools, the real plug-in takes in. A change to the file
// format on one side alone fails here even if that side's own tests were changed with it.
TEST_F(HandlerProgram, SpooledCommandIsTakenInByThePlugin)
{
    ScriptedBackend host;
    ScopedBackend scoped(&host);
    DeviceInstancePlugin device;
    // The command finds its way by two matches: "gw-5" is this device's device_id setting, and
    // "uid:valve" leads to item 51, which is made with "valve".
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
    EXPECT_EQ(list.dataItems.at(0).values.value(QStringLiteral("c8y_target")),
              QStringLiteral("uid:valve"));
    EXPECT_EQ(list.dataItems.at(0).item.id, 51);
    // Taking a command in also removes its file; otherwise the next read would find the same write
    // again.
    EXPECT_TRUE(spoolFiles().isEmpty());
    Cumulocity::clearDeviceStates();
}

// The handler as the plug-in installs it, beside the catalogue the plug-in
// keeps for the table's items: it accepts exactly the targets the intake
// resolves.
class InstalledHandler : public IntakeFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first because it supplies the host and plug-in used here. The host
        // then answers the matching curl PUT with status 204, so publishing needs no server.
        IntakeFixture::SetUp();
        host.onCommandMatching(
            QStringLiteral("curl -s -o /dev/null -w '%\\{http_code\\}' -X PUT .*"),
            QStringLiteral("204"));
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        ASSERT_FALSE(python.isEmpty());
    }

    // Called before run(), which then finds the installed program and the catalogue both in place.
    // A test that spoils either one does so between the two calls.
    void publishCatalogue()
    {
        QString error;
        ASSERT_TRUE(plugin->ensureWritableOperationSupport(device, &error)) << error.toStdString();
        ASSERT_TRUE(QFileInfo::exists(kWritableItemsPath));
    }

    // Uses the five-argument form. There is no fragment, so the target under test is taken from
    // its positional argument.
    HandlerRun run(const QString &target)
    {
        return runArguments({kDeviceId, target, QStringLiteral("1"), QStringLiteral("77"),
                             QStringLiteral("2026-03-01T09:00:00.000Z")});
    }

    HandlerRun runArguments(const QStringList &arguments)
    {
        // The plug-in's own record carries the tests' frozen clock; a host
        // reads now.
        recordRead(0);
        // Starts the program at its installed path and not a copy of the resource, so that lines
        // the plug-in fills in, such as HOST_UID, take part in the test.
        QProcess process;
        process.start(python, QStringList{CumulocityInternal::kSetValueScriptPath} + arguments);
        process.waitForFinished(30000);
        return HandlerRun{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                          QString::fromUtf8(process.readAllStandardError())};
    }

    QString python;
};

class HandlerAgreesWithIntake : public InstalledHandler,
                                public ::testing::WithParamInterface<TargetCase> { };

TEST_P(HandlerAgreesWithIntake, OnTheSameTargets)
{
    publishCatalogue();
    // The handler gets the target with its blanks, but its messages must show the trimmed form.
    const QString target = QString::fromUtf8(GetParam().target);
    const QString trimmed = target.trimmed();
    const HandlerRun result = run(target);

    if (trimmed.isEmpty()) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, QStringLiteral("Target is required\n"));
    } else if (GetParam().itemId < 0) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err,
                  QStringLiteral("Target is not a writable item of device gateway-1: ") + trimmed
                      + QLatin1Char('\n'));
    } else {
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(result.out, QStringLiteral("Accepted target ") + trimmed + QLatin1Char('\n'));
    }
    // Reads whatever the handler spooled just before. An accepted target must lead to the expected
    // item, and a refused one must have left nothing to deliver.
    const QList<DataItem> items = deliver(device);
    if (GetParam().itemId < 0) {
        EXPECT_TRUE(items.isEmpty());
    } else {
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(items.at(0).item.id, GetParam().itemId);
    }
    // The absence of warnings shows that the intake had nothing to discard: each bad target was
    // stopped by the handler.
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerAgreesWithIntake, ::testing::ValuesIn(kTargetCases));

// A number or boolean in the operation's fragment reaches the host as the
// same JSON value spooled as it stands would: the handler writes it as text
// the way the intake does.
class HandlerNumbers : public InstalledHandler,
                       public ::testing::WithParamInterface<const char *> { };

// Sends the same literal along two ways, first spooled by hand as a bare JSON number or boolean,
// then through the handler's fragment, and compares what the host receives.
TEST_P(HandlerNumbers, ReachTheHostAsTheIntakeWritesThem)
{
    QString error;
    ASSERT_TRUE(plugin->ensureCustomOperationFiles(&error)) << error.toStdString();
    const QString literal = QString::fromLatin1(GetParam());
    // The name has the shape the handler gives its files: 13 digits, then 32 hexadecimal digits,
    // here all zeros. The literal goes in without quotes, so the intake itself has to turn it into
    // text.
    ASSERT_TRUE(writeSpoolFile(
        QStringLiteral("cmd-1772359200000-%1.json").arg(QString(32, QLatin1Char('0'))),
        QStringLiteral(
            R"({"device_external_id":"%1","target":"Setpoint","value":%2,"created_at":1.5})")
            .arg(kDeviceId, literal)
            .toUtf8()));
    const QStringList direct = values(deliver(device));
    ASSERT_EQ(direct.size(), 1) << warnings().join(QLatin1Char('\n')).toStdString();

    // The word "positional" stands in the value argument as a trap: had the handler dropped the
    // fragment and fallen back to it, the comparison below would fail.
    const HandlerRun result =
        runArguments({kDeviceId, QStringLiteral("Valve"), QStringLiteral("positional"),
                      QStringLiteral("77"), QStringLiteral("2026-03-01T09:00:00.000Z"),
                      QStringLiteral(R"({"target":"Valve","value":%1})").arg(literal)});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(values(deliver(device)), direct) << literal.toStdString();
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
}

// The literals sit where number formatting tends to differ. Python writes 0.0001 as it is but
// 0.00001 as 1e-05. 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold.
// The three long integers after it are the smallest 64-bit signed value, one above the largest,
// and 2^64.
INSTANTIATE_TEST_SUITE_P(Table, HandlerNumbers,
                         ::testing::Values("5", "-42", "5.0", "-0.0", "0", "0.1", "2.5E+3", "1e-7",
                                           "0.0001", "0.00001", "-1.5e-12", "123456789.123",
                                           "9007199254740993", "-9223372036854775808",
                                           "9223372036854775808", "18446744073709551616", "1e23",
                                           "1.5e300", "true", "false"));

// Without a current, trusted entry for the device the handler accepts, and
// the intake alone decides.
struct CatalogueCase {
    const char *label;
    std::function<void()> spoil;
};

// Each entry damages a catalogue that was just published, in one way only. The lambdas return
// nothing, which is what allows ASSERT inside them.
const CatalogueCase kCatalogueCases[] = {
    {"missing", [] { QFile::remove(kWritableItemsPath); }},
    {"written_by_another_user",
     [] { ASSERT_EQ(::chown(qPrintable(kWritableItemsPath), 65534, 65534), 0); }},
    // Trusted to spool, but only the plug-in writes the catalogue.
    {"written_by_thin_edge_users_account",
     [] {
         QFile installed(CumulocityInternal::kSetValueScriptPath);
         ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
         QByteArray text = installed.readAll();
         installed.close();
         // Replacing a text that is not there does nothing and reports nothing. This check keeps
         // the case from passing with an unchanged program.
         ASSERT_TRUE(text.contains("\nTHIN_EDGE_USER = \"tedge\"\n"));
         text.replace("\nTHIN_EDGE_USER = \"tedge\"\n", "\nTHIN_EDGE_USER = \"nobody\"\n");
         ASSERT_TRUE(writeFile(CumulocityInternal::kSetValueScriptPath, text));
         ASSERT_EQ(::chown(qPrintable(kWritableItemsPath), 65534, 65534), 0);
     }},
    // Larger than any catalogue the plug-in writes: not read at all.
    {"larger_than_the_limit",
     [] {
         // Blanks after the closing brace leave the JSON valid, so the 64 MiB of added size alone
         // must keep the catalogue from being used.
         QFile file(kWritableItemsPath);
         ASSERT_TRUE(file.open(QIODevice::Append));
         ASSERT_TRUE(file.write(QByteArray(64 * 1024 * 1024, ' ')) == 64 * 1024 * 1024);
     }},
    {"symlink_to_a_trusted_copy",
     [] {
         // The moved file keeps its content and owner, so only the link in its place can be the
         // reason not to use it.
         ASSERT_TRUE(QFile::rename(kWritableItemsPath, QStringLiteral("/tmp/copy.json")));
         ASSERT_EQ(::symlink("/tmp/copy.json", qPrintable(kWritableItemsPath)), 0);
     }},
    {"no_entry_for_the_device",
     [] {
         // Valid JSON with an entry for another device only. A device without an entry must be
         // treated as unknown, not as one without writable items, or each of its targets would be
         // refused.
         ASSERT_TRUE(writeFile(kWritableItemsPath,
                               R"({"devices":{"other-gw":{"fingerprint":"","targets":{}}}})"));
     }},
    {"not_json", [] { ASSERT_TRUE(writeFile(kWritableItemsPath, "{")); }},
};

class HandlerWithoutCatalogue : public InstalledHandler,
                                public ::testing::WithParamInterface<CatalogueCase> { };

TEST_P(HandlerWithoutCatalogue, AcceptsAndLeavesTheDecisionToIntake)
{
    publishCatalogue();
    GetParam().spoil();
    // "Twin" is a target that a trusted catalogue makes the handler refuse, so exit code 0 shows
    // that the spoiled one was not used.
    const HandlerRun result = run(QStringLiteral("Twin"));
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(deliver(device).isEmpty());
    // The write is still stopped, one step later: the intake cannot resolve the target, discards
    // the command and says so once.
    EXPECT_EQ(warnings(),
              QStringList{
                  QStringLiteral("Discarding Cumulocity write command for unknown target: Twin")});
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerWithoutCatalogue, ::testing::ValuesIn(kCatalogueCases),
                         [](const ::testing::TestParamInfo<CatalogueCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(InstalledHandler, TrustsTheCatalogueOfTheUserThePluginRunsAs)
{
    // Must come before publishing, because the user id is written into the program's text when it
    // is installed.
    CumulocityInternal::setTrustedSpoolWritersForTesting(4242, QString());
    publishCatalogue();
    QFile installed(CumulocityInternal::kSetValueScriptPath);
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(installed.readAll());
    // The newlines on both sides match the whole line, so a longer number or the same text within
    // another line does not count.
    EXPECT_TRUE(text.contains(QStringLiteral("\nHOST_UID = 4242\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("\nHOST_UID = 0\n")));

    ASSERT_EQ(::chown(qPrintable(kWritableItemsPath), 4242, 4242), 0);
    // "Twin" serves as the probe again. Exit code 1 means the catalogue of user 4242 was believed
    // and the target refused; after the change to 4243 exit code 0 means it was ignored. The
    // content stays the same, so the owner alone makes the difference.
    EXPECT_EQ(run(QStringLiteral("Twin")).exitCode, 1);
    ASSERT_EQ(::chown(qPrintable(kWritableItemsPath), 4243, 4243), 0);
    EXPECT_EQ(run(QStringLiteral("Twin")).exitCode, 0);
}

} // namespace
