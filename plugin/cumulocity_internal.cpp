// Helpers of the connector (cumulocity_internal.h). Most are pure; this unit
// also holds the process-wide memory they need: the test hooks, the count of
// broker or mapper restart findings, the table of programs on hold after a
// cut-off and of late ones, and the cloud connection in use.
#include <atomic>
#include "cumulocity_internal.h"

#include "cumulocity.h"

#include <QHash>
#include <QSet>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>

namespace CumulocityInternal {

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

namespace {
// What a test put in place of the clock, the check moments and the accounts
// of the spool's trust rule, and how far it moved the command runner's
// clock; empty, negative or zero while no test did. The plug-in only reads
// them.
struct TestHooks {
    std::function<QDateTime()> clock;
    std::function<void(const char *)> checkMoment;
    int hostUid = -1;
    QString thinEdgeUser;
    qint64 commandClockAdvanceMs = 0;
};

QMutex testHooksMutex;
TestHooks testHooks;
} // namespace

void setClockForTesting(std::function<QDateTime()> clock)
{
    QMutexLocker lock(&testHooksMutex);
    testHooks.clock = std::move(clock);
}

void setCheckMomentHookForTesting(std::function<void(const char *moment)> hook)
{
    QMutexLocker lock(&testHooksMutex);
    testHooks.checkMoment = std::move(hook);
}

void advanceCommandClockForTesting(qint64 ms)
{
    QMutexLocker lock(&testHooksMutex);
    testHooks.commandClockAdvanceMs += ms;
}

void setTrustedSpoolWritersForTesting(int hostUid, const QString &thinEdgeUser)
{
    QMutexLocker lock(&testHooksMutex);
    testHooks.hostUid = hostUid;
    testHooks.thinEdgeUser = thinEdgeUser;
}

namespace {

// CSI sequences only (colours, cursor moves, erase line); other escapes stay.
const QRegularExpression &csiSequence()
{
    static const QRegularExpression pattern(QStringLiteral("\x1b\\[[0-9;?]*[ -/]*[@-~]"));
    return pattern;
}

const QString kKeypairFailure = QStringLiteral("Failed to retrieve tenant keypair");
const QString kKeypairHintStart = QStringLiteral("Cumulocity tenant CA/keypair is missing.");
const QString kKeypairHint = QStringLiteral(
    "Cumulocity tenant CA/keypair is missing. Generate the tenant CA in Cumulocity and retry onboarding.");

bool isAsciiWordChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}
} // namespace

QDateTime currentUtc()
{
    QMutexLocker lock(&testHooksMutex);
    if (testHooks.clock)
        return testHooks.clock().toUTC();
    return QDateTime::currentDateTimeUtc();
}

namespace {
std::atomic<unsigned> restartFindings{0};
} // namespace

void noteBrokerOrMapperRestart()
{
    restartFindings.fetch_add(1);
}

unsigned brokerOrMapperRestarts()
{
    return restartFindings.load();
}

void passCheckMoment(const char *moment)
{
    std::function<void(const char *)> hook;
    {
        QMutexLocker lock(&testHooksMutex);
        hook = testHooks.checkMoment;
    }
    if (hook)
        hook(moment);
}

// ---------------------------------------------------------------------------
// Command running and output judging
// ---------------------------------------------------------------------------

QString prepareShellCommand(const QString &command, bool elevate, const QString &secretVariable)
{
    QString line;
    if (!secretVariable.isEmpty()) {
        line = QStringLiteral("IFS= read -r ") + secretVariable + QStringLiteral(" && export ")
            + secretVariable + QStringLiteral(" && ");
    }
    // Looked up every time: sudo may be installed or removed while we run.
    if (!elevate || QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty())
        return line + command;
    line += QStringLiteral("sudo ");
    if (!secretVariable.isEmpty())
        line += QStringLiteral("--preserve-env=") + secretVariable + QLatin1Char(' ');
    return line + command;
}

namespace {
// The shell leads a process group of its own, so a time-out can end the
// command with everything it started (sudo, tedge, a pipe's other end).
class ProcessGroupLeader : public QProcess {
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// True while a process of the group runs; zombies do not count (an orphan of
// a process without a reaping init stays one for good).
bool processGroupRuns(pid_t group)
{
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return true;
    bool runs = false;
    while (const dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so the
        // fields are counted from its last closing parenthesis.
        const int close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (close < 0 || fields.size() < 3)
            continue;
        if (fields[2].toLongLong() == group && fields[0] != "Z" && fields[0] != "X") {
            runs = true;
            break;
        }
    }
    ::closedir(proc);
    return runs;
}

// SIGTERM to the whole group (sudo relays it to the command it runs in a
// session of its own), SIGKILL to what is left after the grace.
void endProcessGroup(QProcess &process)
{
    const pid_t group = pid_t(process.processId());
    if (group <= 0)
        return;
    ::kill(-group, SIGTERM);
    QElapsedTimer grace;
    grace.start();
    process.waitForFinished(kCommandTerminationGraceMs);
    while (processGroupRuns(group) && grace.elapsed() < kCommandTerminationGraceMs)
        QThread::msleep(20);
    if (processGroupRuns(group)) {
        ::kill(-group, SIGKILL);
        // The kill is delivered asynchronously; the group is gone only once
        // nothing of it runs.
        QElapsedTimer killed;
        killed.start();
        while (processGroupRuns(group) && killed.elapsed() < 1000)
            QThread::msleep(10);
    }
    process.waitForFinished(5000);
}
} // namespace

bool runShellCommandWithTimeout(const QString &command, bool elevate, int timeoutMs,
                                QString *output, QString *error, const CommandSecret &secret)
{
    ProcessGroupLeader process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(
        QStringLiteral("bash"),
        QStringList{QStringLiteral("-lc"), prepareShellCommand(command, elevate, secret.variable)},
        QIODevice::ReadWrite);

    if (!process.waitForStarted(qMin(timeoutMs, 5000))) {
        const QString reason = process.errorString().trimmed();
        if (output)
            *output = QString();
        return fail(error,
                    reason.isEmpty() ? QStringLiteral("Command failed to start.")
                                     : QStringLiteral("Command failed to start. %1").arg(reason));
    }
    if (!secret.variable.isEmpty()) {
        // A pipe, unlike a command line or the environment of the shell, is
        // visible to no other process.
        process.write(secret.value.toLocal8Bit() + '\n');
        process.closeWriteChannel();
    }

    if (process.waitForFinished(timeoutMs)) {
        // The exit code is not judged here; callers read the output.
        if (output)
            *output = QString::fromLocal8Bit(process.readAll());
        return true;
    }

    endProcessGroup(process);
    const QString partial = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (output)
        *output = partial;
    return fail(error, QStringLiteral("Command timed out after %1 ms.").arg(timeoutMs));
}

HostCommand HostCommand::followedBy(const QString &text) const
{
    HostCommand command = *this;
    command.line += text;
    return command;
}

HostCommand HostCommand::withHostFlag(bool flag) const
{
    HostCommand command = *this;
    command.hostFlag = flag;
    return command;
}

bool runShellCommandWithTimeout(const HostCommand &command, QString *output, QString *error)
{
    return runShellCommandWithTimeout(command.line, command.hostFlag, command.limitSeconds * 1000,
                                      output, error, command.secret);
}

QString boundedCommandLine(const HostCommand &command)
{
    if (command.limitSeconds <= 0)
        return command.line;
    // "sh -c" because a line may be a pipe, a list or a loop; a single command
    // is exec'd by it, so the publish is still one process under "timeout".
    // Exit statuses that mean the command was cut off: "timeout"'s own (124
    // after SIGTERM, 137 after SIGKILL) and the command's.
    QString statuses = QStringLiteral("124|137");
    if (!command.cutOffStatuses.isEmpty())
        statuses.prepend(command.cutOffStatuses + QLatin1Char('|'));
    return QStringLiteral("timeout -k %1 %2 sh -c ")
               .arg(kCommandKillGraceSeconds)
               .arg(command.limitSeconds)
        + shellQuoteValue(command.line) + QStringLiteral("; case $? in ") + statuses
        + QStringLiteral(") echo ") + kCommandTimedOutMarker + QStringLiteral(";; esac");
}

namespace {
// Programs cut off at their limit, with the monotonic time of the cut-off.
QMutex hungProgramsMutex;
QHash<QString, qint64> hungPrograms;
// Programs of timed commands that ran past their limit: their commands run
// under "timeout" until one ends in time.
QSet<QString> latePrograms;

qint64 monotonicMs()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    QMutexLocker lock(&testHooksMutex);
    return clock.elapsed() + testHooks.commandClockAdvanceMs;
}

bool programHeld(const QString &program)
{
    const qint64 now = monotonicMs();
    QMutexLocker lock(&hungProgramsMutex);
    const auto found = hungPrograms.constFind(program);
    return found != hungPrograms.constEnd()
        && now - found.value() < qint64(kHungProgramHoldSeconds) * 1000;
}

bool programLate(const QString &program)
{
    QMutexLocker lock(&hungProgramsMutex);
    return latePrograms.contains(program);
}

// A command that ends in time lifts its program's hold only when the cut-off
// came before the command started: one that ran beside the command that was
// cut off (a listing beside a connection test) says nothing about later ones.
void recordProgramEnd(const QString &program, bool cutOff, qint64 startedMs)
{
    const qint64 now = monotonicMs();
    QMutexLocker lock(&hungProgramsMutex);
    if (cutOff) {
        hungPrograms.insert(program, now);
        return;
    }
    const auto found = hungPrograms.find(program);
    if (found != hungPrograms.end() && found.value() < startedMs)
        hungPrograms.erase(found);
}

void recordProgramLate(const QString &program, bool late)
{
    QMutexLocker lock(&hungProgramsMutex);
    if (late)
        latePrograms.insert(program);
    else
        latePrograms.remove(program);
}
} // namespace

void forgetHungPrograms()
{
    QMutexLocker lock(&hungProgramsMutex);
    hungPrograms.clear();
    latePrograms.clear();
}

QString runHostCommand(const HostCommand &command, CommandEnd *end)
{
    CommandEnd ended = CommandEnd::Finished;
    // Commands without a limit (curl's requests carry their own, builtins
    // cannot hang) are never held.
    const bool bounded = command.limitSeconds > 0;
    const qint64 startedMs = monotonicMs();
    if (bounded && programHeld(command.program)) {
        if (end)
            *end = CommandEnd::Held;
        return QString();
    }
    const bool timed = bounded && command.noAnswerSeconds > 0;
    const bool wrapped = bounded && (!timed || programLate(command.program));
    QString output = Tools::executeShellCommand(
        wrapped ? boundedCommandLine(command) : command.line, command.hostFlag);
    const qint64 tookMs = monotonicMs() - startedMs;
    if (wrapped) {
        // The marker is the last line when the command was cut off.
        static const QRegularExpression marker(QStringLiteral("(^|\\n)") + kCommandTimedOutMarker
                                               + QStringLiteral("\\n?$"));
        const QRegularExpressionMatch match = marker.match(output);
        if (match.hasMatch()) {
            output.truncate(match.capturedStart() + match.capturedLength(1));
            ended = CommandEnd::CutOff;
        }
        if (timed && ended == CommandEnd::Finished)
            recordProgramLate(command.program, false);
    } else if (timed) {
        if (tookMs > qint64(command.limitSeconds) * 1000) {
            ended = CommandEnd::Late;
            recordProgramLate(command.program, true);
        } else if (tookMs >= qint64(command.noAnswerSeconds) * 1000 && commandHasError(output)) {
            ended = CommandEnd::CutOff;
        }
    }
    if (bounded)
        recordProgramEnd(command.program, ended != CommandEnd::Finished, startedMs);
    if (end)
        *end = ended;
    return output;
}

QString runJudgedHostCommand(const HostCommand &command)
{
    CommandEnd end = CommandEnd::Finished;
    QString output = runHostCommand(command, &end);
    if (end == CommandEnd::CutOff || end == CommandEnd::Held) {
        if (!output.isEmpty() && !output.endsWith(QLatin1Char('\n')))
            output += QLatin1Char('\n');
        output += commandTimedOutText(command, end) + QLatin1Char('\n');
    }
    return output;
}

QString commandTimedOutText(const HostCommand &command, CommandEnd end)
{
    if (end == CommandEnd::Held) {
        return QStringLiteral("Error: The command was not run: %1 got no answer within its time "
                              "limit less than %2 seconds ago: %3")
            .arg(command.program)
            .arg(kHungProgramHoldSeconds)
            .arg(command.line);
    }
    return QStringLiteral("Error: The command got no answer within its time limit of %1 seconds "
                          "and was stopped: %2")
        .arg(command.limitSeconds)
        .arg(command.line);
}

QString sanitizeCommandOutput(const QString &output)
{
    QStringList lines;
    const QStringList rawLines = output.split(QLatin1Char('\n'));
    for (const QString &rawLine : rawLines) {
        // A carriage return rewinds the terminal line: the last non-blank
        // piece is what stays visible.
        QString kept;
        const QStringList pieces = rawLine.split(QLatin1Char('\r'));
        for (QString piece : pieces) {
            // Removing one sequence can join the pieces of another around it
            // ("\x1b\x1b[m[m"): remove until none is left.
            int before;
            do {
                before = piece.size();
                piece.remove(csiSequence());
            } while (piece.size() != before);
            piece = piece.trimmed();
            if (!piece.isEmpty())
                kept = piece;
        }
        if (!kept.isEmpty())
            lines.append(kept);
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

QString formatCommandOutput(const QString &output)
{
    const QString cleaned = sanitizeCommandOutput(output);
    if (cleaned.contains(kKeypairFailure, Qt::CaseInsensitive)
        && !cleaned.startsWith(kKeypairHintStart, Qt::CaseInsensitive)) {
        return kKeypairHint + QLatin1Char('\n') + cleaned;
    }
    return cleaned;
}

bool commandHasError(const QString &output)
{
    const QString cleaned = sanitizeCommandOutput(output);
    return cleaned.contains(QLatin1String("Error:"), Qt::CaseInsensitive)
        || cleaned.contains(QLatin1String("failed"), Qt::CaseInsensitive);
}

bool isAlreadyConnectedOutput(const QString &output)
{
    const QString cleaned = sanitizeCommandOutput(output);
    return cleaned.contains(QLatin1String("Connection is already established"), Qt::CaseInsensitive)
        || cleaned.contains(QLatin1String("already connected"), Qt::CaseInsensitive);
}

QString errorOutputTail(const QString &formattedOutput)
{
    QStringList lines = formattedOutput.split(QLatin1Char('\n'));
    if (lines.size() > kErrorOutputTailLines)
        lines = lines.mid(lines.size() - kErrorOutputTailLines);
    QString tail = lines.join(QLatin1Char('\n'));
    QByteArray bytes = tail.toUtf8();
    if (bytes.size() > kErrorOutputTailBytes) {
        int start = bytes.size() - kErrorOutputTailBytes;
        // Never start inside a character: skip UTF-8 continuation bytes.
        while (start < bytes.size() && (uchar(bytes.at(start)) & 0xC0) == 0x80)
            ++start;
        tail = QString::fromUtf8(bytes.mid(start));
    }
    return tail.trimmed();
}

// ---------------------------------------------------------------------------
// Text sanitisers and JSON text
// ---------------------------------------------------------------------------

QString normalizeTenantAddress(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return QString();

    const QUrl url(trimmed, QUrl::TolerantMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
        QString host = url.host(QUrl::FullyDecoded);
        if (!host.isEmpty()) {
            const int port = url.port(-1);
            if (port > 0)
                host += QLatin1Char(':') + QString::number(port);
            return host;
        }
    }

    // "host:port" without a scheme parses as a scheme and lands here too.
    QString bare = trimmed;
    while (bare.endsWith(QLatin1Char('/')))
        bare.chop(1);
    // What is left after "host /" lost its slash may itself be a URL (the
    // blank made the whole text unparsable): normalise that again, so the
    // result is what a normalised read-back of the same setting gives.
    const QString retrimmed = bare.trimmed();
    if (retrimmed != bare)
        return normalizeTenantAddress(retrimmed);
    return bare;
}

QString sanitizeTopicSegmentValue(const QString &value)
{
    QString result = value.trimmed();
    for (QChar &c : result) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    }
    return result;
}

QString sanitizeAlarmTypeSegmentValue(const QString &value)
{
    QString result = value.trimmed();
    for (QChar &c : result) {
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.isNull()
            || c.category() == QChar::Other_Control) {
            c = QLatin1Char('_');
        }
    }
    return result;
}

QString sanitizeMeasurementKeyValue(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("value");

    QString key;
    key.reserve(trimmed.size());
    for (const QChar c : trimmed)
        key.append(c.isLetterOrNumber() || c == QLatin1Char('_') ? c : QLatin1Char('_'));

    int start = 0;
    while (start < key.size() && key.at(start) == QLatin1Char('_'))
        ++start;
    key.remove(0, start);
    return key.isEmpty() ? QStringLiteral("value") : key;
}

QString wrapValueAsJsonValue(const QString &name, const QString &value)
{
    const QString trimmed = value.trimmed();
    QJsonValue json;
    bool ok = false;
    qint64 integer = 0;
    double number = 0.0;

    if (trimmed.isEmpty()) {
        json = QString();
    } else if (trimmed.size() >= 2 && trimmed.startsWith(QLatin1Char('"'))
               && trimmed.endsWith(QLatin1Char('"'))) {
        json = trimmed.mid(1, trimmed.size() - 2);
    } else if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        json = true;
    } else if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        json = false;
    } else if (integer = trimmed.toLongLong(&ok, 10), ok) {
        // Qt's JSON writer goes through a double and would round integers
        // beyond 2^53: write the digits of the one member directly.
        QJsonObject object;
        object.insert(name, QString());
        QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        text.chop(3); // the empty string value and the closing brace
        return text + QString::number(integer) + QLatin1Char('}');
    } else if (number = trimmed.toDouble(&ok), ok && std::isfinite(number)) {
        // JSON has no inf or nan (they would serialise as null and lose the
        // reading), so those stay strings.
        json = number;
    } else {
        json = trimmed;
    }

    QJsonObject object;
    object.insert(name, json);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

// thin-edge.io before 2.0.0 reads an integer member through a 32-bit type
// (signed below zero, unsigned above) and refuses the whole measurement when
// it does not fit; a number with a fraction it reads as a double on every
// version. Integers outside this range are therefore written with ".0".
constexpr qint64 kSmallestPlainInteger = -2147483648LL;
constexpr qint64 kLargestPlainInteger = 4294967295LL;
// Every double below this magnitude converts to a 64-bit integer.
constexpr double kIntegerDigitsLimit = 9.2e18;

// One JSON value (a string, number, boolean, null or array) as compact text.
QString compactJsonValueText(const QJsonValue &value)
{
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    return text.mid(1, text.size() - 2);
}

// A number as every supported thin-edge.io version takes it. An integer keeps
// all its digits; the mapper reads one beyond 2^53 as the nearest double.
QString telemetryNumberText(const QJsonValue &value)
{
    const QVariant variant = value.toVariant();
    if (variant.type() == QVariant::LongLong) {
        const qint64 integer = variant.toLongLong();
        const QString digits = QString::number(integer);
        if (integer < kSmallestPlainInteger || integer > kLargestPlainInteger)
            return digits + QStringLiteral(".0");
        return digits;
    }
    const double number = value.toDouble();
    if (std::trunc(number) != number
        || (number >= kSmallestPlainInteger && number <= kLargestPlainInteger)) {
        return compactJsonValueText(value);
    }
    if (std::fabs(number) < kIntegerDigitsLimit)
        return QString::number(static_cast<qint64>(number)) + QStringLiteral(".0");
    // The shortest form of so large a number has an exponent.
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

// Compact JSON of a measurement object (members in Qt's sorted order), its
// numbers written by telemetryNumberText, boolean members (also inside a
// group) as 1 and 0, null members left out.
QString telemetryJsonText(const QJsonObject &object)
{
    QStringList members;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue member = it.value();
        if (member.isNull())
            continue;
        const QString text = member.isBool() ? QString::number(member.toBool() ? 1 : 0)
            : member.isDouble()              ? telemetryNumberText(member)
            : member.isObject()              ? telemetryJsonText(member.toObject())
                                             : compactJsonValueText(member);
        members.append(compactJsonValueText(it.key()) + QLatin1Char(':') + text);
    }
    return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

} // namespace

QString telemetryPayloadText(const QString &name, const QString &value)
{
    QJsonObject object;
    if (parseJsonObjectText(value, &object))
        return telemetryJsonText(object);
    const QString trimmed = value.trimmed();
    if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return wrapValueAsJsonValue(name, QStringLiteral("1"));
    if (trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return wrapValueAsJsonValue(name, QStringLiteral("0"));
    bool number = false;
    trimmed.toLongLong(&number, 10);
    if (!number) {
        const double parsed = trimmed.toDouble(&number);
        number = number && std::isfinite(parsed);
    }
    if (!number || !parseJsonObjectText(wrapValueAsJsonValue(name, trimmed), &object))
        return QString();
    return telemetryJsonText(object);
}

QString normalizeJsonObjectText(const QString &text)
{
    QJsonObject object;
    if (!parseJsonObjectText(text, &object))
        return QString();
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool parseJsonObjectText(const QString &text, QJsonObject *object)
{
    if (text.trimmed().isEmpty())
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    if (object)
        *object = document.object();
    return true;
}

QString percentEncodeExternalId(const QString &externalId)
{
    // Qt keeps exactly the unreserved set (letters, digits, "-._~") and
    // writes upper-case hex digits.
    return QString::fromLatin1(externalId.toUtf8().toPercentEncoding());
}

QString isoUtcWithMilliseconds(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

QString regexLiteral(const QString &text)
{
    QString result;
    result.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (!isAsciiWordChar(c))
            result.append(QLatin1Char('\\'));
        result.append(c);
    }
    return result;
}

QString jsonNumberText(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("null");
    if (value == 0.0)
        return QStringLiteral("0");
    // Whole numbers are written out in full: no fraction, no exponent.
    if (std::trunc(value) == value)
        return QString::number(value, 'f', 0);
    // Qt gives the shortest digits that read back as the same double; only the
    // exponent padding ("1e-07") is longer than it needs to be.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    const int exponent = text.indexOf(QLatin1Char('e'));
    if (exponent >= 0) {
        QString mantissa = text.left(exponent);
        QString power = text.mid(exponent + 1);
        QString sign;
        if (power.startsWith(QLatin1Char('-')) || power.startsWith(QLatin1Char('+'))) {
            if (power.startsWith(QLatin1Char('-')))
                sign = QStringLiteral("-");
            power.remove(0, 1);
        }
        while (power.size() > 1 && power.startsWith(QLatin1Char('0')))
            power.remove(0, 1);
        text = mantissa + QLatin1Char('e') + sign + power;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Failure texts
// ---------------------------------------------------------------------------

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool fail(QString *error, const QString &text)
{
    setError(error, text);
    return false;
}

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

uint permissionBits(QFileDevice::Permissions permissions)
{
    uint mode = 0;
    if (permissions & QFileDevice::ReadOwner)
        mode |= S_IRUSR;
    if (permissions & QFileDevice::WriteOwner)
        mode |= S_IWUSR;
    if (permissions & QFileDevice::ExeOwner)
        mode |= S_IXUSR;
    if (permissions & QFileDevice::ReadGroup)
        mode |= S_IRGRP;
    if (permissions & QFileDevice::WriteGroup)
        mode |= S_IWGRP;
    if (permissions & QFileDevice::ExeGroup)
        mode |= S_IXGRP;
    if (permissions & QFileDevice::ReadOther)
        mode |= S_IROTH;
    if (permissions & QFileDevice::WriteOther)
        mode |= S_IWOTH;
    if (permissions & QFileDevice::ExeOther)
        mode |= S_IXOTH;
    return mode;
}

bool readOpenFile(int fd, qint64 maxBytes, QByteArray *content)
{
    QByteArray data;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break; // what was read so far is judged as it stands
        }
        if (count == 0)
            break;
        data.append(buffer, int(count));
        if (data.size() > maxBytes)
            return false;
    }
    *content = data;
    return true;
}

namespace {

// The mode a newly created file gets: 0666 less the process's umask, read
// without changing it (umask(2) would race with other threads).
mode_t defaultFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(0666 & ~mask);
            }
        }
    }
    return 0644;
}

// Creates the temporary file beside the target, exclusively and through the
// directory's descriptor; its name is "." + the file's name + "." + six
// random letters or digits.
int createTemporaryFile(int directory, const QByteArray &fileName, QByteArray *temporary)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray suffix(6, '0');
        for (char &c : suffix)
            c = kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        *temporary = "." + fileName + "." + suffix;
        const int fd = ::openat(directory, temporary->constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool writeAll(int fd, const QByteArray &content)
{
    const char *data = content.constData();
    qint64 left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

namespace {

// The writer itself, into an opened directory (see writeWholeFile); the path
// only names the file in an error text.
bool writeWholeFileIn(int directory, const QByteArray &fileName, const QString &path,
                      const QByteArray &content, QFileDevice::Permissions permissions,
                      WholeFileOwner owner, QString *ownerError)
{
    struct stat directoryStatus;
    if (::fstat(directory, &directoryStatus) != 0) {
        if (owner == WholeFileOwner::Directory)
            setError(
                ownerError,
                QStringLiteral("Failed to stat parent directory: %1").arg(QFileInfo(path).path()));
        return false;
    }
    QByteArray temporary;
    const int fd = createTemporaryFile(directory, fileName, &temporary);
    if (fd < 0)
        return false;

    // What a replaced regular file hands on. Not in a world-writable directory:
    // another user may have put the file there first, and taking over its
    // owner or mode would hand our content to them. Not from a file with a
    // second name: that is a link to a file kept elsewhere (a set-uid program,
    // say), whose owner and mode are not ours to copy.
    struct stat existing;
    const bool keep = owner == WholeFileOwner::KeptFromReplacedFile
        && !(directoryStatus.st_mode & S_IWOTH)
        && ::fstatat(directory, fileName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode) && existing.st_nlink == 1;
    mode_t mode = mode_t(permissionBits(permissions));
    // Set-uid and set-gid bits are never kept: no file written here is a
    // program that needs them.
    if (int(permissions) == 0)
        mode = keep ? mode_t(existing.st_mode & 0777) : defaultFileMode();

    passCheckMoment("file-owner");
    bool ownerGiven = true;
    if (owner == WholeFileOwner::Directory) {
        // Written all the same when this process may not give the file away,
        // owned by the writer: the content counts, the caller learns of it.
        ownerGiven = ::fchown(fd, directoryStatus.st_uid, directoryStatus.st_gid) == 0;
    } else if (keep && ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Not root: the file stays the writer's, with the kept mode.
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::renameat(directory, temporary.constData(), directory, fileName.constData()) == 0;
    if (!ok)
        ::unlinkat(directory, temporary.constData(), 0);
    if (ok && !ownerGiven)
        return fail(
            ownerError,
            QStringLiteral("Failed to align file ownership with parent directory: %1").arg(path));
    return ok;
}

} // namespace

bool writeWholeFile(const QString &path, const QByteArray &content,
                    QFileDevice::Permissions permissions, WholeFileOwner owner, QString *ownerError)
{
    // A temporary file in the same directory, renamed over the path: readers see
    // the old or the new content, never a part. rename() replaces a symlink at
    // the path itself instead of writing through it into its target, so a link
    // planted in a shared directory cannot redirect the write. Owner and mode
    // are given to the temporary file before the rename: whatever stands at the
    // path by then is replaced, never changed.
    const QFileInfo info(path);
    const int directory = ::open(QFile::encodeName(info.path()).constData(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        if (owner == WholeFileOwner::Directory)
            setError(ownerError,
                     QStringLiteral("Failed to stat parent directory: %1").arg(info.path()));
        return false;
    }
    const bool ok = writeWholeFileIn(directory, QFile::encodeName(info.fileName()), path, content,
                                     permissions, owner, ownerError);
    ::close(directory);
    return ok;
}

namespace {

// Removes the entry and, for a directory, everything in it, each through its
// parent's descriptor and never through a link.
bool removeEntryAt(int directory, const char *name, int depth)
{
    struct stat status;
    if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(directory, name, 0) == 0 || errno == ENOENT;
    if (depth > 32)
        return false;
    const int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev
        || opened.st_ino != status.st_ino) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    DIR *entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return false;
    }
    bool emptied = true;
    while (const dirent *entry = ::readdir(entries)) {
        if (qstrcmp(entry->d_name, ".") == 0 || qstrcmp(entry->d_name, "..") == 0)
            continue;
        emptied = removeEntryAt(::dirfd(entries), entry->d_name, depth + 1) && emptied;
    }
    ::closedir(entries);
    return emptied && ::unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

} // namespace

ForeignEntry removeForeignEntryAt(int directory, const QString &fileName)
{
    const QByteArray name = QFile::encodeName(fileName);
    struct stat status;
    if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return ForeignEntry::None;
    if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1)
        return ForeignEntry::None;
    return removeEntryAt(directory, name.constData(), 0) ? ForeignEntry::Removed
                                                         : ForeignEntry::Kept;
}

bool writeOwnFile(const QString &path, const QByteArray &content,
                  QFileDevice::Permissions permissions, ForeignEntry *found)
{
    *found = ForeignEntry::None;
    const QFileInfo info(path);
    const int directory = ::open(QFile::encodeName(info.path()).constData(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return false;
    *found = removeForeignEntryAt(directory, info.fileName());
    const bool written = writeWholeFileAt(directory, info.fileName(), content, permissions);
    ::close(directory);
    return written;
}

bool writeWholeFileAt(int directory, const QString &fileName, const QByteArray &content,
                      QFileDevice::Permissions permissions)
{
    return writeWholeFileIn(directory, QFile::encodeName(fileName), fileName, content, permissions,
                            WholeFileOwner::Writer, nullptr);
}

// ---------------------------------------------------------------------------
// Connector identity paths and onboarding settings
// ---------------------------------------------------------------------------

QString connectorProfileSuffix(const QString &profile)
{
    QString suffix = profile.trimmed();
    if (suffix.isEmpty())
        return kDefaultProfile;
    for (QChar &c : suffix) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    }
    return suffix;
}

ConnectorIdentityPaths connectorIdentityPaths(const QString &uuid, const QString &profile)
{
    const QString suffix = connectorProfileSuffix(profile);
    ConnectorIdentityPaths paths;
    paths.certificatePath = kConnectorCertExportDir
        + QStringLiteral("/neb-connect-cumulocity-certificate-") + uuid + QLatin1Char('-') + suffix
        + QStringLiteral(".pem");
    paths.keyPath = kConnectorKeyDir + QStringLiteral("/neb-connect-cumulocity-key-") + uuid
        + QLatin1Char('-') + suffix + QStringLiteral(".pem");
    paths.onboardingModePath = kConnectorKeyDir + QStringLiteral("/.cumulocity-") + suffix
        + QStringLiteral("-onboarding-mode");
    paths.identityPath = kConnectorKeyDir + QStringLiteral("/.cumulocity-") + suffix
        + QStringLiteral("-identity.json");
    paths.bridgeConfigPath = bridgeConfigPath(profile);
    return paths;
}

QString connectorOnboardingModeValue(const QMap<QString, QString> &settings)
{
    const QString mode = settings.value(QStringLiteral("onboarding_mode")).trimmed().toLower();
    if (mode == QLatin1String("0") || mode == QLatin1String("manual"))
        return QStringLiteral("manual");
    if (mode == QLatin1String("1") || mode == QLatin1String("otp"))
        return QStringLiteral("otp");
    return kConnectorDefaultOnboardingMode;
}

QString connectorOneTimePasswordValue(const QMap<QString, QString> &settings)
{
    QString password = settings.value(QStringLiteral("one_time_password")).trimmed();
    password.remove(QLatin1Char('\r'));
    password.remove(QLatin1Char('\n'));
    return password;
}

// ---------------------------------------------------------------------------
// Broker start decision
// ---------------------------------------------------------------------------

MosquittoStartup mosquittoStartup(const QString &pid1Name, bool brokerRunning)
{
    const QString name = pid1Name.trimmed();
    if (name == QLatin1String("systemd"))
        return MosquittoUseSystemd;
    if (name.isEmpty())
        return MosquittoRefuseUnknownPid1;
    return brokerRunning ? MosquittoAlreadyRunning : MosquittoStartUnmanaged;
}

} // namespace CumulocityInternal

QString Cumulocity::sanitizeTopicSegment(const QString &value) const
{
    return CumulocityInternal::sanitizeTopicSegmentValue(value);
}

QString Cumulocity::sanitizeAlarmTypeSegment(const QString &value) const
{
    return CumulocityInternal::sanitizeAlarmTypeSegmentValue(value);
}

QString Cumulocity::sanitizeMeasurementKey(const QString &value) const
{
    return CumulocityInternal::sanitizeMeasurementKeyValue(value);
}

QString Cumulocity::normalizeTenant(const QString &value) const
{
    return CumulocityInternal::normalizeTenantAddress(value);
}

QString Cumulocity::wrapValueAsJson(const QString &name, const QString &value) const
{
    return CumulocityInternal::wrapValueAsJsonValue(name, value);
}

QString Cumulocity::normalizeJsonObject(const QString &text) const
{
    return CumulocityInternal::normalizeJsonObjectText(text);
}

bool Cumulocity::isJsonObject(const QString &text, QJsonObject *object) const
{
    return CumulocityInternal::parseJsonObjectText(text, object);
}

// ---------------------------------------------------------------------------
// Trusted writers of the write-command spool
// ---------------------------------------------------------------------------

namespace CumulocityInternal {

namespace {

bool lookUpAccount(const QString &name, uid_t *uid, gid_t *gid)
{
    const QByteArray native = name.toLocal8Bit();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    QByteArray buffer(int(size > 0 ? size : 16384), '\0');
    struct passwd entry;
    struct passwd *found = nullptr;
    while (::getpwnam_r(native.constData(), &entry, buffer.data(), size_t(buffer.size()), &found)
           == ERANGE) {
        if (buffer.size() > (1 << 20))
            return false;
        buffer.resize(buffer.size() * 2);
    }
    if (!found)
        return false;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
}

// thin-edge.io's account as the trust rule sees it; false when there is none.
bool lookUpThinEdgeAccount(uid_t *uid, gid_t *gid)
{
    QString thinEdgeUser = kThinEdgeUser;
    {
        QMutexLocker lock(&testHooksMutex);
        if (!testHooks.thinEdgeUser.isEmpty())
            thinEdgeUser = testHooks.thinEdgeUser;
    }
    return lookUpAccount(thinEdgeUser, uid, gid);
}

} // namespace

uint spoolHostUid()
{
    QMutexLocker lock(&testHooksMutex);
    return testHooks.hostUid >= 0 ? uint(testHooks.hostUid) : uint(::geteuid());
}

bool isTrustedSpoolWriter(uint uid)
{
    if (uid == 0 || uid == spoolHostUid())
        return true;
    uid_t thinEdgeUid = 0;
    gid_t thinEdgeGid = 0;
    return lookUpThinEdgeAccount(&thinEdgeUid, &thinEdgeGid) && uid == thinEdgeUid;
}

SpoolDirectoryTrust openSpoolDirectory(const QString &path, int *descriptor, uint *owner)
{
    *descriptor = -1;
    const QByteArray native = QFile::encodeName(path);
    // O_DIRECTORY: a fifo or device at the path is refused before it is opened.
    const int fd =
        ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return SpoolDirectoryTrust::Missing; // absent, or not ours to open
        // Only to name what lies there; nothing is changed or read on it.
        struct stat status;
        if (::lstat(native.constData(), &status) != 0)
            return SpoolDirectoryTrust::Missing;
        if (owner)
            *owner = status.st_uid;
        return S_ISLNK(status.st_mode) ? SpoolDirectoryTrust::SymLink
                                       : SpoolDirectoryTrust::NotDirectory;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return SpoolDirectoryTrust::Missing;
    }
    if (owner)
        *owner = status.st_uid;
    if (!isTrustedSpoolWriter(status.st_uid)) {
        ::close(fd);
        return SpoolDirectoryTrust::UntrustedOwner;
    }
    *descriptor = fd;
    return SpoolDirectoryTrust::Trusted;
}

void applySpoolDirectoryAccess(int descriptor)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        return;
    const uid_t owner = spoolHostUid();
    uid_t thinEdgeUid = 0;
    gid_t group = 0;
    mode_t mode = kSpoolPrivateMode;
    if (lookUpThinEdgeAccount(&thinEdgeUid, &group)) {
        bool grouped = status.st_uid == owner && status.st_gid == group;
        if (!grouped && ::fchown(descriptor, owner, group) == 0)
            grouped = true;
        // Not root and not in that group: the handler could not spool into
        // a directory closed to others, so it stays open to all as before.
        mode = grouped ? kSpoolMode : kSpoolOpenMode;
    } else if (status.st_uid != owner) {
        ::fchown(descriptor, owner, gid_t(-1));
    }
    if ((status.st_mode & 07777) != mode)
        ::fchmod(descriptor, mode);
}

} // namespace CumulocityInternal

// ---------------------------------------------------------------------------
// External commands and endpoints
// ---------------------------------------------------------------------------

namespace CumulocityInternal {

namespace {

const QString kInventoryPath = QStringLiteral("/c8y/inventory/managedObjects/");
const QString kStatusOnly = QStringLiteral("curl -s -o /dev/null -w '%{http_code}' ");

// Fetches the URL through the proxy and prints what the Python expression
// makes of the JSON answer; prints nothing when the request fails.
QString proxyJsonLookupCommand(const QString &url, const QString &python)
{
    return QStringLiteral("sh -lc ")
        + shellQuoteValue(QStringLiteral("body=$(curl -sf ") + url + QLatin1Char(' ')
                          + kProxyRequestLimits
                          + QStringLiteral(" 2>/dev/null) && printf '%s' \"$body\" | python3 -c "
                                           "'import sys,json; ")
                          + python + QLatin1Char('\''));
}

// The same for one fragment of a managed object.
QString inventorySelectCommand(const QString &managedObjectId, const QString &fragment,
                               const QString &python)
{
    return proxyJsonLookupCommand(proxyBaseUrl() + kInventoryPath + shellQuoteValue(managedObjectId)
                                      + QStringLiteral("?select=") + fragment,
                                  python);
}

} // namespace

QString shellQuoteValue(const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

HostCommand toolProbeCommand(const QString &tool)
{
    // A shell builtin: runs as it is. The probes of the tools a host user runs
    // itself go with the host flag cleared.
    static const QStringList unflagged = {QStringLiteral("tedge"), QStringLiteral("mosquitto"),
                                          QStringLiteral("mosquitto_pub"),
                                          QStringLiteral("openssl")};
    return HostCommand(QString(),
                       QStringLiteral("command -v ") + tool + QStringLiteral(" 2>/dev/null"), 0)
        .withHostFlag(!unflagged.contains(tool));
}

HostCommand processProbeCommand(const QString &name)
{
    return HostCommand(QStringLiteral("pgrep"),
                       QStringLiteral("pgrep -x ") + name + QStringLiteral(" 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand mqttPublishCommand(const QString &publisher, const QString &topic,
                               const QString &payload, bool retain)
{
    // QoS 1 through either tool: the broker keeps such messages for the mapper's
    // persistent session while the mapper restarts, and drops QoS 0 ones. The
    // keepalive ends a publish that the broker never answers.
    const QString retainOption = retain ? QStringLiteral("-r ") : QString();
    if (publisher == QLatin1String("mosquitto_pub")) {
        HostCommand command(publisher,
                            QStringLiteral("mosquitto_pub -h ") + kBrokerHost
                                + QStringLiteral(" -p ") + QString::number(kBrokerPort)
                                + QStringLiteral(" -q 1 -k %1 ").arg(kPublishKeepaliveSeconds)
                                + retainOption + QStringLiteral("-t ") + shellQuoteValue(topic)
                                + QStringLiteral(" -m ") + shellQuoteValue(payload)
                                + QStringLiteral(" 2>&1"),
                            kPublishLimitSeconds);
        // The keepalive's expiry: exit status 19.
        command.cutOffStatuses = QStringLiteral("19");
        command.noAnswerSeconds = kPublishKeepaliveSeconds;
        return command;
    }
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge mqtt pub -q 1 ") + retainOption
                           + shellQuoteValue(topic) + QLatin1Char(' ') + shellQuoteValue(payload)
                           + QStringLiteral(" 2>&1"),
                       kPublishLimitSeconds);
}

namespace {
QMutex cloudConnectionMutex;
CloudConnection activeCloudConnection;
} // namespace

CloudConnection cloudConnection()
{
    QMutexLocker lock(&cloudConnectionMutex);
    return activeCloudConnection;
}

void setCloudConnection(const CloudConnection &connection)
{
    QMutexLocker lock(&cloudConnectionMutex);
    activeCloudConnection = connection;
}

QString proxyBaseUrl()
{
    return QStringLiteral("http://") + kProxyHost + QLatin1Char(':') + cloudConnection().proxyPort;
}

QString mapperSyncTopic()
{
    return QStringLiteral("te/device/main/service/tedge-mapper-") + cloudConnection().topicPrefix
        + QStringLiteral("/signal/sync");
}

QString smartRestTopic()
{
    return cloudConnection().topicPrefix + QStringLiteral("/s/us");
}

HostCommand identityStatusCommand(const QString &encodedId)
{
    return HostCommand(QStringLiteral("curl"),
                       kStatusOnly + proxyBaseUrl() + kIdentityPath + encodedId + QLatin1Char(' ')
                           + kProxyRequestLimits + QStringLiteral(" 2>/dev/null"),
                       0);
}

HostCommand managedObjectIdCommand(const QString &encodedId)
{
    return HostCommand(
        QStringLiteral("curl"),
        proxyJsonLookupCommand(
            proxyBaseUrl() + kIdentityPath + encodedId,
            QStringLiteral("print(json.load(sys.stdin)[\"managedObject\"][\"id\"])")),
        0);
}

HostCommand requiredAvailabilityCommand(const QString &managedObjectId)
{
    return HostCommand(
        QStringLiteral("curl"),
        inventorySelectCommand(managedObjectId, QStringLiteral("c8y_RequiredAvailability"),
                               QStringLiteral("data=json.load(sys.stdin); print(\"1\" if "
                                              "\"c8y_RequiredAvailability\" in data else \"0\")")),
        0);
}

HostCommand positionReadCommand(const QString &managedObjectId)
{
    return HostCommand(
        QStringLiteral("curl"),
        inventorySelectCommand(
            managedObjectId, QStringLiteral("c8y_Position"),
            QStringLiteral("data=json.load(sys.stdin); pos=data.get(\"c8y_Position\"); "
                           "print(json.dumps(pos, separators=(\",\", \":\")) if "
                           "pos else \"\")")),
        0);
}

HostCommand inventoryPutCommand(const QString &managedObjectId, const QString &body)
{
    return HostCommand(QStringLiteral("curl"),
                       kStatusOnly + QStringLiteral("-X PUT ") + proxyBaseUrl() + kInventoryPath
                           + shellQuoteValue(managedObjectId) + QStringLiteral(" -H ")
                           + shellQuoteValue(QStringLiteral("Content-Type: application/json"))
                           + QStringLiteral(" --data ") + shellQuoteValue(body) + QLatin1Char(' ')
                           + kProxyRequestLimits + QStringLiteral(" 2>/dev/null"),
                       0);
}

QString bridgeConfigPath(const QString &profile)
{
    return QStringLiteral("/etc/tedge/mosquitto-conf/c8y@%1-bridge.conf").arg(profile);
}

// Process patterns. A mapper is the program tedge-mapper whose first argument
// (after its global options) is "c8y", or the older tedge-mapper-c8y; a script
// run by its interpreter counts as the program it is. The pattern is anchored
// at the command line's start, so neither a shell running a probe, nor
// "journalctl -u tedge-mapper-c8y@...", nor a log tail ever counts. Only
// processes of root, of thin-edge.io's user and of the host's own user are
// looked at: another user's process may claim any command line.
// pgrep -f takes a POSIX extended regular expression.
namespace {

// An empty user between the commas (no user "tedge") is ignored by pgrep.
const QString kTrustedMapperUsers = QStringLiteral("pgrep -u 0,$(id -u ") + kThinEdgeUser
    + QStringLiteral(" 2>/dev/null),$(id -u)");

// The option that names a profile; thin-edge.io's default c8y profile has none.
QString profileOption(const QString &profile)
{
    return profile.isEmpty() ? QString() : QStringLiteral(" --profile ") + shellQuoteValue(profile);
}

// The mappers naming the profile in their --profile option.
QString profileOptionPattern(const QString &profile)
{
    return kMapperProgramPattern + QStringLiteral("( .*)? --profile[ =]") + regexLiteral(profile)
        + QStringLiteral("( |$)");
}

// Mappers without a --profile option serve the profile in their environment
// (TEDGE_CLOUD_PROFILE), or thin-edge.io's default profile when it names none.
QString environmentMapperPidsLoop(const QString &profile)
{
    const QString chosen = profile.isEmpty()
        ? QStringLiteral("! grep -qzE '^TEDGE_CLOUD_PROFILE=.' /proc/$pid/environ 2>/dev/null")
        : QStringLiteral("grep -qzxF ")
            + shellQuoteValue(QStringLiteral("TEDGE_CLOUD_PROFILE=") + profile)
            + QStringLiteral(" /proc/$pid/environ 2>/dev/null");
    return QStringLiteral("for pid in $(") + kTrustedMapperUsers + QStringLiteral(" -f ")
        + shellQuoteValue(kMapperProgramPattern + QStringLiteral("( |$)"))
        + QStringLiteral(
               " 2>/dev/null); do if ! grep -qzE '^--profile(=|$)' /proc/$pid/cmdline 2>/dev/null && ")
        + chosen + QStringLiteral("; then echo \"$pid\"; fi; done");
}

} // namespace

HostCommand mapperProbeCommand(const QString &profile)
{
    if (profile.isEmpty())
        return HostCommand(QStringLiteral("pgrep"), environmentMapperPidsLoop(profile),
                           kLocalCommandLimitSeconds);
    return HostCommand(QStringLiteral("pgrep"),
                       kTrustedMapperUsers + QStringLiteral(" -f ")
                           + shellQuoteValue(profileOptionPattern(profile))
                           + QStringLiteral(" 2>/dev/null; ") + environmentMapperPidsLoop(profile),
                       kLocalCommandLimitSeconds);
}

HostCommand mapperKillCommand(const QString &profile)
{
    return HostCommand(QStringLiteral("pgrep"),
                       QStringLiteral("for pid in $(") + mapperProbeCommand(profile).line
                           + QStringLiteral("); do kill \"$pid\" 2>/dev/null; done; true"),
                       kLocalCommandLimitSeconds);
}

// Service management and daemons

HostCommand pauseCommand(int seconds)
{
    return HostCommand(QStringLiteral("sleep"), QStringLiteral("sleep ") + QString::number(seconds),
                       seconds + 1);
}

HostCommand makeExecutableCommand(const QString &path)
{
    return HostCommand(QStringLiteral("chmod"), QStringLiteral("chmod +x ") + shellQuoteValue(path),
                       kLocalCommandLimitSeconds);
}

QString mapperServiceName(const QString &profile)
{
    if (profile.isEmpty())
        return QStringLiteral("tedge-mapper-c8y");
    return QStringLiteral("tedge-mapper-c8y@") + shellQuoteValue(profile);
}

HostCommand serviceManagerStartCommand(const QString &service)
{
    return HostCommand(QStringLiteral("tedgectl"), QStringLiteral("tedgectl start ") + service,
                       kServiceStartLimitSeconds);
}

HostCommand serviceManagerStopCommand(const QString &service)
{
    return HostCommand(QStringLiteral("tedgectl"),
                       QStringLiteral("tedgectl stop ") + service
                           + QStringLiteral(" 2>/dev/null || true"),
                       kLocalCommandLimitSeconds);
}

HostCommand systemdStopCommand(const QString &service)
{
    return HostCommand(QStringLiteral("systemctl"),
                       QStringLiteral("systemctl stop ") + service
                           + QStringLiteral(" 2>/dev/null || true"),
                       kLocalCommandLimitSeconds);
}

HostCommand profileConfigGetCommand(const QString &key, const QString &profile)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge config get ") + key + QStringLiteral(" --profile ")
                           + shellQuoteValue(profile) + QStringLiteral(" 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand profileConfigListCommand(const QString &keyPrefix)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge config list ") + shellQuoteValue(keyPrefix)
                           + QStringLiteral(" 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand profileConfigSetCommand(const QString &key, const QString &value,
                                    const QString &profile)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge config set ") + key + QLatin1Char(' ')
                           + shellQuoteValue(value) + QStringLiteral(" --profile ")
                           + shellQuoteValue(profile),
                       kLocalCommandLimitSeconds);
}

namespace {
// A tedge command on the profile (none for thin-edge.io's default profile)
// that prints what tedge reports.
HostCommand tedgeProfileCommand(const QString &action, const QString &profile, int limitSeconds)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge ") + action + profileOption(profile)
                           + QStringLiteral(" 2>&1"),
                       limitSeconds);
}
} // namespace

HostCommand profileConnectCommand(const QString &profile)
{
    return tedgeProfileCommand(QStringLiteral("connect c8y"), profile, kProfileConnectLimitSeconds);
}

HostCommand connectionTestCommand(const QString &profile)
{
    return tedgeProfileCommand(QStringLiteral("connect c8y --test"), profile,
                               kConnectionTestLimitSeconds);
}

HostCommand profileDisconnectCommand(const QString &profile)
{
    return tedgeProfileCommand(QStringLiteral("disconnect c8y"), profile,
                               kProfileConnectLimitSeconds);
}

HostCommand certificateCreateCommand(const QString &deviceId, const QString &profile)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge cert create c8y --device-id ")
                           + shellQuoteValue(deviceId) + QStringLiteral(" --profile ")
                           + shellQuoteValue(profile),
                       kLocalCommandLimitSeconds);
}

HostCommand certificateDownloadCommand(const QString &deviceId, const QString &tenant,
                                       const QString &profile, const QString &timeLimit)
{
    QString command = QStringLiteral("tedge cert download c8y --device-id ")
        + shellQuoteValue(deviceId) + QStringLiteral(" --url ") + shellQuoteValue(tenant)
        + QStringLiteral(" --profile ") + shellQuoteValue(profile);
    if (!timeLimit.isEmpty())
        command += QStringLiteral(" --max-timeout ") + shellQuoteValue(timeLimit);
    HostCommand download(QStringLiteral("tedge"), command + QStringLiteral(" 2>&1"),
                         kCertificateEnrollmentTimeoutMs / 1000);
    download.secret.variable = kOneTimePasswordVariable;
    return download;
}

HostCommand certificateDownloadHelpCommand()
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge cert download c8y --help 2>&1"),
                       kLocalCommandLimitSeconds);
}

bool downloadHelpOffersMaxTimeout(const QString &helpOutput)
{
    static const QRegularExpression option(QStringLiteral("(^|\\s)--max-timeout\\b"));
    return option.match(helpOutput).hasMatch();
}

QString certificateRefusalText(const QString &output)
{
    static const QRegularExpression line(
        QStringLiteral("The device (.+) is not registered yet on (\\S+): (4\\d\\d\\b.*)$"));
    QString refusal;
    for (const QString &text : sanitizeCommandOutput(output).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(text.trimmed());
        if (!match.hasMatch())
            continue;
        QString status = match.captured(3).trimmed();
        while (status.endsWith(QLatin1Char('.')))
            status.chop(1);
        refusal =
            QStringLiteral("Cumulocity at %1 refused the one-time password of device '%2' (%3). "
                           "Register the device in Cumulocity with this device ID and "
                           "one-time password, or enter the one-time password it was "
                           "registered with.")
                .arg(match.captured(2), match.captured(1), status);
    }
    return refusal;
}

HostCommand certificateNeedsRenewalCommand(const QString &profile)
{
    return HostCommand(QStringLiteral("tedge"),
                       QStringLiteral("tedge cert needs-renewal c8y") + profileOption(profile)
                           + QStringLiteral(" 2>&1; echo \"") + kNeedsRenewalStatusMarker
                           + QStringLiteral("$?\""),
                       kLocalCommandLimitSeconds);
}

HostCommand certificateRenewCommand(const QString &profile)
{
    return tedgeProfileCommand(QStringLiteral("cert renew c8y --ca c8y"), profile,
                               kCertificateRenewLimitSeconds);
}

HostCommand profileReconnectCommand(const QString &profile)
{
    return tedgeProfileCommand(QStringLiteral("reconnect c8y"), profile,
                               kProfileReconnectLimitSeconds);
}

HostCommand renewedCertificateRemoveCommand(const QString &certificatePath)
{
    return HostCommand(QStringLiteral("rm"),
                       QStringLiteral("rm -f ")
                           + shellQuoteValue(certificatePath + QStringLiteral(".new"))
                           + QStringLiteral(" 2>&1"),
                       kLocalCommandLimitSeconds);
}

QString certificateRenewalTimerName(const QString &profile)
{
    // The default c8y profile's mapper unit wants the cloud's timer instance.
    if (profile.isEmpty())
        return QStringLiteral("tedge-cert-renewer@c8y.timer");
    return QStringLiteral("tedge-cert-renewer-c8y@") + profile + QStringLiteral(".timer");
}

HostCommand certificateRenewalTimerProbe(const QString &profile)
{
    return HostCommand(QStringLiteral("systemctl"),
                       QStringLiteral("systemctl is-active ")
                           + shellQuoteValue(certificateRenewalTimerName(profile))
                           + QStringLiteral(" 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand certificateFactsCommand(const QString &certificatePath)
{
    return HostCommand(QStringLiteral("openssl"),
                       QStringLiteral("openssl x509 -in ") + shellQuoteValue(certificatePath)
                           + QStringLiteral(" -noout -enddate -subject -issuer 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand certificateExpiryCommand(const QString &certificatePath)
{
    const QString quoted = shellQuoteValue(certificatePath);
    return HostCommand(
        QStringLiteral("openssl"),
        QStringLiteral("if openssl x509 -in ") + quoted
            + QStringLiteral(" -noout -checkend 0 >/dev/null 2>&1; then echo VALID; else "
                             "echo EXPIRED; openssl x509 -in ")
            + quoted + QStringLiteral(" -noout -enddate 2>/dev/null; fi"),
        kLocalCommandLimitSeconds);
}

HostCommand logTailCommand(const QString &logPath)
{
    return HostCommand(QStringLiteral("tail"),
                       QStringLiteral("tail -n 20 ") + shellQuoteValue(logPath)
                           + QStringLiteral(" 2>/dev/null"),
                       kLocalCommandLimitSeconds);
}

HostCommand logTailCommand(const QString &logPath, qint64 offset)
{
    return HostCommand(QStringLiteral("tail"),
                       QStringLiteral("tail -c +") + QString::number(offset + 1) + QLatin1Char(' ')
                           + shellQuoteValue(logPath) + QStringLiteral(" 2>/dev/null | tail -n 20"),
                       kLocalCommandLimitSeconds);
}

namespace {

// Opens the daemons' log directory: root's, writable by no one but root (a
// parent may be shared only with the sticky bit, which keeps others from
// renaming what root made in it), reached without following a link. With make,
// missing components are created 0755 through their parent's descriptor and
// a log directory of root's that others could write is narrowed to 0755.
int openDaemonLogDirectory(bool make)
{
    if (::geteuid() != 0)
        return -1;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QList<QByteArray> components = QFile::encodeName(kDaemonLogDir).split('/');
    int left = 0;
    for (const QByteArray &component : components)
        left += component.isEmpty() ? 0 : 1;
    for (const QByteArray &component : components) {
        if (component.isEmpty() || fd < 0)
            continue;
        --left;
        if (make && ::mkdirat(fd, component.constData(), 0755) != 0 && errno != EEXIST) {
            ::close(fd);
            return -1;
        }
        const int next =
            ::openat(fd, component.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_uid != 0)
            break;
        const bool othersWrite = status.st_mode & S_IWOTH;
        if (left > 0 && othersWrite && !(status.st_mode & S_ISVTX))
            break;
        if (left == 0 && (status.st_mode & (S_IWGRP | S_IWOTH))
            && (!make || ::fchmod(fd, 0755) != 0))
            break;
        if (left == 0)
            return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Whether the log is a regular file of root with one name in the log
// directory; with make, a missing one is created first.
bool isRootsOwnDaemonLog(const QString &logPath, bool make)
{
    const QFileInfo info(logPath);
    if (info.path() != kDaemonLogDir)
        return false;
    const int directory = openDaemonLogDirectory(make);
    if (directory < 0)
        return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    struct stat status;
    bool present = ::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno == ENOENT && make) {
        const int fd = ::openat(directory, name.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        present = fd >= 0 && ::fstat(fd, &status) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    ::close(directory);
    return present && S_ISREG(status.st_mode) && status.st_uid == 0 && status.st_nlink == 1;
}

} // namespace

QString daemonLogForAppend(const QString &logPath)
{
    return isRootsOwnDaemonLog(logPath, true) ? logPath : QStringLiteral("/dev/null");
}

bool isTrustedDaemonLog(const QString &logPath)
{
    return isRootsOwnDaemonLog(logPath, false);
}

QString connectorServiceReason(const QString &error)
{
    // Sentences of the plug-in's own: a head that a log tail or a tool's
    // output may follow, or a whole text. A name in them is the host's
    // configuration (a device, a child device, the profile), never a tool's.
    static const QList<QRegularExpression> ownSentences = [] {
        const QStringList mapperParts = kMapperNotRunningMessage.split(QStringLiteral("%1"));
        const QString mapper = QRegularExpression::escape(mapperParts.first())
            + QStringLiteral("[A-Za-z0-9_-]*") + QRegularExpression::escape(mapperParts.last());
        QList<QRegularExpression> patterns;
        for (const QString &pattern :
             {QStringLiteral("^") + mapper,
              QStringLiteral("^") + QRegularExpression::escape(kAgentNotRunningMessage),
              QStringLiteral("^") + QRegularExpression::escape(kBrokerNotRunningMessage),
              QStringLiteral("^Connector device certificate is expired\\."),
              QStringLiteral("^Child device '[^'\\n]*' is not visible in the Cumulocity identity "
                             "proxy\\. HTTP status: ([0-9]{3}|no response)$"),
              QStringLiteral("^Failed to verify Cumulocity inventory visibility for external ID "
                             "'[^'\\n]*'\\. HTTP status: ([0-9]{3}|no response)$"),
              QStringLiteral("^Device is connected to Cumulocity but not onboarded in inventory\\. "
                             "External ID '[^'\\n]*' was not found\\.$"),
              QStringLiteral("^Profile device ID is empty\\. Cannot verify Cumulocity inventory "
                             "visibility\\.$"),
              QStringLiteral("^Tenant URL is empty\\. Please configure the device address\\.$"),
              QStringLiteral("^Cannot determine PID 1, refusing to start an unmanaged Mosquitto "
                             "broker\\.$"),
              QStringLiteral("^Mosquitto binary not found, cannot recover thin-edge bridge in "
                             "container mode\\.$"),
              QStringLiteral("^Mosquitto systemd service failed to start\\. [^\\n]*port 1883\\.$")})
            patterns.append(QRegularExpression(pattern));
        return patterns;
    }();
    const QString text = error.trimmed();
    for (const QRegularExpression &pattern : ownSentences) {
        const QRegularExpressionMatch match = pattern.match(text);
        if (match.hasMatch())
            return match.captured(0);
    }
    return kConnectorServiceFailedReason;
}

HostCommand daemonStartCommand(const QString &program, const QString &commandLine,
                               const QString &logPath)
{
    return HostCommand(program,
                       QStringLiteral("setsid nohup ") + commandLine + QStringLiteral(" >> ")
                           + shellQuoteValue(logPath) + QStringLiteral(" 2>&1 &"),
                       kLocalCommandLimitSeconds);
}

HostCommand brokerDaemonStartCommand(const QString &program, const QString &logPath)
{
    return daemonStartCommand(
        QStringLiteral("mosquitto"),
        shellQuoteValue(program) + QStringLiteral(" -c /etc/mosquitto/mosquitto.conf"), logPath);
}

// Topics and mapper start

QString mapperLogPath(const QString &profile)
{
    return kMapperLogPathTemplate.arg(profile);
}

QList<HostCommand> mapperStartCommands(const QString &profile)
{
    return mapperStartCommands(profile, mapperLogPath(profile));
}

QList<HostCommand> mapperStartCommands(const QString &profile, const QString &logPath)
{
    const QString quotedProfile = shellQuoteValue(profile);
    const QString inEnvironment = QStringLiteral("env TEDGE_CLOUD_PROFILE=") + quotedProfile;
    const QString mapper = QStringLiteral("tedge-mapper");
    const QString oldMapper = QStringLiteral("tedge-mapper-c8y");
    if (profile.isEmpty()) {
        return {daemonStartCommand(mapper, QStringLiteral("tedge-mapper c8y"), logPath),
                daemonStartCommand(oldMapper, QStringLiteral("tedge-mapper-c8y"), logPath)};
    }
    return {
        daemonStartCommand(mapper, QStringLiteral("tedge-mapper c8y --profile ") + quotedProfile,
                           logPath),
        daemonStartCommand(mapper, inEnvironment + QStringLiteral(" tedge-mapper c8y"), logPath),
        daemonStartCommand(oldMapper, QStringLiteral("tedge-mapper-c8y --profile ") + quotedProfile,
                           logPath),
        daemonStartCommand(oldMapper, inEnvironment + QStringLiteral(" tedge-mapper-c8y"), logPath),
    };
}

HostCommand mapperLogTailCommand(const QString &profile)
{
    return logTailCommand(mapperLogPath(profile));
}

// The thin-edge.io version the connector needs

HostCommand thinEdgeVersionCommand()
{
    return HostCommand(QStringLiteral("tedge"), QStringLiteral("tedge --version 2>&1"),
                       kLocalCommandLimitSeconds);
}

HostCommand thinEdgeInstallCommand()
{
    return HostCommand(kInstallScriptPath,
                       kInstallScriptPath + QStringLiteral(" --skip-fleet-manager-config 2>&1"),
                       kInstallLimitSeconds);
}

QString thinEdgeVersionFromOutput(const QString &output)
{
    // clap prints the program's name and its version; a wrapper may print
    // warnings around that line.
    static const QRegularExpression line(
        QStringLiteral("(?:^|\\s)tedge[ \\t]+([0-9]+(?:\\.[0-9]+)+(?:[-~+][0-9A-Za-z.~+-]*)?)"
                       "(?=\\s|$)"));
    const QRegularExpressionMatch match = line.match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

namespace {

bool isVersionDigit(const QString &text, int index)
{
    return index < text.size() && text.at(index) >= QLatin1Char('0')
        && text.at(index) <= QLatin1Char('9');
}

// Debian's order of the characters between number runs: "~" before the end
// of the text, the end before letters, letters before everything else.
int versionCharacterOrder(const QString &text, int index)
{
    if (index >= text.size() || isVersionDigit(text, index))
        return 0;
    const QChar c = text.at(index);
    if (c == QLatin1Char('~'))
        return -1;
    if (c.isLetter())
        return c.unicode();
    return c.unicode() + 0x10000;
}

// Without build metadata, a semantic pre-release written as Debian writes it.
QString comparableVersion(const QString &version)
{
    QString text = version.trimmed().section(QLatin1Char('+'), 0, 0);
    text.replace(QLatin1Char('-'), QLatin1Char('~'));
    return text;
}

} // namespace

int compareThinEdgeVersions(const QString &a, const QString &b)
{
    const QString x = comparableVersion(a);
    const QString y = comparableVersion(b);
    int i = 0;
    int j = 0;
    while (i < x.size() || j < y.size()) {
        while ((i < x.size() && !isVersionDigit(x, i)) || (j < y.size() && !isVersionDigit(y, j))) {
            const int left = versionCharacterOrder(x, i);
            const int right = versionCharacterOrder(y, j);
            if (left != right)
                return left < right ? -1 : 1;
            ++i;
            ++j;
        }
        while (isVersionDigit(x, i) && x.at(i) == QLatin1Char('0'))
            ++i;
        while (isVersionDigit(y, j) && y.at(j) == QLatin1Char('0'))
            ++j;
        int firstDifference = 0;
        while (isVersionDigit(x, i) && isVersionDigit(y, j)) {
            if (firstDifference == 0 && x.at(i) != y.at(j))
                firstDifference = x.at(i) < y.at(j) ? -1 : 1;
            ++i;
            ++j;
        }
        if (isVersionDigit(x, i))
            return 1;
        if (isVersionDigit(y, j))
            return -1;
        if (firstDifference != 0)
            return firstDifference;
    }
    return 0;
}

QString thinEdgeVersionError(const QString &versionOutput)
{
    const QString version = thinEdgeVersionFromOutput(versionOutput);
    if (version.isEmpty()) {
        const QString printed = formatCommandOutput(versionOutput);
        const QString message =
            QStringLiteral("Cannot read the installed thin-edge.io version: 'tedge --version' "
                           "printed %1. The connector needs thin-edge.io %2 or newer; install or "
                           "upgrade thin-edge.io, and the connector configures its profile at the "
                           "next connection check.")
                .arg(printed.isEmpty() ? QStringLiteral("nothing")
                                       : QString(QLatin1Char('\'') + printed + QLatin1Char('\'')),
                     kMinimumThinEdgeVersion);
        return message;
    }
    if (compareThinEdgeVersions(version, kMinimumThinEdgeVersion) < 0) {
        const QString message =
            QStringLiteral("Installed thin-edge.io version %1 is older than %2, the first version "
                           "with every command and setting the connector uses. Upgrade "
                           "thin-edge.io to %2 or newer; the connector configures its profile at "
                           "the next connection check.")
                .arg(version, kMinimumThinEdgeVersion);
        return message;
    }
    return QString();
}

} // namespace CumulocityInternal
