// Certificate preparation of a profile: certificate and key paths, identity
// and onboarding-mode changes, the one-time-password download (run for real
// against a stand-in tedge) with its retry window, manual creation and the
// state files.
#include "identity_helpers.h"
#include "plugin_fixture.h"

using testsupport::PluginFixture;
using namespace testsupport::identity;
using testsupport::kDownloadHelpCommand;
using testsupport::kReadOneTimePassword;
using testsupport::kSudoKeepingOneTimePassword;

namespace {

// A bare host name, the form in which the plug-in writes the tenant to the identity file. Rows
// that store it with a scheme, a trailing slash or spaces must come out equal to this text.
const QString kTenant = QStringLiteral("tenant.example.com");
// The default password doubles as the text that logs, errors and command lines are searched for,
// so it must not occur by chance in an expected message.
const QString kOtp = QStringLiteral("s3cr3t-Otp-42");
// The whole shell line, quotes and redirection included, because tests compare it as it stands
// with host.commands(). A change in the quoting of the plug-in shows up here first.
const QString kSetCert = QStringLiteral("tedge config set c8y.device.cert_path '") + kCertPath
    + QStringLiteral("' --profile 'vozarozavo_connector' 2>&1");
const QString kSetKey = QStringLiteral("tedge config set c8y.device.key_path '") + kKeyPath
    + QStringLiteral("' --profile 'vozarozavo_connector' 2>&1");
const QString kCreate = QStringLiteral(
    "tedge cert create c8y --device-id 'dev-1' --profile 'vozarozavo_connector' 2>&1");
// Used as the start of two kinds of text: followed by " output: " it is the info line of a
// successful download, followed by ". " it is the error of a failed one.
const QString kDownloadLabel =
    QStringLiteral("Downloading thin-edge device certificate for profile 'vozarozavo_connector'");
const QString kStandInDir = QStringLiteral("/tmp/tedge-standin");
// The usage a current tedge prints (clap's layout, options that matter here).
const QString kDownloadHelp = QStringLiteral(
    "Request and download the device certificate from Cumulocity\n\n"
    "Usage: tedge cert download c8y [OPTIONS]\n\nOptions:\n"
    "      --device-id <ID>\n"
    "  -p, --one-time-password <ONE_TIME_PASSWORD>\n"
    "      --profile <PROFILE>\n"
    "      --retry-every <RETRY_EVERY>\n          Delay between two attempts [default: 30s]\n"
    "      --max-timeout <MAX_TIMEOUT>\n          Maximum time waiting for the device to be "
    "registered [default: 10m]\n"
    "  -h, --help\n");
const QString kDownloadArguments = QStringLiteral(
    "cert download c8y --device-id dev-1 --url tenant.example.com --profile vozarozavo_connector");

// Runs the certificate step with two kinds of replacement: the short tedge config, create and help
// commands are answered by the fake host, while the download goes through a real shell to the
// scripts installed here. A test therefore looks in host.commands() for the first kind and in
// downloads() for the second.
class CertificateConfig : public PluginFixture {
protected:
    void SetUp() override
    {
        // The fixture deletes and writes real system paths such as /usr/local/bin/tedge. A failed
        // assertion leaves SetUp here and GoogleTest then skips the test body, so a machine
        // outside the isolated run is not touched.
        ASSERT_TRUE(isolated()) << "run under edge/isolate";
        wipePrivatePaths();
        // The scripts append to their record files, so calls left by an earlier test would
        // otherwise be counted in this one.
        QDir(kStandInDir).removeRecursively();
        QDir().mkpath(kStandInDir);
        PluginFixture::SetUp();
        // A fixed clock makes the retry window exact: tests compare the stored attempt time with
        // this moment and move it by whole seconds, however long the real download takes.
        setNow(QDateTime(QDate(2026, 3, 4), QTime(10, 0, 0), Qt::UTC));
        installTedgeStandIn();
        device = makeDevice(12, kTenant);
        // "1" selects onboarding with a one-time password; "0" and "manual" select manual creation
        // in the tests that replace it.
        device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("1"));
        device.settings.insert(QStringLiteral("one_time_password"), kOtp);
    }

    // The login shell of the download finds this tedge (and sudo) in
    // /usr/local/bin. Its behaviour comes from /tmp/tedge-standin/behaviour;
    // every call is kept with its arguments, the password it got from its
    // environment separately, and sudo's arguments in a file of their own.
    void installTedgeStandIn()
    {
        // The argument count in front of each recorded call shows how the shell split the line,
        // which the joined arguments alone would hide. The behaviour file is read on each call.
        // "ok" prints its message in colour, so tests can see that the escape codes are gone from
        // the log, and "quiet" writes the same files without a word.
        const QByteArray script =
            "#!/bin/sh\n"
            "printf '%s:%s\\n' \"$#\" \"$*\" >> /tmp/tedge-standin/calls\n"
            "printf '%s\\n' \"$DEVICE_ONE_TIME_PASSWORD\" >> /tmp/tedge-standin/passwords\n"
            "otp=$DEVICE_ONE_TIME_PASSWORD\n"
            "case \"$(cat /tmp/tedge-standin/behaviour 2>/dev/null)\" in\n"
            "ok)\n"
            "  printf 'downloaded certificate\\n' > '"
            + kCertPath.toUtf8()
            + "'\n"
              "  printf 'downloaded key\\n' > '"
            + kKeyPath.toUtf8()
            + "'\n"
              "  printf '\\033[32mCertificate downloaded\\033[0m\\n' ;;\n"
              "quiet)\n"
              "  printf 'downloaded certificate\\n' > '"
            + kCertPath.toUtf8()
            + "'\n"
              "  printf 'downloaded key\\n' > '"
            + kKeyPath.toUtf8()
            + "' ;;\n"
              "nofiles) echo 'Certificate downloaded' ;;\n"
              "rejected) echo \"Error: one-time password '$otp' was rejected for device $5\" ;;\n"
              "refused) echo \"Certificate request failed: password $otp not accepted\" ;;\n"
              "status) echo \"Error: HTTP status 401 for enrollment of $5 with $otp\" ;;\n"
              "keypair) echo 'Error: failed to download certificate' ; echo 'Failed to retrieve tenant keypair' ;;\n"
              "hang) echo 'waiting for tenant'; sleep 30 ;;\n"
              // thin-edge.io's answer to a password the tenant refuses: retried
              // until --max-timeout, which ends it or the time-out does first.
              "unregistered|unregistered-gives-up)\n"
              "  echo \"error: The device $5 is not registered yet on $7: 401 Unauthorized: "
              "Invalid credentials! The one-time password is wrong or has expired.\" >&2\n"
              "  echo 'warning: Will retry in 30 seconds' >&2\n"
              "  [ \"$(cat /tmp/tedge-standin/behaviour)\" = unregistered ] && sleep 30\n"
              "  echo 'error: Maximum timeout elapsed. No certificate has been downloaded' >&2; exit 1 ;;\n"
              "unavailable)\n"
              "  echo \"error: The device $5 is not registered yet on $7: 503 Service Unavailable\" >&2\n"
              "  echo 'error: Maximum timeout elapsed. No certificate has been downloaded' >&2; exit 1 ;;\n"
              "*) echo 'Error: unexpected call' ;;\n"
              "esac\n";
        // The script must be executable and in a directory that the login shell searches, since
        // the download command names tedge without a path.
        ASSERT_TRUE(writeExecutable(QStringLiteral("/usr/local/bin/tedge"), script));
        // Records its full argument list, then drops leading words that begin with a dash and runs
        // the rest. For "--preserve-env=X tedge cert" it executes "tedge cert". The environment
        // passes through here whatever the options say, so only the recorded list proves that the
        // plug-in asked sudo to keep the variable.
        ASSERT_TRUE(writeExecutable(QStringLiteral("/usr/local/bin/sudo"),
                                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /tmp/tedge-standin/sudo\n"
                                    "while [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
                                    "exec \"$@\"\n"));
    }

    // Takes effect at the next call of the script, so a test can let one download fail and the
    // following one succeed.
    void behaviour(const char *name)
    {
        writeFile(kStandInDir + QStringLiteral("/behaviour"), name);
    }

    QStringList downloads() const { return lines(QStringLiteral("/calls")); }
    // An empty password would leave an empty line, which lines() drops; a comparison with a
    // one-element list therefore also proves that the variable was set.
    QStringList passwordsGiven() const { return lines(QStringLiteral("/passwords")); }
    QStringList sudoCalls() const { return lines(QStringLiteral("/sudo")); }
    // A record file that was not written yet gives an empty list, which is how tests check that no
    // download ran.
    static QStringList lines(const QString &file)
    {
        return QString::fromUtf8(readFile(kStandInDir + file))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Both queries answer with the wanted paths, so no set command follows and the test starts at
    // the certificate itself. A test that needs another help text registers it after this call,
    // which replaces the answer given here.
    void pathsConfigured()
    {
        host.onCommand(kCertPathQuery, kCertPath + QLatin1Char('\n'));
        host.onCommand(kKeyPathQuery, kKeyPath + QLatin1Char('\n'));
        host.onCommand(kDownloadHelpCommand, kDownloadHelp);
    }

    static void writeCertificate()
    {
        writeFile(kCertPath, "existing certificate\n");
        writeFile(kKeyPath, "existing key\n");
    }

    // Writes the values raw, without trimming or removing a scheme, so tests can store forms that
    // the plug-in has to normalise. Mind the order: the tenant is the first parameter here, but
    // the device ID comes first in the JSON text.
    static void writeIdentity(const QString &tenant, const QString &deviceId, const QString &mode)
    {
        writeFile(kIdentityPath,
                  QStringLiteral("{\"device_id\":\"%1\",\"tenant\":\"%2\"}")
                      .arg(deviceId, tenant)
                      .toUtf8());
        writeFile(kModePath, mode.toUtf8());
    }

    // Clears both results first, so that what a test reads afterwards belongs to this call. Tests
    // that check whether the plug-in leaves the changed flag alone must call it directly, as the
    // flag would be false here in any case. The previous values stand for what the profile still
    // names.
    bool prepare(const QString &tenant = kTenant, const QString &deviceId = QStringLiteral("dev-1"),
                 const QString &previousTenant = QString(),
                 const QString &previousDeviceId = QString())
    {
        changed = false;
        error.clear();
        return plugin->ensureDeviceCertificateConfig(&device, kProfile, tenant, deviceId,
                                                     previousTenant, previousDeviceId, &changed,
                                                     &error);
    }

    // The one-time password never shows in what the plug-in reports.
    void expectSecretKept()
    {
        // Looks for the default password only, so this check says nothing in a test that sets
        // another one.
        EXPECT_FALSE(error.contains(kOtp)) << error.toStdString();
        for (const QString &message : host.logMessages())
            EXPECT_FALSE(message.contains(kOtp)) << message.toStdString();
        const Cumulocity::DeviceState state = deviceState(device.id);
        EXPECT_FALSE(state.certificateAttemptError.contains(kOtp));
    }

    DeviceInstancePlugin device;
    bool changed = false;
    QString error;
};

// A UUID of white space counts as empty, and the check comes before the first command, so nothing
// on the system has been touched when the call fails.
TEST_F(CertificateConfig, EmptyUuidStopsAtOnce)
{
    host.uuid = QStringLiteral(" \n");
    // Set to true beforehand, because a value the plug-in must leave alone can only be told from
    // one it wrote if it differs from false.
    changed = true;
    EXPECT_FALSE(plugin->ensureDeviceCertificateConfig(
        &device, kProfile, kTenant, QStringLiteral("d"), QString(), QString(), &changed, &error));
    EXPECT_EQ(error,
              QStringLiteral("Device UUID is empty. Cannot configure thin-edge certificates."));
    EXPECT_TRUE(changed); // written only on success
    EXPECT_TRUE(host.commands().isEmpty());
}

// A regular file where a parent directory should be makes the creation fail whatever rights the
// test runs with. The certificate directory is tried first, then the key directory, and both come
// before the first tedge query.
TEST_F(CertificateConfig, DirectoriesThatCannotBeCreated)
{
    writeFile(QStringLiteral("/opt/NEB/web/files"), "not a directory");
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Failed to create thin-edge certificate directory: "
                             "/opt/NEB/web/files/fleet_device_certs"));

    // Removes the blocking file of the first half; with it still there the call would stop at the
    // certificate directory again and not reach the key directory.
    wipePrivatePaths();
    writeFile(QStringLiteral("/etc/tedge/device-certs"), "not a directory");
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Failed to create thin-edge key directory: /etc/tedge/device-certs"));
    EXPECT_TRUE(host.commands().isEmpty());
}

// The case to keep cheap: with paths, files, identity and mode all matching, two read-only queries
// are the whole cost, and neither the help query nor a download runs.
TEST_F(CertificateConfig, EverythingInPlaceChangesNothing)
{
    pathsConfigured();
    writeCertificate();
    // The trailing line break shows that the stored mode is trimmed before it is compared. Taken
    // literally, "otp\n" would differ from "otp" and look like a mode switch.
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("otp\n"));
    changed = true;
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_FALSE(changed);
    EXPECT_EQ(host.commands(), (QStringList{kCertPathQuery, kKeyPathQuery}));
    EXPECT_TRUE(downloads().isEmpty());
    // The state files are rewritten in their exact form.
    EXPECT_EQ(readFile(kModePath), QByteArray("otp"));
    EXPECT_EQ(readFile(kIdentityPath),
              QByteArray("{\"device_id\":\"dev-1\",\"tenant\":\"tenant.example.com\"}"));
    EXPECT_EQ(readFile(kCertPath), QByteArray("existing certificate\n"));
    // And the certificate is offered for download.
    EXPECT_EQ(readFile(kExportPath), QByteArray("existing certificate\n"));
    EXPECT_EQ(host.addedFiles.size(), 1);
}

// Only the settings are wrong here, not the certificate: correcting them reports a change but does
// not lead to a new download.
TEST_F(CertificateConfig, PointsThinEdgeAtTheCertificateAndKey)
{
    writeCertificate();
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("otp"));
    host.onCommand(kCertPathQuery,
                   QStringLiteral("/etc/tedge/device-certs/tedge-certificate.pem\n"));
    // Output of nothing but white space counts as success and gives no log line, so the single
    // info line expected below is the one for the certificate path.
    host.onCommand(kSetKey, QStringLiteral("  \n"));
    host.onCommand(kSetCert, QStringLiteral("updated\n"));
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_TRUE(changed);
    // Each setting is handled as a pair, query and then set, with the certificate before the key.
    EXPECT_EQ(host.commands(), (QStringList{kCertPathQuery, kSetCert, kKeyPathQuery, kSetKey}));
    EXPECT_EQ(host.logMessages(QStringLiteral("info")),
              QStringList{QStringLiteral("Setting c8y.device.cert_path for profile "
                                         "'vozarozavo_connector' output: updated")});
}

// Whether a set command failed is judged by its output. The two halves use different marks: the
// first text starts with "Error:", the second only contains the word "failed".
TEST_F(CertificateConfig, FailedPathSettingsStop)
{
    host.onCommand(kSetCert, QStringLiteral("Error: read-only configuration\n"));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Setting c8y.device.cert_path for profile 'vozarozavo_connector'. "
                             "Error: read-only configuration"));
    // The key is not even queried once the certificate path could not be set.
    EXPECT_EQ(host.commands(), (QStringList{kCertPathQuery, kSetCert}));

    host.clearRecords();
    // Answered without a line break this time, which is accepted as the same path, so the call
    // gets past the certificate and fails at the key.
    host.onCommand(kCertPathQuery, kCertPath);
    host.onCommand(kSetKey, QStringLiteral("key path update failed"));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Setting c8y.device.key_path for profile 'vozarozavo_connector'. "
                             "key path update failed"));
    EXPECT_EQ(host.commands(), (QStringList{kCertPathQuery, kKeyPathQuery, kSetKey}));
}

TEST_F(CertificateConfig, ManualModeCreatesTheCertificate)
{
    // Case and surrounding spaces in the mode setting must not matter; if they did, this value
    // would not be taken for manual mode.
    device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral(" Manual "));
    device.settings.remove(QStringLiteral("one_time_password"));
    pathsConfigured();
    // The handler is registered with a regular expression, so the command is escaped to match
    // literally. It has to write both files, because the plug-in checks that they exist once the
    // command has returned.
    host.onCommandCall(QRegularExpression::escape(kCreate), [](const QString &) {
        writeCertificate();
        return QStringLiteral("Certificate created in /etc/tedge/device-certs\n");
    });
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_TRUE(changed);
    // The download help is not asked for in manual mode, since that answer only decides an option
    // of the download.
    EXPECT_EQ(host.commands(), (QStringList{kCertPathQuery, kKeyPathQuery, kCreate}));
    EXPECT_EQ(host.logMessages(QStringLiteral("info")),
              QStringList{QStringLiteral("Creating thin-edge device certificate for profile "
                                         "'vozarozavo_connector' output: Certificate created in "
                                         "/etc/tedge/device-certs")});
    EXPECT_EQ(readFile(kModePath), QByteArray("manual"));
    EXPECT_EQ(readFile(kIdentityPath),
              QByteArray("{\"device_id\":\"dev-1\",\"tenant\":\"tenant.example.com\"}"));
    EXPECT_TRUE(downloads().isEmpty());
}

// Covers two kinds of failure: the tool says so, or it stays silent and the files are missing. The
// output is judged first, so the file check is reached only when the output shows no error.
TEST_F(CertificateConfig, ManualCreationFailures)
{
    device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("0"));
    pathsConfigured();
    host.onCommand(kCreate, QStringLiteral("Error: cannot write key\n"));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Creating thin-edge device certificate for profile "
                             "'vozarozavo_connector'. Error: cannot write key"));
    // The mode is written only after the certificate is there. Written earlier, it would record a
    // mode for which no certificate exists.
    EXPECT_FALSE(exists(kModePath));

    // A creation that reports nothing but leaves no files behind.
    host.onCommand(kCreate, QString());
    EXPECT_FALSE(prepare());
    EXPECT_EQ(
        error,
        QStringLiteral("thin-edge certificate files are missing after creation. cert=%1 key=%2")
            .arg(kCertPath, kKeyPath));
    // Manual mode never holds a retry back.
    EXPECT_FALSE(deviceState(device.id).certificateAttemptAt.isValid());
}

TEST_F(CertificateConfig, OtpModeNeedsAPassword)
{
    // A missing password and one of blanks and line breaks are the same case, so the value is
    // trimmed before the check. The second round expects the plain message too, without a retry
    // time.
    for (const QString &otp : {QString(), QStringLiteral(" \r\n ")}) {
        device.settings.insert(QStringLiteral("one_time_password"), otp);
        pathsConfigured();
        EXPECT_FALSE(prepare());
        EXPECT_EQ(
            error,
            QStringLiteral("One-time password is required when connector onboarding mode is OTP."));
        EXPECT_TRUE(downloads().isEmpty());
    }
}

TEST_F(CertificateConfig, DownloadsWithTheOneTimePassword)
{
    pathsConfigured();
    behaviour("ok");
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_TRUE(changed);
    // The password reaches tedge through its environment only: sudo keeps
    // that variable, and no command line holds the password.
    EXPECT_EQ(downloads(),
              QStringList{QStringLiteral("11:") + kDownloadArguments
                          + QStringLiteral(" --max-timeout 8s")});
    EXPECT_EQ(passwordsGiven(), QStringList{kOtp});
    EXPECT_EQ(sudoCalls(),
              QStringList{QStringLiteral("--preserve-env=DEVICE_ONE_TIME_PASSWORD tedge ")
                          + kDownloadArguments + QStringLiteral(" --max-timeout 8s")});
    // Builds the line without running it, to fix its exact form: the password is read first, then
    // sudo is started with the variable kept, and every value stands in single quotes. Those
    // quotes are gone in the recorded calls above.
    EXPECT_EQ(CumulocityInternal::prepareShellCommand(
                  CumulocityInternal::certificateDownloadCommand(QStringLiteral("dev-1"), kTenant,
                                                                 kProfile, QStringLiteral("8s"))
                      .line,
                  true, CumulocityInternal::kOneTimePasswordVariable),
              kReadOneTimePassword + kSudoKeepingOneTimePassword
                  + QStringLiteral("tedge cert download c8y --device-id 'dev-1' --url "
                                   "'tenant.example.com' --profile 'vozarozavo_connector' "
                                   "--max-timeout '8s' 2>&1"));
    EXPECT_EQ(host.logMessages(QStringLiteral("info")),
              QStringList{kDownloadLabel + QStringLiteral(" output: Certificate downloaded")});
    EXPECT_EQ(readFile(kModePath), QByteArray("otp"));
    EXPECT_EQ(readFile(kExportPath), QByteArray("downloaded certificate\n"));
    EXPECT_EQ(host.countCommands(kDownloadHelpCommand), 1);
    // Searches the commands sent through the host, the arguments of tedge and those of sudo, the
    // three places where the password could end up on a command line.
    for (const QStringList &lines : {host.commands(), downloads(), sudoCalls()}) {
        for (const QString &line : lines)
            EXPECT_FALSE(line.contains(kOtp)) << line.toStdString();
    }
    expectSecretKept();
}

// The password holds a space, a quote, a semicolon, a command substitution, something that looks
// like an option, and a backslash. The shell must not act on any of them; only the line break at
// the end is trimmed.
TEST_F(CertificateConfig, PasswordIsPassedAsOneWord)
{
    device.settings.insert(QStringLiteral("one_time_password"),
                           QStringLiteral("a b'c;$(id) -p \\x\r\n"));
    pathsConfigured();
    behaviour("quiet");
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_EQ(passwordsGiven(), QStringList{QStringLiteral("a b'c;$(id) -p \\x")});
    // Still eleven words: had the password leaked into the command line, its spaces or its "-p"
    // would have changed the count.
    EXPECT_EQ(downloads(),
              QStringList{QStringLiteral("11:") + kDownloadArguments
                          + QStringLiteral(" --max-timeout 8s")});
    EXPECT_TRUE(host.logMessages(QStringLiteral("info")).isEmpty()); // no output, no line
}

// The download gets a time limit of its own only where tedge's usage names the
// option; an older tedge would stop at an option it does not know.
TEST_F(CertificateConfig, TimeLimitOnlyWhereTedgeOffersIt)
{
    // The expected addition also gives the expected word count, nine when it is empty and eleven
    // otherwise.
    struct Row {
        const char *name;
        QString help;
        QString extra;
    };
    // The text of the third row has "max-timeout" behind a single dash, so a search for the bare
    // word would wrongly take it for the option. An error or an empty answer counts as an option
    // that is not offered.
    const Row rows[] = {
        {"current", kDownloadHelp, QStringLiteral(" --max-timeout 8s")},
        {"without the option",
         QStringLiteral("Usage: tedge cert download c8y [OPTIONS]\n\nOptions:\n"
                        "      --device-id <ID>\n      --retry-every <RETRY_EVERY>\n"),
         QString()},
        {"named in a text only",
         QStringLiteral("Usage: tedge cert download c8y\n  see-max-timeout\n"), QString()},
        {"no download command", QStringLiteral("error: unrecognized subcommand 'download'\n"),
         QString()},
        {"no answer", QString(), QString()},
    };
    for (const Row &row : rows) {
        QFile::remove(kCertPath);
        QFile::remove(kKeyPath);
        QFile::remove(kStandInDir + QStringLiteral("/calls"));
        pathsConfigured();
        // Must come after pathsConfigured(), which registers the full help text for the same
        // command. As the first row offers the option and the later ones do not, the loop also
        // shows that the answer is not carried over from one download to the next.
        host.onCommand(kDownloadHelpCommand, row.help);
        behaviour("quiet");
        ASSERT_TRUE(prepare()) << row.name << ": " << error.toStdString();
        EXPECT_EQ(downloads(),
                  QStringList{QStringLiteral("%1:").arg(row.extra.isEmpty() ? 9 : 11)
                              + kDownloadArguments + row.extra})
            << row.name;
    }
}

struct RefusalCase {
    const char *behaviour;
    QString error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing test would show the raw bytes of the row.
void PrintTo(const RefusalCase &row, std::ostream *os)
{
    *os << row.behaviour;
}

class RefusedPassword : public CertificateConfig,
                        public ::testing::WithParamInterface<RefusalCase> { };

// A password the tenant refuses keeps thin-edge.io retrying: the download is
// ended by the time-out or by its own limit, and the refusal leads the error.
TEST_P(RefusedPassword, RefusalLeadsTheError)
{
    const RefusalCase &row = GetParam();
    pathsConfigured();
    behaviour(row.behaviour);
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error, row.error);
    // The stored text is the error as first reported. The "Next retry in" part is added only when
    // a later call is held back, so it must not appear here.
    EXPECT_EQ(deviceState(device.id).certificateAttemptError, row.error);
    expectSecretKept();
}

// The words in parentheses are taken from the output of the tool, from the status code up to the
// end of the sentence; the text around them names tenant and device and says what to do.
const QString kRefused = QStringLiteral(
    "Cumulocity at tenant.example.com refused the one-time password of device 'dev-1' (401 "
    "Unauthorized: Invalid credentials! The one-time password is wrong or has expired). Register the "
    "device in Cumulocity with this device ID and one-time password, or enter the one-time password "
    "it was registered with.");
const QString kNotRegistered = QStringLiteral(
    "error: The device dev-1 is not registered yet on tenant.example.com: 401 Unauthorized: Invalid "
    "credentials! The one-time password is wrong or has expired.\nwarning: Will retry in 30 seconds");

// "unregistered" sleeps for 30 seconds and is cut off after 10, so the time-out note stands
// between hint and output. "unregistered-gives-up" skips the sleep and ends by itself. The 503 row
// also says "not registered yet" but gets no hint, so that phrase alone must not decide.
INSTANTIATE_TEST_SUITE_P(
    Downloads, RefusedPassword,
    ::testing::Values(
        RefusalCase{"unregistered",
                    kDownloadLabel + QStringLiteral(". ") + kRefused
                        + QStringLiteral(" Command timed out after 10000 ms. ") + kNotRegistered},
        RefusalCase{
            "unregistered-gives-up",
            kDownloadLabel + QStringLiteral(". ") + kRefused + QLatin1Char(' ') + kNotRegistered
                + QStringLiteral(
                    "\nerror: Maximum timeout elapsed. No certificate has been downloaded")},
        // Not a refusal: the tenant could not answer.
        RefusalCase{
            "unavailable",
            kDownloadLabel
                + QStringLiteral(
                    ". error: The device dev-1 is not registered yet on tenant.example.com: "
                    "503 Service Unavailable\nerror: Maximum timeout elapsed. No certificate "
                    "has been downloaded")}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
        // GoogleTest allows only letters, digits and underscores in the name of a parameterised
        // test, so the dashes of the behaviour names are replaced.
        return QString::fromLatin1(info.param.behaviour)
            .replace(QLatin1Char('-'), QLatin1Char('_'))
            .toStdString();
    });

// Follows one failed download through its retry window of 120 seconds, with the clock moved by
// hand: the first error is plain, the calls inside the window repeat it with the time left, and
// the call at its end downloads again.
TEST_F(CertificateConfig, RejectedDownloadHoldsRetriesBackForTwoMinutes)
{
    pathsConfigured();
    behaviour("rejected");
    EXPECT_FALSE(prepare());
    const QString message = kDownloadLabel
        + QStringLiteral(". Error: one-time password '****' was rejected for device dev-1");
    EXPECT_EQ(error, message);
    expectSecretKept();
    Cumulocity::DeviceState state = deviceState(device.id);
    EXPECT_EQ(state.certificateAttemptAt, now);
    EXPECT_EQ(state.certificateAttemptError, message);
    EXPECT_EQ(downloads().size(), 1);

    struct Step {
        int secondsLater;
        QString expected; // empty: the download runs again
    };
    // The time left is 120 minus the seconds since the failure, so 90 seconds later 30 remain and
    // after 119 there is 1.
    const QList<Step> steps = {
        {0, message + QStringLiteral(" Next retry in 120 seconds.")},
        {1, message + QStringLiteral(" Next retry in 119 seconds.")},
        {90, message + QStringLiteral(" Next retry in 30 seconds.")},
        {119, message + QStringLiteral(" Next retry in 1 seconds.")},
    };
    const QDateTime failedAt = now;
    // The offsets count from the failure, not from the call before. A held-back call must not
    // restart the window: if the one at 1 second did, the one at 90 would report 31 seconds
    // instead of 30.
    for (const Step &step : steps) {
        setNow(failedAt.addSecs(step.secondsLater));
        EXPECT_FALSE(prepare());
        EXPECT_EQ(error, step.expected);
        EXPECT_EQ(downloads().size(), 1) << step.secondsLater;
    }
    // Half a second short of the window still counts as 119 whole seconds.
    setNow(failedAt.addMSecs(119500));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error, message + QStringLiteral(" Next retry in 1 seconds."));

    // The window excludes its end: at exactly 120 seconds nothing is left to wait and the download
    // runs.
    setNow(failedAt.addSecs(120));
    behaviour("ok");
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_EQ(downloads().size(), 2);
    // Success clears both the time and the text, so an old failure cannot hold back a later
    // download.
    state = deviceState(device.id);
    EXPECT_FALSE(state.certificateAttemptAt.isValid());
    EXPECT_TRUE(state.certificateAttemptError.isEmpty());
}

// Can happen when the system clock is set back after a failure. Simple subtraction would give 120
// - (-30) = 150 seconds to wait, more than the whole window, so such an attempt is ignored.
TEST_F(CertificateConfig, AttemptInTheFutureDoesNotHoldBack)
{
    pathsConfigured();
    Cumulocity::withDeviceState(device.id, [this](Cumulocity::DeviceState &state) {
        state.certificateAttemptAt = now.addSecs(30);
        state.certificateAttemptError = QStringLiteral("earlier");
    });
    behaviour("ok");
    EXPECT_TRUE(prepare()) << error.toStdString();
    EXPECT_EQ(downloads().size(), 1);
}

TEST_F(CertificateConfig, HeldBackWithoutAStoredMessage)
{
    pathsConfigured();
    Cumulocity::withDeviceState(device.id, [this](Cumulocity::DeviceState &state) {
        // Only the time is stored, without a text, so a general sentence takes the place of the
        // earlier error. With 45 seconds gone, 120 - 45 = 75 remain.
        state.certificateAttemptAt = now.addSecs(-45);
    });
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Previous thin-edge certificate download attempt did not complete "
                             "successfully. Next retry in 75 seconds."));
    EXPECT_TRUE(downloads().isEmpty());
}

// The hint goes ahead of the tool's output and does not replace it: both printed lines still
// follow, so the original wording stays available.
TEST_F(CertificateConfig, KeypairFailureGetsTheTenantHint)
{
    pathsConfigured();
    behaviour("keypair");
    EXPECT_FALSE(prepare());
    EXPECT_EQ(
        error,
        kDownloadLabel
            + QStringLiteral(". Cumulocity tenant CA/keypair is missing. Generate the tenant CA "
                             "in Cumulocity and retry onboarding.\nError: failed to download "
                             "certificate\nFailed to retrieve tenant keypair"));
}

TEST_F(CertificateConfig, DownloadThatLeavesNoFiles)
{
    pathsConfigured();
    // The output looks like success, so it passes the first check and the missing files are the
    // failure. The message is the same as for manual creation, without the download label.
    behaviour("nofiles");
    EXPECT_FALSE(prepare());
    EXPECT_EQ(
        error,
        QStringLiteral("thin-edge certificate files are missing after creation. cert=%1 key=%2")
            .arg(kCertPath, kKeyPath));
    // That is no failed download: nothing holds the next one back.
    EXPECT_FALSE(deviceState(device.id).certificateAttemptAt.isValid());
}

TEST_F(CertificateConfig, DownloadThatTimesOut)
{
    pathsConfigured();
    behaviour("hang");
    EXPECT_FALSE(prepare());
    const QString message =
        kDownloadLabel + QStringLiteral(". Command timed out after 10000 ms. waiting for tenant");
    EXPECT_EQ(error, message);
    EXPECT_EQ(deviceState(device.id).certificateAttemptError, message);
    // Compares exactly because the clock of the test stands still while the real seconds pass.
    EXPECT_EQ(deviceState(device.id).certificateAttemptAt, now);
}

struct MaskingCase {
    const char *label;
    QString password;
    const char *behaviour;
    QString shown; // the error text, or the info line on success; masked
    // The expected return value, which also selects the branch of the test: true looks at the log
    // line, false at the error and the stored attempt.
    bool downloaded;
};

void PrintTo(const MaskingCase &row, std::ostream *os)
{
    *os << row.label;
}

class PasswordMasking : public CertificateConfig,
                        public ::testing::WithParamInterface<MaskingCase> { };

// The output is judged as the tool printed it; only what is kept or shown has
// the password masked, even where the password shares letters with the words
// that mark a failure.
TEST_P(PasswordMasking, JudgedBeforeMasked)
{
    const MaskingCase &row = GetParam();
    device.settings.insert(QStringLiteral("one_time_password"), row.password);
    pathsConfigured();
    behaviour(row.behaviour);
    // The password is replaced before this call, so each row decides for itself which parts of the
    // output get masked.
    EXPECT_EQ(prepare(), row.downloaded) << error.toStdString();
    const Cumulocity::DeviceState state = deviceState(device.id);
    if (row.downloaded) {
        EXPECT_EQ(host.logMessages(QStringLiteral("info")), QStringList{row.shown});
        EXPECT_FALSE(state.certificateAttemptAt.isValid());
    } else {
        // Recorded as a failed download, so the next call is held back.
        EXPECT_EQ(error, row.shown);
        EXPECT_EQ(state.certificateAttemptAt, now);
        EXPECT_EQ(state.certificateAttemptError, row.shown);
        EXPECT_FALSE(prepare());
        EXPECT_EQ(error, row.shown + QStringLiteral(" Next retry in 120 seconds."));
    }
    EXPECT_EQ(downloads().size(), 1);
}

// Masking replaces each occurrence, also inside a word: "rro" turns "Error" into "E****r" and
// "ail" turns "failed" into "f****ed". With "Error:" as the password the mark of the failure
// disappears completely, so a check after masking could miss it. In the "401" row the status code
// and the password are both masked. The last row shows that a success stays one.
INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordMasking,
    ::testing::Values(
        MaskingCase{"OverlapsError", QStringLiteral("rro"), "rejected",
                    kDownloadLabel
                        + QStringLiteral(
                            ". E****r: one-time password '****' was rejected for device dev-1"),
                    false},
        MaskingCase{
            "IsTheErrorWord", QStringLiteral("Error:"), "rejected",
            kDownloadLabel
                + QStringLiteral(". **** one-time password '****' was rejected for device dev-1"),
            false},
        MaskingCase{
            "OverlapsFailed", QStringLiteral("ail"), "refused",
            kDownloadLabel
                + QStringLiteral(". Certificate request f****ed: password **** not accepted"),
            false},
        MaskingCase{
            "DigitsOfTheOutput", QStringLiteral("401"), "status",
            kDownloadLabel
                + QStringLiteral(". Error: HTTP status **** for enrollment of dev-1 with ****"),
            false},
        MaskingCase{"OverlapsSuccessOutput", QStringLiteral("download"), "ok",
                    kDownloadLabel + QStringLiteral(" output: Certificate ****ed"), true}),
    [](const ::testing::TestParamInfo<MaskingCase> &info) {
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------
// Identity and mode changes
// ---------------------------------------------------------------------------

struct IdentityChange {
    const char *name;
    // Stored values go to the identity file as written here. When this and the device ID are both
    // empty, no identity file and no mode file are made.
    QString storedTenant;
    QString storedDeviceId;
    // What the profile names. It is used only when there is no identity file; otherwise the stored
    // values win.
    QString previousTenant;
    QString previousDeviceId;
    // The identity asked for, which must also be the content of the identity file when the call is
    // over.
    QString tenant;
    QString deviceId;
    QString reason; // empty: no change
};

class IdentityChanges : public CertificateConfig,
                        public ::testing::WithParamInterface<IdentityChange> { };

TEST_P(IdentityChanges, ResetOnlyWhenTheIdentityDiffers)
{
    const IdentityChange &c = GetParam();
    pathsConfigured();
    writeCertificate();
    if (!c.storedTenant.isEmpty() || !c.storedDeviceId.isEmpty())
        writeIdentity(c.storedTenant, c.storedDeviceId, QStringLiteral("otp"));
    // Serves as the trace of a reset: a reset removes this file, and a call without one leaves it
    // in place.
    writeFile(kWritableItemsPath, "{}");
    behaviour("ok");

    ASSERT_TRUE(prepare(c.tenant, c.deviceId, c.previousTenant, c.previousDeviceId))
        << error.toStdString();
    const QString resetLine =
        QStringLiteral("Resetting connector identity for profile 'vozarozavo_connector'. Reason: ");
    if (c.reason.isEmpty()) {
        EXPECT_FALSE(changed);
        EXPECT_TRUE(downloads().isEmpty());
        EXPECT_TRUE(exists(kWritableItemsPath));
        for (const QString &line : host.logMessages())
            EXPECT_FALSE(line.startsWith(resetLine));
    } else {
        EXPECT_TRUE(changed);
        EXPECT_TRUE(host.hasLog(QStringLiteral("info"), resetLine + c.reason));
        EXPECT_FALSE(exists(kWritableItemsPath)); // the reset ran
        // The certificate existed before the call, so a download proves that the reset removed it.
        EXPECT_EQ(downloads().size(), 1);
        EXPECT_TRUE(downloads().first().contains(QStringLiteral("--url ") + c.tenant));
        EXPECT_EQ(readFile(kCertPath), QByteArray("downloaded certificate\n"));
    }
    EXPECT_EQ(readFile(kIdentityPath),
              QStringLiteral("{\"device_id\":\"%1\",\"tenant\":\"%2\"}")
                  .arg(c.deviceId, c.tenant)
                  .toUtf8());
}

// Scheme, trailing slash and surrounding spaces do not make a different identity, but the case of
// the device ID does. The reason names only the parts that differ, in normalised form. With
// neither an identity file nor profile values there is nothing to compare with, so the existing
// certificate is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityChanges,
    ::testing::Values(
        IdentityChange{"Same", kTenant, QStringLiteral("dev-1"), QString(), QString(), kTenant,
                       QStringLiteral("dev-1"), QString()},
        IdentityChange{"TenantOnly", QStringLiteral("https://old.example.com"),
                       QStringLiteral("dev-1"), QString(), QString(), kTenant,
                       QStringLiteral("dev-1"),
                       QStringLiteral("Connector identity changed (tenant 'old.example.com' -> "
                                      "'tenant.example.com').")},
        IdentityChange{"StoredTenantIsNormalised", QStringLiteral(" https://tenant.example.com/ "),
                       QStringLiteral(" dev-1 "), QString(), QString(), kTenant,
                       QStringLiteral("dev-1"), QString()},
        IdentityChange{
            "DeviceIdOnly", kTenant, QStringLiteral("dev-0"), QString(), QString(), kTenant,
            QStringLiteral("dev-1"),
            QStringLiteral("Connector identity changed (device ID 'dev-0' -> 'dev-1').")},
        IdentityChange{"Both", QStringLiteral("https://old.example.com"), QStringLiteral("dev-0"),
                       QString(), QString(), kTenant, QStringLiteral("dev-1"),
                       QStringLiteral("Connector identity changed (tenant 'old.example.com' -> "
                                      "'tenant.example.com', device ID 'dev-0' -> 'dev-1').")},
        IdentityChange{
            "DeviceIdCaseMatters", kTenant, QStringLiteral("Dev-1"), QString(), QString(), kTenant,
            QStringLiteral("dev-1"),
            QStringLiteral("Connector identity changed (device ID 'Dev-1' -> 'dev-1').")},
        IdentityChange{"StoredWinsOverProfile", kTenant, QStringLiteral("dev-1"),
                       QStringLiteral("https://profile.example.com"), QStringLiteral("other"),
                       kTenant, QStringLiteral("dev-1"), QString()},
        IdentityChange{"ProfileValuesWithoutIdentityFile", QString(), QString(),
                       QStringLiteral("https://profile.example.com"), QStringLiteral(" dev-9 "),
                       kTenant, QStringLiteral("dev-1"),
                       QStringLiteral("Connector identity changed (tenant 'profile.example.com' "
                                      "-> 'tenant.example.com', device ID 'dev-9' -> 'dev-1').")},
        IdentityChange{"NothingKnown", QString(), QString(), QString(), QString(), kTenant,
                       QStringLiteral("dev-1"), QString()}),
    [](const ::testing::TestParamInfo<IdentityChange> &info) {
        return std::string(info.param.name);
    });

// The password is checked before the reset starts. The other way round, the connector would lose a
// working certificate with no means to get a new one.
TEST_F(CertificateConfig, IdentityChangeWithoutPasswordKeepsEverything)
{
    device.settings.remove(QStringLiteral("one_time_password"));
    pathsConfigured();
    writeCertificate();
    writeIdentity(QStringLiteral("https://old.example.com"), QStringLiteral("dev-1"),
                  QStringLiteral("otp"));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("One-time password is required to reprovision the connector after "
                             "tenant or device ID changes."));
    EXPECT_TRUE(exists(kCertPath));
    EXPECT_TRUE(exists(kIdentityPath));
}

TEST_F(CertificateConfig, ManualIdentityChangeNeedsNoPassword)
{
    device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("manual"));
    device.settings.remove(QStringLiteral("one_time_password"));
    pathsConfigured();
    writeCertificate();
    // The stored mode is manual as well, so the device ID is the only difference and the creation
    // below is due to the identity change alone.
    writeIdentity(kTenant, QStringLiteral("dev-0"), QStringLiteral("manual"));
    host.onCommandCall(QRegularExpression::escape(kCreate), [](const QString &) {
        writeCertificate();
        return QString();
    });
    ASSERT_TRUE(prepare()) << error.toStdString();
    // The old files were present when the call began, so a creation means that the reset took them
    // away first.
    EXPECT_EQ(host.countCommands(kCreate), 1);
}

// After a change reset the identity, the profile still names the old tenant
// until an enrollment succeeds. A failed enrollment must then be held back like
// any other; only a different change starts over at once.
TEST_F(CertificateConfig, FailedEnrollmentAfterAnIdentityChangeIsHeldBack)
{
    // Passed as the previous tenant in each call of this test, because the profile keeps naming it
    // while no enrollment has succeeded.
    const QString oldTenant = QStringLiteral("old.example.com");
    pathsConfigured();
    writeCertificate();
    writeIdentity(QStringLiteral("https://") + oldTenant, QStringLiteral("dev-1"),
                  QStringLiteral("otp"));
    behaviour("rejected");
    const QString rejected = kDownloadLabel
        + QStringLiteral(". Error: one-time password '****' was rejected for device dev-1");
    // The shared writable-items file goes with every reset: it shows one ran.
    const auto resetRan = [&](const QString &tenant) {
        // Puts the trace file back before each call, so the return value speaks for that call
        // only: true when the file is gone afterwards.
        writeFile(kWritableItemsPath, "{}");
        EXPECT_FALSE(prepare(tenant, QStringLiteral("dev-1"), oldTenant, QStringLiteral("dev-1")));
        return !exists(kWritableItemsPath);
    };

    EXPECT_TRUE(resetRan(kTenant));
    EXPECT_EQ(error, rejected);
    // The reset removed the file and the failed enrollment did not write it again. From now on
    // only the profile's old values are left to compare with, and the change would look new on
    // each call if it were not remembered.
    EXPECT_FALSE(exists(kIdentityPath));
    EXPECT_EQ(downloads().size(), 1);

    const QDateTime failedAt = now;
    setNow(failedAt.addSecs(30));
    // The tenant still differs from the profile's, but this change has been handled: no reset, and
    // the window applies with 120 - 30 = 90 seconds left.
    EXPECT_FALSE(resetRan(kTenant));
    EXPECT_EQ(error, rejected + QStringLiteral(" Next retry in 90 seconds."));
    EXPECT_EQ(downloads().size(), 1);

    // The window over, the same change downloads again, still without a reset.
    setNow(failedAt.addSecs(120));
    EXPECT_FALSE(resetRan(kTenant));
    // Without a retry time, as this is the error of a fresh download and not the repeated one. It
    // starts a new window at 120 seconds.
    EXPECT_EQ(error, rejected);
    EXPECT_EQ(downloads().size(), 2);

    // A second, different change resets and enrolls at once, window or not.
    setNow(failedAt.addSecs(130));
    // Only 10 seconds after the second failure, so the window would still have 110 to run. A new
    // target tenant is a different change, which clears the window together with the old identity.
    EXPECT_TRUE(resetRan(QStringLiteral("third.example.com")));
    EXPECT_EQ(error, rejected);
    EXPECT_EQ(downloads().size(), 3);
    EXPECT_TRUE(downloads().last().contains(QStringLiteral("--url third.example.com")));

    // Enrolled: the identity file names the new tenant, and a later change
    // away from it is a change again.
    setNow(failedAt.addSecs(400));
    // At 400 seconds the last failure is 270 seconds old, so its window is over and the download
    // is tried.
    behaviour("ok");
    ASSERT_TRUE(prepare(QStringLiteral("third.example.com"), QStringLiteral("dev-1"), oldTenant,
                        QStringLiteral("dev-1")))
        << error.toStdString();
    // With the new identity on file the remembered change has done its work and is cleared. Left
    // in place, it could hide a later change of the same kind.
    EXPECT_TRUE(deviceState(device.id).profileChoice.handledIdentityChange.isEmpty());
    EXPECT_EQ(downloads().size(), 4);
    behaviour("rejected");
    writeFile(kWritableItemsPath, "{}");
    // The device ID differs from the one now on file, so the reset runs although the profile
    // values are still the old ones.
    EXPECT_FALSE(prepare(QStringLiteral("third.example.com"), QStringLiteral("dev-2"), oldTenant,
                         QStringLiteral("dev-1")));
    EXPECT_FALSE(exists(kWritableItemsPath));
    EXPECT_EQ(downloads().size(), 5);
}

// A change handled and then taken back is forgotten: the same change made
// again later is a new one, reset and enrolled at once instead of waiting out
// the old attempt's window with the old attempt's text.
TEST_F(CertificateConfig, ChangeTakenBackIsForgotten)
{
    const QString oldTenant = QStringLiteral("old.example.com");
    pathsConfigured();
    writeCertificate();
    writeIdentity(QStringLiteral("https://") + oldTenant, QStringLiteral("dev-1"),
                  QStringLiteral("otp"));
    behaviour("rejected");
    EXPECT_FALSE(prepare(kTenant, QStringLiteral("dev-1"), oldTenant, QStringLiteral("dev-1")));
    EXPECT_EQ(downloads().size(), 1);
    // The remembered change is what keeps the next call for the same tenant from starting over.
    EXPECT_FALSE(deviceState(device.id).profileChoice.handledIdentityChange.isEmpty());

    // Back to the tenant the profile still names: no change is seen.
    const QDateTime failedAt = now;
    setNow(failedAt.addSecs(20));
    prepare(oldTenant, QStringLiteral("dev-1"), oldTenant, QStringLiteral("dev-1"));
    EXPECT_TRUE(deviceState(device.id).profileChoice.handledIdentityChange.isEmpty());

    // The change made again resets and downloads at once, inside the window.
    setNow(failedAt.addSecs(40));
    writeFile(kWritableItemsPath, "{}");
    // Taken here rather than assumed, because the call that took the change back may have tried a
    // download of its own.
    const int before = downloads().size();
    EXPECT_FALSE(prepare(kTenant, QStringLiteral("dev-1"), oldTenant, QStringLiteral("dev-1")));
    EXPECT_FALSE(exists(kWritableItemsPath));
    EXPECT_EQ(downloads().size(), before + 1);
    // The fresh error without a retry time shows that the download really ran, 40 seconds after
    // the first failure.
    EXPECT_EQ(
        error,
        kDownloadLabel
            + QStringLiteral(". Error: one-time password '****' was rejected for device dev-1"));
    const QString resetting =
        QStringLiteral("Resetting connector identity for profile 'vozarozavo_connector'. "
                       "Reason: Connector identity changed (tenant 'old.example.com' -> '")
        + kTenant + QStringLiteral("').");
    // Once for the first change and once for the repeated one; a second reset that was skipped
    // would leave the count at one.
    EXPECT_EQ(host.logMessages(QStringLiteral("info")).count(resetting), 2)
        << host.logMessages(QStringLiteral("info")).join(QLatin1Char('\n')).toStdString();
}

TEST_F(CertificateConfig, FailedResetIsTheFailure)
{
    pathsConfigured();
    writeCertificate();
    writeIdentity(QStringLiteral("https://old.example.com"), QStringLiteral("dev-1"),
                  QStringLiteral("otp"));
    // A directory in place of the file cannot be removed as a file, so the reset fails on exactly
    // this path.
    blockWithDirectory(kBridgeConfigPath);
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Failed to remove connector identity artifact: ") + kBridgeConfigPath);
    // After a reset that did not finish, the call must not go on to enroll under the new identity.
    EXPECT_TRUE(downloads().isEmpty());
}

// Same tenant and device, only the mode differs. As with an identity change, the missing password
// is noticed before the old certificate is removed, and the stored mode stays manual so that the
// next call sees the switch again.
TEST_F(CertificateConfig, SwitchToOtpWithoutPasswordKeepsTheCertificate)
{
    device.settings.remove(QStringLiteral("one_time_password"));
    pathsConfigured();
    writeCertificate();
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("manual"));
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("One-time password is required to switch the connector to OTP "
                             "onboarding mode."));
    EXPECT_EQ(readFile(kCertPath), QByteArray("existing certificate\n"));
    EXPECT_EQ(readFile(kModePath), QByteArray("manual"));
}

TEST_F(CertificateConfig, SwitchToOtpDownloadsANewCertificate)
{
    pathsConfigured();
    writeCertificate();
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("manual"));
    // A failure 10 seconds ago would normally hold the download back for another 110 seconds, so
    // the success below depends on the switch clearing it.
    Cumulocity::withDeviceState(device.id, [this](Cumulocity::DeviceState &state) {
        state.certificateAttemptAt = now.addSecs(-10);
        state.certificateAttemptError = QStringLiteral("earlier");
    });
    behaviour("ok");
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_TRUE(changed);
    EXPECT_EQ(downloads().size(), 1); // the mode switch cleared the retry window
    EXPECT_EQ(readFile(kCertPath), QByteArray("downloaded certificate\n"));
    EXPECT_EQ(readFile(kKeyPath), QByteArray("downloaded key\n"));
    EXPECT_EQ(readFile(kModePath), QByteArray("otp"));
}

TEST_F(CertificateConfig, SwitchToManualCreatesANewCertificate)
{
    device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("0"));
    pathsConfigured();
    writeCertificate();
    // Stored in capitals to show that the old mode is recognised whatever its case.
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("OTP"));
    bool oldCertificateGone = false;
    host.onCommandCall(QRegularExpression::escape(kCreate), [&](const QString &) {
        // Looks at the moment of creation, because afterwards new files stand at the same paths.
        // The old pair must be gone before tedge is asked for a new one.
        oldCertificateGone = !exists(kCertPath) && !exists(kKeyPath);
        writeCertificate();
        return QString();
    });
    ASSERT_TRUE(prepare()) << error.toStdString();
    EXPECT_TRUE(oldCertificateGone);
    EXPECT_TRUE(changed);
    EXPECT_EQ(readFile(kModePath), QByteArray("manual"));
}

// A directory at the path of a state file makes the write fail. The certificate itself is in order
// here, yet the call fails, since a later call relies on these files to notice a change.
TEST_F(CertificateConfig, StateFilesThatCannotBeWritten)
{
    pathsConfigured();
    writeCertificate();
    blockWithDirectory(kModePath);
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error, QStringLiteral("Failed to persist connector onboarding mode at ") + kModePath);

    // Frees the path of the mode file, so that the second call can fail only at the identity file.
    QDir(kModePath).removeRecursively();
    blockWithDirectory(kIdentityPath);
    EXPECT_FALSE(prepare());
    EXPECT_EQ(error,
              QStringLiteral("Failed to persist connector identity state at ") + kIdentityPath);
}

TEST_F(CertificateConfig, FailedExportIsTheFailure)
{
    pathsConfigured();
    writeCertificate();
    writeIdentity(kTenant, QStringLiteral("dev-1"), QStringLiteral("otp"));
    host.uuid = kUuid; // present
    // A file in place of the plug-ins directory stops the creation of the directories below it,
    // while certificate, identity and mode are all in order.
    writeFile(QStringLiteral("/opt/NEB/plugins"), "not a directory");
    changed = true;
    EXPECT_FALSE(plugin->ensureDeviceCertificateConfig(&device, kProfile, kTenant,
                                                       QStringLiteral("dev-1"), QString(),
                                                       QString(), &changed, &error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to create connector files directory: "
                             "/opt/NEB/plugins/cumulocity/files"));
    // Still the value set before the call: a failed export leaves the flag unwritten like the
    // earlier failures do.
    EXPECT_TRUE(changed);
}

} // namespace
