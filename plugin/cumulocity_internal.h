// Helpers and constants of the Cumulocity connector (namespace
// CumulocityInternal): command running and output judging, text sanitisers,
// JSON text, connector identity paths and onboarding settings, the trust rule
// of the write-command spool, the external commands and endpoints, the broker
// start decision, the one clock and the test hooks. What of it keeps state
// for the whole process says so where it is declared: the programs on hold
// after a cut-off, the count of broker or mapper restarts, the cloud
// connection in use.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// What the plug-in shares with its handler, its shim, the diagnostics command and
// the package (profile, paths, ports, limits, the mapper rule, thin-edge.io's
// user): generated from shared/constants.toml into the build tree.
#include "cumulocity_shared.h"

namespace CumulocityInternal {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
inline const QString kConnectorCertExportDir =
    QStringLiteral("/opt/NEB/web/files/fleet_device_certs");
inline const QString kConnectorKeyDir = QStringLiteral("/etc/tedge/device-certs");
inline const QString kConnectorDefaultOnboardingMode = QStringLiteral("otp");
// The plug-in's record of its last pass over the spool directory, inside that
// directory under a name intake never takes (only "cmd-*.json" are commands;
// kIntakeRecordName). The handler program refuses a command when the record is
// missing (no host, or a host with a /tmp of its own) or older than the stale
// bound. Rewritten at most once a minute; five such intervals tolerate a host
// that is busy or restarting (stop, load, init take well under a minute)
// without failing a write, and still fail writes within minutes once no host
// reads them.
constexpr int kIntakeRecordIntervalSeconds = 60;
constexpr int kIntakeRecordStaleSeconds = 5 * 60;
// The status file (kDeviceStatusPath, a template for the profile): each device
// instance's last error text as the host shows it, rewritten when one changes,
// for the diagnostics command and fleet tools. It lies beside the connector
// identity files, not in /tmp: a host with a /tmp of its own still reports
// through it.
constexpr int kCertificateEnrollmentRetrySeconds = 120;
constexpr int kCertificateEnrollmentTimeoutMs = 10000;
// thin-edge.io's certificate download reads the one-time password from this
// variable, so the password never stands on a command line, where every local
// user (ps, /proc/PID/cmdline) and sudo's log would see it.
inline const QString kOneTimePasswordVariable = QStringLiteral("DEVICE_ONE_TIME_PASSWORD");
// The download's own limit (--max-timeout), below the enrollment time-out, for
// a tedge that offers the option. thin-edge.io checks it only after a refused
// attempt and its retry pause, so it bounds a download that the time-out could
// not end (a root tedge under a host user's sudo that relays no signal) to one
// retry instead of ten minutes.
inline const QString kCertificateDownloadMaxTimeout = QStringLiteral("8s");
// How long a timed-out command's process group has, after SIGTERM, to end
// before it is killed: time for sudo to relay the signal and for the command to
// exit.
constexpr int kCommandTerminationGraceMs = 2000;
constexpr int kConnectionTestIntervalSeconds = 120;
// Certificate renewal where thin-edge.io's timer does not run: checked at
// most hourly per device, as the timer does; a failed renewal is tried again
// a day later, and a certificate the plug-in cannot renew is warned about once
// a day. thin-edge.io's default certificate.validity.minimum_duration (30
// days) decides when a tedge without the check is due.
constexpr int kCertificateRenewalCheckSeconds = 3600;
constexpr int kCertificateRenewalRetrySeconds = 24 * 3600;
constexpr int kCertificateRenewalDefaultMinimumDays = 30;

constexpr int kChildRequiredAvailabilityMinutes = 60;
// A write whose creation time lies further ahead of the gateway's clock than
// this is not ordered by that time: ordered, it would hold back every later
// write of its item. A clock a little behind (before NTP) stays within it.
constexpr int kMaxCreationTimeLeadSeconds = 5 * 60;

// Time limits of every request to thin-edge.io's local Cumulocity proxy
// (kProxyConnectSeconds, kProxyMaxSeconds). Without them a proxy that accepts
// and never answers would hold the host's calling thread forever. curl then
// prints the status "000", like any request that got no answer.
inline const QString kProxyRequestLimits = QStringLiteral("--connect-timeout %1 --max-time %2")
                                               .arg(kProxyConnectSeconds)
                                               .arg(kProxyMaxSeconds);

// Time limits of the commands the plug-in runs through the host. The host's
// runner waits for a command as long as it takes, on the host's calling thread
// or the event loop, so every command is built with its limit (HostCommand):
// curl carries its own (the options above), a line of shell builtins cannot
// hang, and every other command runs under the coreutils "timeout", which ends
// the command's whole process group (SIGTERM at the limit, SIGKILL
// kCommandKillGraceSeconds later). A command cut off at its limit prints
// kCommandTimedOutMarker on a line of its own after what it wrote.
constexpr int kCommandKillGraceSeconds = 2;
// Probes, settings, files and process look-ups: work of a fraction of a
// second even on a slow gateway; tedge's own start-up included.
constexpr int kLocalCommandLimitSeconds = 10;
// A service start through systemd or thin-edge.io's service manager.
constexpr int kServiceStartLimitSeconds = 20;
// thin-edge.io's connection test ends by itself once the broker has been
// silent for its ten-second response time.
constexpr int kConnectionTestLimitSeconds = 30;
// A profile connect or disconnect restarts the broker and the mapper and checks
// the new bridge.
constexpr int kProfileConnectLimitSeconds = 60;
// A reconnect is a disconnect followed by a connect.
constexpr int kProfileReconnectLimitSeconds = 2 * kProfileConnectLimitSeconds;
// A certificate renewal sends the signing request to the tenant's certificate
// authority and waits for the signed certificate: one request to the cloud,
// bounded like one through the local proxy, with tedge's own start-up.
constexpr int kCertificateRenewLimitSeconds = kProxyMaxSeconds + kLocalCommandLimitSeconds;
// The thin-edge.io installation downloads and installs packages.
constexpr int kInstallLimitSeconds = 900;
// mosquitto_pub's keepalive (its smallest): without an answer from the broker
// it gives up after it (exit status 19, "Error: Unknown error." in 2.0), and
// after twice that once connected. So a publish runs as it is, unwrapped,
// and is timed: one that failed after at least the keepalive got no answer and
// counts as cut off. Its TCP connection attempt is not covered: a broker that
// has stopped accepting with a full listen queue holds it for the kernel's SYN
// retries (about two minutes). After a publish that ran past its limit, the
// following ones run under "timeout" with it until one ends in time.
constexpr int kPublishKeepaliveSeconds = 5;
constexpr int kPublishLimitSeconds = 2 * kPublishKeepaliveSeconds + 2;
inline const QString kCommandTimedOutMarker = QStringLiteral("cumulocity-command-timed-out");
// A program cut off at its limit is not waited for again at once: for this
// long its commands are not run and count as cut off, so that one host call
// waits for a hung tool (tedge, mosquitto_pub) once, not once per command. A
// command of it that finishes ends the hold.
constexpr int kHungProgramHoldSeconds = 30;

// Bounds of command output carried in an error text: the last lines, and of
// those at most the last bytes.
constexpr int kErrorOutputTailLines = 20;
constexpr int kErrorOutputTailBytes = 2048;

// ---------------------------------------------------------------------------
// Test hooks: one place for what a test may put in place of the plug-in's
// clocks and accounts, or run at a check moment. The plug-in never sets them.
// ---------------------------------------------------------------------------
// Replaces the clock of currentUtc for the whole process; an empty function
// restores the system clock.
void setClockForTesting(std::function<QDateTime()> clock);
// Runs the hook at every passCheckMoment; an empty function removes it.
void setCheckMomentHookForTesting(std::function<void(const char *moment)> hook);
// Moves the runner's monotonic clock on, as a command that took that long
// would.
void advanceCommandClockForTesting(qint64 ms);
// The process's user and the name looked up as thin-edge.io's user.
// A negative uid and an empty name restore the real ones.
void setTrustedSpoolWritersForTesting(int hostUid, const QString &thinEdgeUser);

// ---------------------------------------------------------------------------
// Clock: every "now" of the plug-in comes from here, so tests can move time.
// ---------------------------------------------------------------------------
QDateTime currentUtc();

// The local broker or the mapper may have lost retained messages: a publish
// failed, or the plug-in started the broker or the mapper. Each such finding
// counts up one process-wide number, so whoever keeps a retained message
// there can tell that it is due again.
void noteBrokerOrMapperRestart();
unsigned brokerOrMapperRestarts();

// Between a check of a path and the change made on what was checked, the
// plug-in names the moment here ("file-owner", "spool-directory", ...). A test
// hook installed with setCheckMomentHookForTesting runs there, so a test can
// swap the path at exactly that moment instead of racing for it; without a
// hook this does nothing.
void passCheckMoment(const char *moment);

// ---------------------------------------------------------------------------
// Command running and output judging
// ---------------------------------------------------------------------------
// A value a command gets in an environment variable, never on its command
// line: written to the shell's standard input and read into the variable there.
struct CommandSecret {
    QString variable;
    QString value;
};
// With a secret variable, the line first reads the variable from standard
// input and exports it; sudo then keeps it (--preserve-env), and still only
// the command itself runs elevated.
QString prepareShellCommand(const QString &command, bool elevate,
                            const QString &secretVariable = QString());
// Runs the command in a process group of its own; on time-out the whole group
// gets SIGTERM, and SIGKILL when anything of it is left after
// kCommandTerminationGraceMs.
bool runShellCommandWithTimeout(const QString &command, bool elevate, int timeoutMs,
                                QString *output, QString *error,
                                const CommandSecret &secret = CommandSecret());

// A command as the plug-in runs it: the line and what bounds it, fixed where
// the command is built. There is no command without a limit: the only
// constructor takes it.
struct HostCommand {
    // The program whose hang the command waits for: the key of the hold after
    // a cut-off (kHungProgramHoldSeconds).
    QString program;
    QString line;
    // Seconds under "timeout"; 0 for a command that runs as it is, because it
    // carries its own limit (curl) or consists of shell builtins. A command
    // without a limit is never held.
    int limitSeconds = 0;
    // Exit statuses besides timeout's own (124, 137) that mean cut off.
    QString cutOffStatuses;
    // Tools::executeShellCommand's flag, and the elevation of the plug-in's own
    // runner.
    bool hostFlag = true;
    // Given to the command on its standard input (the plug-in's own runner).
    CommandSecret secret;
    // Runs as it is and is timed while its program answers in time: past
    // noAnswerSeconds with an error it got no answer (cut off), past its limit
    // the following commands of its program run under "timeout" until one ends
    // in time. 0: always under "timeout" (when it has a limit).
    int noAnswerSeconds = 0;

    HostCommand(const QString &program, const QString &line, int limitSeconds)
        : program(program)
        , line(line)
        , limitSeconds(limitSeconds)
    {
    }
    // The same command with text added to its line (a redirection).
    HostCommand followedBy(const QString &text) const;
    HostCommand withHostFlag(bool flag) const;
};
// The plug-in's own runner for the command: its limit as the time-out, its host
// flag as elevation, its secret.
bool runShellCommandWithTimeout(const HostCommand &command, QString *output, QString *error);
// The line the host runs for the command under its limit: the command under
// "timeout", followed by the marker when it was cut off (also on one of its
// own cut-off statuses); the line itself for a command without a limit.
QString boundedCommandLine(const HostCommand &command);
// How a command run through the host ended.
enum class CommandEnd {
    Finished,
    CutOff, // at its limit, or it got no answer
    Held, // not run: its program was cut off less than kHungProgramHoldSeconds ago
    Late, // ran as it is and finished, but after its limit
};
// Runs the command through the host's runner (Tools::executeShellCommand) with
// its limit. The output is what the command wrote, without the marker (empty
// when it was held); *end (when given) tells how it ended.
QString runHostCommand(const HostCommand &command, CommandEnd *end = nullptr);
// The same for a command whose output is judged (commandHasError, the
// connection test's verdict): a command cut off at its limit gets the line of
// commandTimedOutText after what it wrote, so that no judge reads the silence
// of a killed command as success.
QString runJudgedHostCommand(const HostCommand &command);
// "Error: The command got no answer within its time limit of N seconds and was
// stopped: <command>", or for a held one "Error: The command was not run: <program>
// got no answer within its time limit less than 30 seconds ago: <command>".
QString commandTimedOutText(const HostCommand &command, CommandEnd end = CommandEnd::CutOff);
// Forgets the programs on hold and the late ones (stopPlugin: a new start
// tries every tool).
void forgetHungPrograms();
QString sanitizeCommandOutput(const QString &output);
QString formatCommandOutput(const QString &output);
bool commandHasError(const QString &output);
bool isAlreadyConnectedOutput(const QString &output);
// The end of already formatted output for an error text: its last
// kErrorOutputTailLines lines, of those at most the last kErrorOutputTailBytes
// bytes of UTF-8 (cut at a character boundary), trimmed.
QString errorOutputTail(const QString &formattedOutput);

// ---------------------------------------------------------------------------
// Text sanitisers and JSON text
// ---------------------------------------------------------------------------
QString normalizeTenantAddress(const QString &value);
QString sanitizeTopicSegmentValue(const QString &value);
QString sanitizeAlarmTypeSegmentValue(const QString &value);
QString sanitizeMeasurementKeyValue(const QString &value);
QString wrapValueAsJsonValue(const QString &name, const QString &value);
// A telemetry value as thin-edge.io's measurement takes it, where every member
// must be a number: "true"/"false" (any case) become 1 and 0, a number is
// wrapped as wrapValueAsJsonValue does, and of a JSON object the boolean
// members (also inside a group) become 1 and 0 and the null ones are left out.
// Anything else (text, a quoted, infinite or not-a-number value, a blank one)
// gives an empty string: the mapper would drop it, so it is not published.
// An integral number outside -2147483648 to 4294967295 is written with ".0",
// since thin-edge.io before 2.0.0 refuses such an integer.
QString telemetryPayloadText(const QString &name, const QString &value);
QString normalizeJsonObjectText(const QString &text);
bool parseJsonObjectText(const QString &text, QJsonObject *object);

// Percent-encodes the UTF-8 bytes of an external id for a URL: every byte but
// ASCII letters, digits, "-", ".", "_" and "~" becomes "%" + two upper-case
// hex digits.
QString percentEncodeExternalId(const QString &externalId);

// UTC time as ISO 8601 with milliseconds and "Z", e.g. 2026-01-02T03:04:05.006Z.
QString isoUtcWithMilliseconds(const QDateTime &time);

// The text as a POSIX extended regular expression literal: every character but
// ASCII letters, digits and "_" gets a backslash in front.
QString regexLiteral(const QString &text);

// Shortest decimal text that reads back as the same double; whole numbers
// without fraction or exponent, and "null" for infinities and NaN.
QString jsonNumberText(double value);

// ---------------------------------------------------------------------------
// Failure texts: made where the failure happens, handed up unchanged
// ---------------------------------------------------------------------------
// Stores the text in *error when the caller asked for it.
void setError(QString *error, const QString &text);
// Stores the text as setError does and returns false, so that a failing step
// reads "return fail(error, ...)".
bool fail(QString *error, const QString &text);

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------
// Whose the written file is.
enum class WholeFileOwner {
    // A regular file with exactly one name already at the path hands on its
    // owner, group and mode (the owner only where this process may give it
    // away), never its set-uid and set-gid bits; nothing is taken over in a
    // world-writable directory such as /tmp, where the file may have been
    // planted by another user, nor from a file that has another name too
    // (anyone who may write the directory can link any file there).
    KeptFromReplacedFile,
    // The owner and group of the directory written into: for directories that
    // belong to another account, such as thin-edge.io's operation directories.
    Directory,
    // The writer's own, with the given mode: nothing is taken over from a
    // replaced file (a directory where another account may create files).
    Writer,
};

// Writes the file whole through a temporary file in the same directory and an
// atomic rename, so a crash never leaves it half-written; a symlink at the path
// is replaced, never written through. The directory is opened once, without
// following a link at its own name, and the temporary file is made, given its
// owner and mode, and renamed through that descriptor: the directory judged is
// the directory written into, and no owner or mode change ever reaches a file
// that another account put at the path. Given permissions replace the kept or
// default mode. False when the file cannot be written. With
// WholeFileOwner::Directory, ownerError receives "Failed to stat parent
// directory: %1" (the directory cannot be opened) or "Failed to align file
// ownership with parent directory: %1" (this process may not give the file
// away: it is written all the same, owned by the writer, and false returned).
bool writeWholeFile(const QString &path, const QByteArray &content,
                    QFileDevice::Permissions permissions = {},
                    WholeFileOwner owner = WholeFileOwner::KeptFromReplacedFile,
                    QString *ownerError = nullptr);

// writeWholeFile into a directory already opened and judged by the caller (the
// spool directory): the file named there, never a path looked up again. The
// file is the writer's (WholeFileOwner::Writer).
bool writeWholeFileAt(int directory, const QString &fileName, const QByteArray &content,
                      QFileDevice::Permissions permissions = {});

// What removeForeignEntryAt found at the name.
enum class ForeignEntry {
    None, // nothing, or the plug-in's own file
    Removed, // something else, removed
    Kept, // something else that could not be removed
};
// Makes room for one of the plug-in's own files in a directory opened by the
// caller: anything at the name that is not a regular file of this process's
// user with one name (a link, a directory and all in it, a fifo, another
// account's file, a second name of a file kept elsewhere) is removed through
// the directory's descriptor, never following a link.
ForeignEntry removeForeignEntryAt(int directory, const QString &fileName);
// Writes one of the plug-in's own files whole at the path (writeWholeFileAt),
// after removeForeignEntryAt made room for it: it ends a regular file of this
// process's user with the given mode, whatever stood there. *found says what
// stood there.
bool writeOwnFile(const QString &path, const QByteArray &content,
                  QFileDevice::Permissions permissions, ForeignEntry *found);
// The warning for a removed entry, followed by the file's path.
inline const QString kForeignEntryRemovedMessage =
    QStringLiteral("Removed a foreign entry at the Cumulocity connector's file: ");

// The permission bits of the permissions, for the system calls.
uint permissionBits(QFileDevice::Permissions permissions);

// Reads an open file from where it stands to its end, at most maxBytes; false
// when it holds more. A read that fails ends it with what came so far.
bool readOpenFile(int fd, qint64 maxBytes, QByteArray *content);

// ---------------------------------------------------------------------------
// Connector identity paths and onboarding settings
// ---------------------------------------------------------------------------
struct ConnectorIdentityPaths {
    QString certificatePath;
    QString keyPath;
    QString onboardingModePath;
    QString identityPath;
    QString bridgeConfigPath;
};

QString connectorProfileSuffix(const QString &profile);
ConnectorIdentityPaths connectorIdentityPaths(const QString &uuid, const QString &profile);
QString connectorOnboardingModeValue(const QMap<QString, QString> &settings);
QString connectorOneTimePasswordValue(const QMap<QString, QString> &settings);

// ---------------------------------------------------------------------------
// Broker start decision
// ---------------------------------------------------------------------------
enum MosquittoStartup {
    MosquittoUseSystemd = 0,
    MosquittoAlreadyRunning = 1,
    MosquittoStartUnmanaged = 2,
    MosquittoRefuseUnknownPid1 = 3,
};
MosquittoStartup mosquittoStartup(const QString &pid1Name, bool brokerRunning);

// ---------------------------------------------------------------------------
// Trusted writers of the write-command spool
// ---------------------------------------------------------------------------
// thin-edge.io's own user (kThinEdgeUser) runs the operation handler; it is
// looked up by name at every decision, so a user added or removed later counts
// at once.

// A spool file or directory is trusted only when one of these wrote it: root,
// the user this process runs as, and thin-edge.io's user (absent: no one).
bool isTrustedSpoolWriter(uint uid);
// The user this process runs as, as that rule sees it.
uint spoolHostUid();

enum class SpoolDirectoryTrust {
    Trusted,
    Missing,
    SymLink, // a link is never followed, wherever it points
    NotDirectory,
    UntrustedOwner, // /var/tmp lets anyone create the path first
};
// Opens the directory at the path without following a symlink and judges the
// directory opened (fstat), never the name again, so the directory judged is
// the one changed and read. Trusted: *descriptor holds the open directory,
// which the caller closes; any other verdict leaves it -1. owner receives the
// uid of what lies at the path when known.
SpoolDirectoryTrust openSpoolDirectory(const QString &path, int *descriptor, uint *owner = nullptr);

// Gives the opened spool directory, through its descriptor, the host's user as
// owner, thin-edge.io's group and mode 01770: only the host and thin-edge.io's
// handler may enter, and the sticky bit lets each remove only its own files.
// Without a thin-edge.io account: owned by the host's user, mode 0700. A host
// that is neither root nor in thin-edge.io's group cannot give the directory
// that group; it then stays open to all (01777) so the handler can spool.
// Only what differs is changed.
void applySpoolDirectoryAccess(int descriptor);

// ---------------------------------------------------------------------------
// External commands and endpoints
// ---------------------------------------------------------------------------
// Every command line, URL and topic the plug-in hands to the outside is built
// here; the units decide what to run and judge the answer.

// The value as one single-quoted shell word.
QString shellQuoteValue(const QString &value);

// The path of a probe that is found by the shell, empty when there is none:
// "command -v <tool> 2>/dev/null".
HostCommand toolProbeCommand(const QString &tool);
// The pid of a process whose name is exactly the name, empty when none runs.
HostCommand processProbeCommand(const QString &name);

// Publishes one message on the local broker (127.0.0.1:1883) with the given
// publisher, "mosquitto_pub" or "tedge"; prints what the publisher reports.
HostCommand mqttPublishCommand(const QString &publisher, const QString &topic,
                               const QString &payload, bool retain);

// thin-edge.io's local Cumulocity proxy: the port it is configured with and
// the address every request goes to.
inline const QString kProxyPort = QString::number(kProxyBindPort);
inline const QString kProxyBaseUrl =
    QStringLiteral("http://") + kProxyHost + QLatin1Char(':') + kProxyPort;

// What thin-edge.io takes for a c8y profile that sets no proxy port or topic
// prefix of its own.
inline const QString kThinEdgeDefaultProxyPort = QStringLiteral("8001");
inline const QString kThinEdgeDefaultTopicPrefix = QStringLiteral("c8y");

// The c8y profile the plug-in's values, requests and signals go through: its
// own (kDefaultProfile) unless it joined another thin-edge.io profile that
// already connects the gateway. The gateway has one connection, so the
// process has one; the profile check sets it, clearing the runtime state
// forgets it.
struct CloudConnection {
    bool joined = false;
    // "" is thin-edge.io's default c8y profile (the one without a name).
    QString profile = kDefaultProfile;
    // A joined profile's device id and certificate; empty for the plug-in's own.
    QString deviceId;
    QString certificatePath;
    QString proxyPort = kProxyPort;
    QString topicPrefix = kProfileTopicPrefix;
};
CloudConnection cloudConnection();
void setCloudConnection(const CloudConnection &connection);
// The local proxy of the connection's profile.
QString proxyBaseUrl();
// Where the connection's mapper takes its sync signal and SmartREST messages.
QString mapperSyncTopic();
QString smartRestTopic();

// The HTTP status of the identity look-up of an external id, already
// percent-encoded (it then needs no quoting).
HostCommand identityStatusCommand(const QString &encodedId);
// The id of the managed object behind an encoded external id, empty when the
// look-up fails.
HostCommand managedObjectIdCommand(const QString &encodedId);
// "1" when the managed object carries c8y_RequiredAvailability, else "0".
HostCommand requiredAvailabilityCommand(const QString &managedObjectId);
// The managed object's c8y_Position as compact JSON, empty when it has none.
HostCommand positionReadCommand(const QString &managedObjectId);
// The HTTP status of a PUT of the JSON body onto the managed object.
HostCommand inventoryPutCommand(const QString &managedObjectId, const QString &body);

// The profile's mapper announces itself under its topic prefix
// (tedge-mapper-<prefix>), not as tedge-mapper-c8y, and listens for the sync
// signal there. The signal only makes it send its supported operations again;
// it creates and registers nothing.
inline const QString kMapperSyncTopic = QStringLiteral("te/device/main/service/tedge-mapper-")
    + kProfileTopicPrefix + QStringLiteral("/signal/sync");

// The connector announces itself as a service of the main device, one per
// cloud profile, in thin-edge.io's scheme: a retained registration on the
// service's topic and its health, retained, below it. The profile's mapper
// makes it a service of the device in Cumulocity with the health as status.
inline const QString kConnectorServiceName = QStringLiteral("neb-cumulocity-") + kDefaultProfile;
inline const QString kConnectorServiceTopic =
    QStringLiteral("te/device/main/service/") + kConnectorServiceName;
inline const QString kConnectorServiceHealthTopic =
    kConnectorServiceTopic + QStringLiteral("/status/health");

// thin-edge.io names the bridge file after the profile as given.
QString bridgeConfigPath(const QString &profile);
// The bridge file of thin-edge.io's default c8y profile (the one without a name).
inline const QString kDefaultCloudBridgeConfigPath =
    QStringLiteral("/etc/tedge/mosquitto-conf/c8y-bridge.conf");
// thin-edge.io's whole configuration: a "key=value" line per key with a value,
// the default c8y profile's as "c8y.url", a named one's as
// "c8y.profiles.<name>.url".
inline const HostCommand kConfigListCommand(QStringLiteral("tedge"),
                                            QStringLiteral("tedge config list 2>/dev/null"),
                                            kLocalCommandLimitSeconds);

// Mapper processes of the profile: a mapper program (tedge-mapper c8y) of root,
// thin-edge.io's user or the host's user, serving the profile by its --profile
// option or, without that option, by TEDGE_CLOUD_PROFILE in its environment.
// The empty profile is thin-edge.io's default one (neither names a profile).
// The pids of the profile's mappers; empty when none runs.
HostCommand mapperProbeCommand(const QString &profile);
// Ends the profile's mappers, however they name it; never fails.
HostCommand mapperKillCommand(const QString &profile);

// Service management and daemons. Service names and programs go in as given;
// the builders quote the profile and the paths.
// A pause between a start and its check, run on the host like every command,
// so a scripted host can answer it at once.
HostCommand pauseCommand(int seconds);
// Marks a file executable for everyone.
HostCommand makeExecutableCommand(const QString &path);
// The host platform's thin-edge.io installation script, and its run, which
// prints what it does.
inline const QString kInstallScriptPath = QStringLiteral("/opt/NEB/scripts/thinedge_install.sh");
HostCommand thinEdgeInstallCommand();
// PID 1's process name: "systemd" where systemd manages the services.
inline const HostCommand kPid1Probe(QStringLiteral("cat"),
                                    QStringLiteral("cat /proc/1/comm 2>/dev/null"),
                                    kLocalCommandLimitSeconds);
// Starts the broker under systemd and prints its state, "active" once it runs.
inline const HostCommand kBrokerSystemdStartCommand(
    QStringLiteral("systemctl"),
    QStringLiteral("systemctl start mosquitto >/dev/null 2>&1 && systemctl is-active mosquitto "
                   "2>/dev/null"),
    kServiceStartLimitSeconds);
// The mapper's service for the profile: "tedge-mapper-c8y@'<profile>'".
QString mapperServiceName(const QString &profile);
// Starts a service through thin-edge.io's service manager command.
HostCommand serviceManagerStartCommand(const QString &service);
// Stops a service through thin-edge.io's service manager command; never fails.
HostCommand serviceManagerStopCommand(const QString &service);
// Stops a systemd service; never fails.
HostCommand systemdStopCommand(const QString &service);
// The profile's thin-edge.io settings: one value (empty when unset), a
// listing of the keys under the prefix, and setting one value.
HostCommand profileConfigGetCommand(const QString &key, const QString &profile);
HostCommand profileConfigListCommand(const QString &keyPrefix);
HostCommand profileConfigSetCommand(const QString &key, const QString &value,
                                    const QString &profile);
// Connects the profile's Cumulocity bridge; prints what tedge reports.
HostCommand profileConnectCommand(const QString &profile);
// Tests the profile's Cumulocity connection; prints what tedge reports.
HostCommand connectionTestCommand(const QString &profile);
// Disconnects the profile's Cumulocity bridge; prints what tedge reports.
HostCommand profileDisconnectCommand(const QString &profile);
// Enrolls a device certificate for the profile: created and self-signed (the
// caller adds the redirection), or downloaded with the one-time password that
// the command reads from kOneTimePasswordVariable; with a time limit, the
// download gives up by itself after it (--max-timeout).
HostCommand certificateCreateCommand(const QString &deviceId, const QString &profile);
HostCommand certificateDownloadCommand(const QString &deviceId, const QString &tenant,
                                       const QString &profile, const QString &timeLimit);
// Prints the download's usage, which names --max-timeout where tedge has it.
HostCommand certificateDownloadHelpCommand();
bool downloadHelpOffersMaxTimeout(const QString &helpOutput);
// A leading text for a download whose tenant refused the one-time password
// (a 4xx answer in thin-edge.io's "The device X is not registered yet on HOST:
// STATUS" line, the last one counting); empty when the output has none.
QString certificateRefusalText(const QString &output);
// Prints "VALID" for a certificate that has not expired, else "EXPIRED" and
// its "notAfter=" line.
HostCommand certificateExpiryCommand(const QString &certificatePath);
// Certificate renewal, as thin-edge.io's renewal timer runs it
// (tedge-cert-renewer-c8y@PROFILE): whether the certificate is due, its
// renewal by the tenant's certificate authority, and the reconnect that puts
// the new one in use. needs-renewal answers by its exit status alone, so the
// check prints it after the output, as "needs-renewal exit status: N".
HostCommand certificateNeedsRenewalCommand(const QString &profile);
inline const QString kNeedsRenewalStatusMarker = QStringLiteral("needs-renewal exit status: ");
HostCommand certificateRenewCommand(const QString &profile);
HostCommand profileReconnectCommand(const QString &profile);
// Removes the renewed certificate that a reconnect did not take into use
// (the timer's clean-up).
HostCommand renewedCertificateRemoveCommand(const QString &certificatePath);
// The profile's renewal timer; "active" when systemd runs it.
QString certificateRenewalTimerName(const QString &profile);
HostCommand certificateRenewalTimerProbe(const QString &profile);
// Prints the certificate's "notAfter=", "subject=" and "issuer=" lines.
HostCommand certificateFactsCommand(const QString &certificatePath);
// The last 20 lines of a log file; with an offset, of what was written past
// that many bytes.
HostCommand logTailCommand(const QString &logPath);
HostCommand logTailCommand(const QString &logPath, qint64 offset);
// The daemons' logs lie in kDaemonLogDir, root's own directory: no other
// account may create an entry there, so nobody can put a link or a file of
// their own at a log's name. A daemon appends to its log, and a failure reads
// the log's tail, only where the log is a regular file of root with one name
// in that directory; a plug-in that does not run as root writes no log.
// The file to append a daemon's output to: the log, once its directory is
// made (each missing component through its parent's descriptor, never
// following a link) and judged and the file made where it is missing or
// found to be root's own; "/dev/null" otherwise.
QString daemonLogForAppend(const QString &logPath);
// Whether the log's tail may be read: the same judgement, nothing made.
bool isTrustedDaemonLog(const QString &logPath);
// The failure messages of the three daemons, before their log tails; the
// mapper's names the profile (%1).
inline const QString kBrokerNotRunningMessage =
    QStringLiteral("Mosquitto is not running after container fallback start.");
inline const QString kAgentNotRunningMessage = QStringLiteral("tedge-agent is not running.");
inline const QString kMapperNotRunningMessage =
    QStringLiteral("tedge-mapper is not running for profile '%1'.");
// The connector service's health reason for a device's error text: the
// plug-in's own sentence at its start (a daemon's failure without its log
// tail, a check's verdict without what a tool printed), or, for an error
// text that is or begins with what a tool printed, a sentence that sends the
// reader to the device's error text. The published reason thus never holds
// text that did not come from the plug-in.
QString connectorServiceReason(const QString &error);
inline const QString kConnectorServiceFailedReason =
    QStringLiteral("The Cumulocity connection failed; the device's error text in the NEB host says "
                   "why.");

// Starts the command line (of the program) as a daemon of its own, its output
// appended to the log file. The daemon leads a session of its own (setsid), so
// no time-out of the command that started it can end it with its group.
HostCommand daemonStartCommand(const QString &program, const QString &commandLine,
                               const QString &logPath);
// The broker program as such a daemon, with the system's broker configuration.
HostCommand brokerDaemonStartCommand(const QString &program, const QString &logPath);

// Topics and mapper start
// The main device's location event and its position twin fragment.
inline const QString kLocationEventTopic = QStringLiteral("te/device/main///e/c8y_LocationUpdate");
inline const QString kPositionTwinTopic = QStringLiteral("te/device/main///twin/c8y_Position");

// The file that a mapper started in the background appends its output to.
QString mapperLogPath(const QString &profile);
// The background starts of the profile's mapper, in the order they are tried:
// the program as "tedge-mapper c8y" and as "tedge-mapper-c8y", each with the
// profile first as option, then in the environment; their output goes to the
// given file (the profile's mapper log when none is given).
QList<HostCommand> mapperStartCommands(const QString &profile);
QList<HostCommand> mapperStartCommands(const QString &profile, const QString &logPath);
// The last lines of the profile's mapper log; nothing when there is none.
HostCommand mapperLogTailCommand(const QString &profile);

// ---------------------------------------------------------------------------
// The thin-edge.io version the connector needs
// ---------------------------------------------------------------------------
// The first thin-edge.io release with every command, option and setting the
// connector uses (kMinimumThinEdgeVersion, shared with the diagnostics
// command): `tedge cert download c8y --url` came last, after writable
// per-profile device ids and the certificate download, and cloud profiles.
//
// Prints "tedge VERSION", for example "tedge 1.6.0", "tedge 1.0.0-rc.1" or,
// for a build between releases, "tedge 1.5.2~231+ga93d3fb" (231 commits
// after 1.5.1, on the way to 1.5.2).
HostCommand thinEdgeVersionCommand();
// The version named in that command's output; empty when it names none.
QString thinEdgeVersionFromOutput(const QString &output);
// Orders two version texts as Debian orders package versions, which is how
// thin-edge.io numbers its builds: "~" and a semantic pre-release ("-rc.1")
// come before the release they lead to, build metadata after "+" is ignored,
// and number runs compare as numbers (1.10.0 after 1.9.0). Negative, zero or
// positive as a is older than, equal to or newer than b.
int compareThinEdgeVersions(const QString &a, const QString &b);
// Why the installed thin-edge.io cannot serve the connector, from the output
// of thinEdgeVersionCommand: too old, or no version in it. Empty when it is
// kMinimumThinEdgeVersion or newer.
QString thinEdgeVersionError(const QString &versionOutput);

} // namespace CumulocityInternal
