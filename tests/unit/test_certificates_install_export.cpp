// thin-edge.io installation, the downloadable certificate copy and its host
// file record, and the expiry check.
#include "identity_helpers.h"
#include "plugin_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using testsupport::PluginFixture;
using namespace testsupport::identity;

namespace {

// The tests compare commands as whole strings, so this must match what ensureThinEdge runs
// character for character. Where a host method takes a pattern instead, the text goes through
// QRegularExpression::escape first.
const QString kWhichTedge = QStringLiteral("command -v tedge 2>/dev/null");
const QString kInstallScript = QStringLiteral("/opt/NEB/scripts/thinedge_install.sh");
// 2>&1 folds the script's error stream into the captured output, so error messages can reach the
// output tail that InstallOutputTail checks.
const QString kInstall =
    QStringLiteral("/opt/NEB/scripts/thinedge_install.sh --skip-fleet-manager-config 2>&1");
const QString kWhichOpenssl = QStringLiteral("command -v openssl 2>/dev/null");

// Certificates whose validity ended in 2021 and runs until 2120.
const QByteArray kExpiredPem = "-----BEGIN CERTIFICATE-----\n"
                               "MIIBHjCBxaADAgECAgEBMAoGCCqGSM49BAMCMBkxFzAVBgNVBAMMDmV4cGlyZWQt\n"
                               "ZGV2aWNlMB4XDTIwMDEwMTAwMDAwMFoXDTIxMDYxNTEyMDAwMFowGTEXMBUGA1UE\n"
                               "AwwOZXhwaXJlZC1kZXZpY2UwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAS7utUa\n"
                               "nBtMzWUmuIk3NFlg+BgYch/dD7Sx4hVvHMWL44SR3dtnlJ0TpiSfCrsUHcD+I4DG\n"
                               "K418AaWHZLTf1UreMAoGCCqGSM49BAMCA0gAMEUCICLoVGhrihONsHuoRKt4s6iu\n"
                               "WrgcmXZ/TXh86JC4ZrD4AiEA0SQ83574eNdgiNj2Oh7orgZyum88/B8heMEVELr4\n"
                               "rSc=\n"
                               "-----END CERTIFICATE-----\n";
const QByteArray kValidPem = "-----BEGIN CERTIFICATE-----\n"
                             "MIIBHDCBw6ADAgECAgECMAoGCCqGSM49BAMCMBcxFTATBgNVBAMMDHZhbGlkLWRl\n"
                             "dmljZTAgFw0yMDAxMDEwMDAwMDBaGA8yMTIwMDEwMTAwMDAwMFowFzEVMBMGA1UE\n"
                             "AwwMdmFsaWQtZGV2aWNlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAENSHzskoq\n"
                             "cYLyCzblooS7mPckoZUQQwDPPhImV2QsBMeKg97h1Awnoiwq03lvgnmJUa67VlJK\n"
                             "kIPz3PNGD9R/WTAKBggqhkjOPQQDAgNIADBFAiEA7/Nvd5YpzvOZ1PR8NXxNky27\n"
                             "x/hWGOLrtxo3wRMRC8QCIBGpb1uH3RCgNT6lDC3oL3bzQHKjHwWI+GMHpwTsJbPE\n"
                             "-----END CERTIFICATE-----\n";

// Common base for all tests here. They create, replace and delete files under absolute /opt/NEB
// paths, so they may only run where those paths are private to the test.
class Isolated : public PluginFixture {
protected:
    void SetUp() override
    {
        // A fatal assertion returns from SetUp at once and googletest then skips the test body, so
        // outside the isolated environment neither the wipe below nor a test touches the real
        // /opt/NEB.
        ASSERT_TRUE(isolated()) << "run under edge/isolate";
        // Files outlive a test, so leftovers such as an install script or an exported copy would
        // change the outcome of the next one.
        wipePrivatePaths();
        PluginFixture::SetUp();
    }
};

// ---------------------------------------------------------------------------
// ensureThinEdge
// ---------------------------------------------------------------------------

using ThinEdgeInstall = Isolated;

// A tool that is already there costs one probe and leaves no mark in the device's state.
TEST_F(ThinEdgeInstall, PresentToolNeedsNothing)
{
    host.onCommand(kWhichTedge, QStringLiteral("/usr/bin/tedge\n"));
    DeviceInstancePlugin device = makeDevice(3);
    EXPECT_TRUE(plugin->ensureThinEdge(&device));
    // Fatal on purpose: first() on the next line needs a non-empty list.
    ASSERT_EQ(host.commandCalls().size(), 1);
    EXPECT_FALSE(host.commandCalls().first().flag);
    // The mark stands for a used-up installation attempt. Finding tedge must not set it, or a tool
    // that disappears later would never be installed.
    EXPECT_FALSE(Cumulocity::deviceStatesSnapshot().value(3).thinEdgeChecked);
}

// No answer is registered for the probe and the wiped tree has no script, so the attempt ends
// before anything is installed.
TEST_F(ThinEdgeInstall, MissingScriptIsReportedOnce)
{
    const QString missing = QStringLiteral(
        "thin-edge install script not found at /opt/NEB/scripts/thinedge_install.sh");
    DeviceInstancePlugin device = makeDevice(3);
    EXPECT_FALSE(plugin->ensureThinEdge(&device));
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{missing});
    EXPECT_EQ(device.lastError, missing);
    // A failed attempt is marked too. This mark is what keeps the second call below from trying
    // and logging again.
    EXPECT_TRUE(deviceState(3).thinEdgeChecked);

    // A later call tries nothing and logs nothing, but still says why.
    host.clearRecords();
    // A fresh object with the same id starts without the first one's lastError, so the text it
    // receives must come from state remembered per device id.
    DeviceInstancePlugin again = makeDevice(3);
    EXPECT_FALSE(plugin->ensureThinEdge(&again));
    EXPECT_TRUE(host.logs().isEmpty());
    // The probe still runs on every call; only the attempt behind it is skipped.
    EXPECT_EQ(host.commands(), QStringList{kWhichTedge});
    EXPECT_EQ(again.lastError, missing);

    // Another device gets its own attempt.
    DeviceInstancePlugin other = makeDevice(4);
    EXPECT_FALSE(plugin->ensureThinEdge(&other));
    // The records were cleared after device 3 failed, so this single error belongs to device 4.
    EXPECT_EQ(host.logMessages(QStringLiteral("error")).size(), 1);
}

// Without a device there is no id to file the attempt under and no lastError to fill. The state
// goes under -1, which still limits the attempt and its log entry to one.
TEST_F(ThinEdgeInstall, WithoutDeviceTheAttemptIsKeptUnderMinusOne)
{
    EXPECT_FALSE(plugin->ensureThinEdge(nullptr));
    EXPECT_TRUE(deviceState(-1).thinEdgeChecked);
    host.clearRecords();
    EXPECT_FALSE(plugin->ensureThinEdge(nullptr));
    EXPECT_TRUE(host.logs().isEmpty());
}

TEST_F(ThinEdgeInstall, InstallsThroughThePlatformScript)
{
    writeExecutable(kInstallScript, "#!/bin/sh\n");
    // The probe is answered in order: nothing before the installation, a path after it.
    host.onCommandSequence(QRegularExpression::escape(kWhichTedge),
                           {QString(), QStringLiteral("/usr/bin/tedge")});
    // The output looks like a failure although the call succeeds. Only the second probe decides,
    // because the wording of the script is not a reliable result.
    host.onCommand(kInstall, QStringLiteral("Error: this output is not judged\n"));
    DeviceInstancePlugin device = makeDevice(5);
    EXPECT_TRUE(plugin->ensureThinEdge(&device));
    EXPECT_EQ(host.commands(), (QStringList{kWhichTedge, kInstall, kWhichTedge}));
    const QList<testsupport::CommandCall> calls = host.commandCalls();
    EXPECT_FALSE(calls.at(0).flag);
    // Only the installation is run with the flag set; both probes leave it unset.
    EXPECT_TRUE(calls.at(1).flag);
    EXPECT_FALSE(calls.at(2).flag);
    EXPECT_EQ(host.logMessages(QStringLiteral("info")),
              QStringList{QStringLiteral("thin-edge not found. Installing packages via "
                                         "/opt/NEB/scripts/thinedge_install.sh (skip default fleet "
                                         "profile configuration).")});
    EXPECT_TRUE(host.logMessages(QStringLiteral("error")).isEmpty());
}

// A call meeting the running installation (the deferred job installs while
// the host writes) and a call after a successful installation whose tedge has
// gone again each say what is happening, never an empty text.
TEST_F(ThinEdgeInstall, CallsDuringAndAfterTheInstallationSayWhy)
{
    const QString inProgress =
        QStringLiteral("thin-edge.io installation in progress via "
                       "/opt/NEB/scripts/thinedge_install.sh. Values are sent once it has "
                       "completed.");
    const QString gone =
        QStringLiteral("tedge is no longer available although thin-edge.io was installed. "
                       "Restart the NEB host to install thin-edge.io again.");
    writeExecutable(kInstallScript, "#!/bin/sh\n");
    // One answer per probe, in call order: the outer call finds nothing, the nested call finds
    // nothing, the outer call finds tedge after the installation, and the last call finds it gone.
    // An additional or missing probe would shift all later answers.
    host.onCommandSequence(QRegularExpression::escape(kWhichTedge),
                           {QString(), QString(), QStringLiteral("/usr/bin/tedge"), QString()});
    DeviceInstancePlugin during = makeDevice(5);
    // Old text shows that the nested call replaces lastError rather than leaving a stale reason in
    // place.
    during.lastError = QStringLiteral("earlier text");
    // Starts as true so that the test fails if the handler below never runs.
    bool duringResult = true;
    // Calls back into ensureThinEdge for the same device while the install command is still
    // running, which reproduces the overlap without a second thread. A non-recursive lock held
    // across the command and taken again by the nested call would hang here.
    host.onCommandCall(QRegularExpression::escape(kInstall), [&](const QString &) {
        duringResult = plugin->ensureThinEdge(&during);
        return QString();
    });

    DeviceInstancePlugin device = makeDevice(5);
    EXPECT_TRUE(plugin->ensureThinEdge(&device));
    EXPECT_FALSE(duringResult);
    EXPECT_EQ(during.lastError, inProgress);

    // The attempt for device 5 is used up, so a vanished tedge leads to an explanation instead of
    // another installation.
    DeviceInstancePlugin after = makeDevice(5);
    EXPECT_FALSE(plugin->ensureThinEdge(&after));
    EXPECT_EQ(after.lastError, gone);
    // Counted over all three calls: neither the nested nor the later one may start the script
    // again.
    EXPECT_EQ(host.countCommands(kInstall), 1);
}

TEST_F(ThinEdgeInstall, InstallationThatLeavesNoTool)
{
    const QString failed =
        QStringLiteral("thin-edge installation failed or tedge is still unavailable.");
    // Here the script exists only in the host's answers, not on disk. No output is registered for
    // it either, so the error text has no tail.
    host.existingFiles = QSet<QString>{kInstallScript};
    DeviceInstancePlugin device = makeDevice(5);
    EXPECT_FALSE(plugin->ensureThinEdge(&device));
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{failed});
    EXPECT_EQ(device.lastError, failed);
    // No second installation, the same reason.
    host.clearRecords();
    DeviceInstancePlugin again = makeDevice(5);
    EXPECT_FALSE(plugin->ensureThinEdge(&again));
    EXPECT_EQ(host.countCommands(kInstall), 0);
    EXPECT_EQ(again.lastError, failed);
}

// One row of the output test: what the script prints and the complete error text that must come of
// it.
struct InstallOutputCase {
    const char *label;
    QString output; // what the install script prints
    QString expected; // the error text
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InstallOutputCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const InstallOutputCase &row, std::ostream *os)
{
    *os << row.label;
}

class InstallOutputTail : public Isolated,
                          public ::testing::WithParamInterface<InstallOutputCase> { };

// The installer's own words are the only clue to why thin-edge.io is missing:
// its output's end goes into the error text, bounded and without the password.
TEST_P(InstallOutputTail, FailedInstallationCarriesTheInstallersOutput)
{
    const InstallOutputCase &row = GetParam();
    host.existingFiles = QSet<QString>{kInstallScript};
    host.onCommand(kInstall, row.output);
    DeviceInstancePlugin device = makeDevice(5);
    // The setting has a space and a newline around the password while the PasswordMasked row
    // prints a bare pw-77. Masking therefore has to search for the trimmed value; the raw one
    // would not be found and the password would show up in the log.
    device.settings.insert(QStringLiteral("one_time_password"), QStringLiteral(" pw-77\n"));
    EXPECT_FALSE(plugin->ensureThinEdge(&device));
    EXPECT_EQ(device.lastError, row.expected);
    EXPECT_EQ(host.logMessages(QStringLiteral("error")), QStringList{row.expected});
    // The limit counts UTF-8 bytes, not QString characters: the fixed text plus at most 2048 bytes
    // of output.
    EXPECT_LE(device.lastError.toUtf8().size(),
              QByteArray("thin-edge installation failed or tedge is still unavailable. Install "
                         "script output tail: ")
                      .size()
                  + 2048);

    host.clearRecords();
    // The remembered reason includes the output tail, so a later call repeats the full text
    // without running the script again.
    DeviceInstancePlugin again = makeDevice(5);
    EXPECT_FALSE(plugin->ensureThinEdge(&again));
    EXPECT_EQ(again.lastError, row.expected);
    EXPECT_TRUE(host.logs().isEmpty());
}

QString numberedLines(int from, int to, const QString &filler = QString())
{
    QString text;
    for (int i = from; i <= to; ++i)
        text += QStringLiteral("line %1%2\n").arg(i).arg(filler);
    return text;
}

// The same words are spelled out in the size check of
// FailedInstallationCarriesTheInstallersOutput, so a change of wording has to be made in both
// places.
const QString kFailedPrefix = QStringLiteral(
    "thin-edge installation failed or tedge is still unavailable. Install script output tail: ");
const QString kFiller(200, QLatin1Char('x'));

INSTANTIATE_TEST_SUITE_P(
    Outputs, InstallOutputTail,
    ::testing::Values(
        InstallOutputCase{
            "Silent", QString(),
            QStringLiteral("thin-edge installation failed or tedge is still unavailable.")},
        InstallOutputCase{"ShortWithColours",
                          QStringLiteral("\x1b[31mE: Unable to locate package tedge\x1b[0m\n\n"),
                          kFailedPrefix + QStringLiteral("E: Unable to locate package tedge")},
        InstallOutputCase{"LastTwentyLines", numberedLines(1, 25),
                          kFailedPrefix + numberedLines(6, 25).trimmed()},
        // 20 lines of 207 bytes are more than 2 KB: only the end of them.
        InstallOutputCase{"AtMostTwoKilobytes", numberedLines(1, 20, kFiller),
                          kFailedPrefix
                              + numberedLines(1, 20, kFiller).trimmed().right(2048).trimmed()},
        InstallOutputCase{
            "PasswordMasked",
            QStringLiteral("configuring with password pw-77\nError: repository unreachable\n"),
            kFailedPrefix
                + QStringLiteral("configuring with password ****\nError: repository unreachable")}),
    [](const ::testing::TestParamInfo<InstallOutputCase> &info) {
        // The label becomes part of the test name, so it must be unique and consist of letters,
        // digits and underscores only.
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------
// syncConnectorCertificateExport
// ---------------------------------------------------------------------------

using CertificateExport = Isolated;

TEST_F(CertificateExport, PublishesTheDefaultProfileCertificate)
{
    // The source and the copy are compared byte for byte below, so the export must not reformat
    // the PEM text.
    writeFile(kCertPath, kValidPem);
    // A certificate of another profile is never the one exported.
    writeFile(
        QStringLiteral("/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-")
            + kUuid + QStringLiteral("-other.pem"),
        "other");
    QString error;
    ASSERT_TRUE(plugin->syncConnectorCertificateExport(nullptr, &error)) << error.toStdString();
    EXPECT_EQ(readFile(kExportPath), kValidPem);
    // Qt keeps one hex digit each for owner, current user, group and others, hence the mask
    // 0x7777. The expected value is 0x6644, that is, mode 0644: everyone can read the copy and
    // only its owner can write it.
    EXPECT_EQ(QFile::permissions(kExportPath) & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                  | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // This test leaves plugin_directory unset, which is what leads to the default directory and
    // its warning.
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")),
              QStringList{QStringLiteral(
                  "Plugin directory setting missing. Falling back to /opt/NEB/plugins")});
    ASSERT_EQ(host.addedFiles.size(), 1);
    const FileInstancePlugin record = host.addedFiles.first();
    // Id 0 and size -1 are what the plugin hands over for a new record; neither is taken from the
    // copied file.
    EXPECT_EQ(record.id, 0);
    EXPECT_EQ(record.name, QStringLiteral("Cumulocity certificate"));
    EXPECT_EQ(
        record.description,
        QStringLiteral(
            "Public Cumulocity device certificate for onboarding or trusted certificate upload."));
    EXPECT_EQ(record.size, -1);
    EXPECT_EQ(record.fileName, kExportName);
    EXPECT_TRUE(record.attributes.isEmpty());
    // Existing records are asked for, which is how a second export can tell that its record is
    // already there.
    EXPECT_TRUE(host.calls().contains(QStringLiteral("getPluginFiles cumulocity false false")));

    // Again: the copy is refreshed, the record is not added twice.
    writeFile(kCertPath, kExpiredPem);
    // The error pointer is optional, so null must be accepted.
    ASSERT_TRUE(plugin->syncConnectorCertificateExport(nullptr, nullptr));
    EXPECT_EQ(readFile(kExportPath), kExpiredPem);
    // The list was not cleared in between, so the one entry is still that of the first call.
    EXPECT_EQ(host.addedFiles.size(), 1);
    EXPECT_TRUE(host.deletedFiles.isEmpty());
}

TEST_F(CertificateExport, UsesThePluginDirectorySettingAndItsOwner)
{
    // The space in the path checks that the setting is used as one path and not split.
    const QString directory = QStringLiteral("/opt/NEB/custom plugins");
    host.settings.insert(QStringLiteral("plugin_directory"), directory);
    // The directory is created beforehand so that it can be given an owner the export has to pick
    // up.
    QDir().mkpath(directory + QStringLiteral("/cumulocity/files"));
    // Giving a directory to a foreign user and group needs root privileges. The two ids differ
    // from each other, so swapping user and group would be noticed.
    ASSERT_EQ(chown(QFile::encodeName(directory + QStringLiteral("/cumulocity/files")).constData(),
                    1234, 2345),
              0);
    writeFile(kCertPath, kValidPem);
    DeviceInstancePlugin device = makeDevice(1);
    ASSERT_TRUE(plugin->syncConnectorCertificateExport(&device, nullptr));
    const QString target = directory + QStringLiteral("/cumulocity/files/") + kExportName;
    EXPECT_EQ(readFile(target), kValidPem);
    struct stat status { };
    // stat gives the numeric ids, which work even if no account exists for them. The copy takes
    // them from its directory instead of keeping those of the running process.
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
}

// A missing certificate is not an error: the call succeeds and removes what an earlier export left
// behind, so that no outdated certificate stays available for download.
TEST_F(CertificateExport, WithoutCertificateTheCopyAndItsRecordGo)
{
    writeFile(kExportPath, "stale");
    FileInstancePlugin mine;
    mine.id = 4;
    mine.fileName = kExportName;
    FileInstancePlugin other;
    other.id = 5;
    // Similar name, different file: only the record whose file name is exactly the export name may
    // be deleted.
    other.fileName = QStringLiteral("neb-connect-certificate-someone-else.pem");
    host.files = {mine, other};
    // On success the error text is left as it was, so callers have to go by the return value and
    // not by an empty text.
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(plugin->syncConnectorCertificateExport(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_FALSE(exists(kExportPath));
    ASSERT_EQ(host.deletedFiles.size(), 1);
    EXPECT_EQ(host.deletedFiles.first().id, 4);
    EXPECT_TRUE(host.addedFiles.isEmpty());

    // Nothing there at all is fine too.
    EXPECT_TRUE(plugin->syncConnectorCertificateExport(nullptr, nullptr));
}

TEST_F(CertificateExport, Failures)
{
    QString error;
    host.uuid = QString();
    EXPECT_FALSE(plugin->syncConnectorCertificateExport(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("UUID not available. Cannot export connector certificate."));

    host.uuid = kUuid;
    // A plain file where a directory is needed makes creating the path fail whatever the
    // privileges, which withdrawn permissions would not do for root.
    writeFile(QStringLiteral("/opt/NEB/plugins/cumulocity"), "a file");
    EXPECT_FALSE(plugin->syncConnectorCertificateExport(nullptr, &error));
    EXPECT_EQ(error,
              QStringLiteral(
                  "Failed to create connector files directory: /opt/NEB/plugins/cumulocity/files"));

    // Removes the plain file from the previous step; otherwise the directory error would come up
    // again before the copy is tried.
    wipePrivatePaths();
    writeFile(kCertPath, kValidPem);
    // A directory at the target path cannot be overwritten by a file, so the copy itself fails.
    blockWithDirectory(kExportPath);
    EXPECT_FALSE(plugin->syncConnectorCertificateExport(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Failed to export connector certificate to ") + kExportPath);
    // Holds for all three failures: no record may point to a copy that was not written.
    EXPECT_TRUE(host.addedFiles.isEmpty());
}

// ---------------------------------------------------------------------------
// buildExpiredCertificateError
// ---------------------------------------------------------------------------

using ExpiryCheck = Isolated;

// The single arg() call fills both %1 places. With -checkend 0 openssl exits with 0 only if the
// certificate is still valid now; an unreadable file fails as well and so also ends up in the
// EXPIRED branch. The text must equal the plugin's command exactly for the registered answers to
// apply.
const QString kCheck =
    QStringLiteral(
        "if openssl x509 -in '%1' -noout -checkend 0 >/dev/null 2>&1; then echo VALID; else echo "
        "EXPIRED; openssl x509 -in '%1' -noout -enddate 2>/dev/null; fi")
        .arg(kCertPath);

// When the check cannot be made the result is empty, the same as for a valid certificate. An empty
// text therefore means "no expiry found", not "valid".
TEST_F(ExpiryCheck, NothingToCheck)
{
    // No openssl.
    writeFile(kCertPath, kExpiredPem);
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile), QString());
    // Without openssl it stops after the probe, even though an expired certificate is in place.
    EXPECT_EQ(host.commands(), QStringList{kWhichOpenssl});
    EXPECT_FALSE(host.commandCalls().first().flag);

    // No UUID, or no certificate.
    host.onCommand(kWhichOpenssl, QStringLiteral("/usr/bin/openssl\n"));
    // Any check that did run would report EXPIRED, so the empty results below show that the
    // missing UUID or file ended the call first.
    host.onCommandMatching(QStringLiteral("if openssl .*"), QStringLiteral("EXPIRED"));
    host.uuid = QString();
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile), QString());
    host.uuid = kUuid;
    QFile::remove(kCertPath);
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile), QString());
    // Covers both calls above: the check command was not even started.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^if openssl")).isEmpty());
}

TEST_F(ExpiryCheck, ReadsTheVerdict)
{
    struct Case {
        QString output;
        QString expected;
    };
    // Only a first line that is exactly EXPIRED after trimming counts; anything else, "EXPIRED
    // soon" included, gives no error. The date comes from the next non-empty line, trimmed and
    // without a leading "notAfter=", and later lines are ignored. An empty date gives the short
    // text. The prefix is case-sensitive, so "NOTAFTER=x" is kept whole.
    const QList<Case> cases = {
        {QString(), QString()},
        {QStringLiteral("VALID\n"), QString()},
        {QStringLiteral("VALID but odd"), QString()},
        {QStringLiteral("valid"), QString()},
        {QStringLiteral("garbage"), QString()},
        {QStringLiteral("EXPIRED soon"), QString()},
        {QStringLiteral("  EXPIRED\n"), QStringLiteral("Connector device certificate is expired.")},
        {QStringLiteral("EXPIRED\nnotAfter=Jun 15 12:00:00 2021 GMT\n"),
         QStringLiteral(
             "Connector device certificate is expired. Expired at Jun 15 12:00:00 2021 GMT.")},
        {QStringLiteral("EXPIRED\n\n  notAfter=Jan  1 00:00:00 2020 GMT  \nmore"),
         QStringLiteral(
             "Connector device certificate is expired. Expired at Jan  1 00:00:00 2020 GMT.")},
        {QStringLiteral("EXPIRED\nnotAfter="),
         QStringLiteral("Connector device certificate is expired.")},
        {QStringLiteral("EXPIRED\nNOTAFTER=x"),
         QStringLiteral("Connector device certificate is expired. Expired at NOTAFTER=x.")},
    };
    // The file only has to exist for the check to be reached. The verdict comes from the
    // registered output, not from this certificate.
    writeFile(kCertPath, kValidPem);
    host.onCommand(kWhichOpenssl, QStringLiteral("/usr/bin/openssl"));
    for (const Case &c : cases) {
        // Registers the same command again in each round, relying on the newest answer replacing
        // the previous one.
        host.onCommand(kCheck, c.output);
        EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile), c.expected)
            << c.output.toStdString();
    }
}

TEST_F(ExpiryCheck, RealOpensslOnRealCertificates)
{
    // Passes both the probe and the check to a real shell, so this test needs openssl installed.
    // It covers what the fixed outputs above cannot: that the command line itself works and that
    // its date has the expected form.
    host.onCommandCall(QStringLiteral("(command -v openssl|if openssl) .*"),
                       [](const QString &command) { return shellOutput(command); });
    writeFile(kCertPath, kValidPem);
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile), QString());

    writeFile(kCertPath, kExpiredPem);
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile),
              QStringLiteral(
                  "Connector device certificate is expired. Expired at Jun 15 12:00:00 2021 GMT."));

    // A file openssl cannot read counts as expired, without a date.
    writeFile(kCertPath, "not a certificate\n");
    // Both openssl calls fail on this file. The first failure prints EXPIRED and the second prints
    // nothing, hence the text without a date.
    EXPECT_EQ(plugin->buildExpiredCertificateError(kProfile),
              QStringLiteral("Connector device certificate is expired."));

    // The profile picks the certificate.
    const QString other =
        QStringLiteral("/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-")
        + kUuid + QStringLiteral("-my_profile.pem");
    // The default profile's file still holds the unreadable text, so using it by mistake would
    // give the expired error instead of an empty result. In the file name the space of "my
    // profile" is an underscore.
    writeFile(other, kValidPem);
    EXPECT_EQ(plugin->buildExpiredCertificateError(QStringLiteral("my profile")), QString());
}

} // namespace
