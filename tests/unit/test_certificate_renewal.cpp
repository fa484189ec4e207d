// Certificate renewal where thin-edge.io's renewal timer does not run: the
// check, the renewal and reconnect, the day a refused renewal waits, the
// daily notices (timer active, certificate not issued by the tenant, tedge
// without renewal) and the hourly queueing of the check.
#include "plugin_fixture.h"
#include "profile_helpers.h"

#include <QCoreApplication>
#include <QTimer>

using namespace testsupport;

namespace {

// The name is also spelled out inside the command lines and messages below, so a change here has
// to be repeated in those literals. A command rule that no longer matches answers with nothing
// instead of failing loudly.
const QString kProfileName = QStringLiteral("vozarozavo_connector");
const QString kOpensslProbe = QStringLiteral("command -v openssl 2>/dev/null");
// Command output reaches the plug-in as text alone, so the line itself echoes the exit status as
// its last output. The echo is part of the exact match: any change in quoting or spacing makes the
// scripted rule miss.
const QString kNeedsRenewal = QStringLiteral(
    "tedge cert needs-renewal c8y --profile 'vozarozavo_connector' 2>&1; echo \"needs-renewal exit "
    "status: $?\"");
const QString kRenew =
    QStringLiteral("tedge cert renew c8y --ca c8y --profile 'vozarozavo_connector' 2>&1");
const QString kReconnect =
    QStringLiteral("tedge reconnect c8y --profile 'vozarozavo_connector' 2>&1");
// Asked only after process 1 turned out to be systemd. With the default answer "sh" from SetUp
// this probe does not appear in the expected command lists.
const QString kTimerProbe = QStringLiteral(
    "systemctl is-active 'tedge-cert-renewer-c8y@vozarozavo_connector.timer' 2>/dev/null");
// thin-edge.io's answers (cli/certificate/show.rs, c8y/renew.rs, connect/command.rs).
const QString kDue =
    QStringLiteral("Status:        EXPIRES SOON (expires in: 10d)\nneeds-renewal exit status: 0\n");
// The echoed status carries the verdict: 0 means the certificate is due, 1 that it is not.
const QString kNotDue =
    QStringLiteral("Status:        VALID (expires in: 364d 23h)\nneeds-renewal exit status: 1\n");
// Status 2 does not by itself mean that the subcommand is missing: the "unreadable" case below
// ends with 2 as well and must be treated differently. What sets this answer apart is the text
// about the unrecognized subcommand.
const QString kNoSuchCommand = QStringLiteral(
    "error: unrecognized subcommand 'needs-renewal'\n\nUsage: tedge cert <COMMAND>\n\nFor more "
    "information, try '--help'.\nneeds-renewal exit status: 2\n");
const QString kRenewed = QStringLiteral(
    "Certificate renewed successfully\n    For an un-interrupted service:\n    => the device has "
    "to be reconnected to the cloud\n\nCertificate:   /etc/tedge/device-certs/x.pem.new\n");
const QString kRenewRefused = QStringLiteral(
    "Error: failed to renew the device certificate via Cumulocity HTTP proxy "
    "http://127.0.0.1:18001/c8y\n\nCaused by:\n    The request failed with 403 Forbidden:\n\t"
    "{\"error\":\"security/Forbidden\"}\n");
// Contains "Successfully connected" although the old certificate stays in use, so a successful
// connection must not be read as a successful renewal.
const QString kNewCertificateKept = QStringLiteral(
    "Error validating the new certificate: Connection refused\n  => keep using the current "
    "certificate unchanged /etc/tedge/device-certs/x.pem\nSuccessfully connected, however not using "
    "the new certificate\n");
// Differs from the subject in kSubject, as for a certificate signed by somebody else. The
// self-signed case further down passes an issuer equal to that subject.
const QString kTenantIssuer = QStringLiteral("issuer=CN = tenant-ca, O = Cumulocity Simulator\n");
const QString kSubject = QStringLiteral("subject=CN = gateway-1, O = Thin Edge\n");

// The 10 days follow from the fixture's clock and end date: March 1 10:00 to March 11 10:00.
const QString kRenewing = QStringLiteral(
    "Renewing Cumulocity device certificate of profile 'vozarozavo_connector' (10 days left).");
const QString kRenewedLine = QStringLiteral(
    "Renewed Cumulocity device certificate of profile 'vozarozavo_connector' and reconnected the "
    "profile.");
// Start of the daily notices. The tests append the days left, such as "10 days", and then one of
// the three tails below, which states why no renewal is made here.
const QString kExpiresIn =
    QStringLiteral("Cumulocity device certificate of profile 'vozarozavo_connector' expires in ");
const QString kNotIssuedTail = QStringLiteral(
    ". It was not issued by the tenant's certificate authority (manual onboarding or self-signed), "
    "so it is not renewed automatically: enroll a new certificate for the device before this one "
    "expires.");
const QString kUnsupportedTail = QStringLiteral(
    ". The installed thin-edge.io cannot renew certificates ('tedge cert needs-renewal' is "
    "missing): update thin-edge.io, or enroll a new certificate for the device before this one "
    "expires.");
const QString kTimerTail = QStringLiteral(
    "; thin-edge.io's timer tedge-cert-renewer-c8y@vozarozavo_connector.timer renews it.");

// Scripts a machine on which a renewal succeeds from start to end: certificate due in 10 days,
// issued by the tenant, no systemd, renew and reconnect both working. A test changes one part by
// adding a rule for the same command, since the newest matching rule answers. All times are
// relative to a fixed start, so day counts do not depend on the real clock.
class CertificateRenewal : public PluginFixture {
protected:
    void SetUp() override
    {
        // Has to come first: the rules added below are then newer than those the base sets up and
        // win over them.
        PluginFixture::SetUp();
        // UTC, to agree with the GMT end dates in the scripted openssl output; local time would
        // shift the day counts at the exact boundaries tested below.
        start = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);
        setNow(start);
        device = makeDevice(1, kTenant);
        device.settings.insert(QStringLiteral("device_id"), kDeviceId);
        provisionCertificate(host);
        paths = identityPaths(host);
        exportPath = QStringLiteral("/opt/NEB/plugins/cumulocity/files/neb-connect-certificate-")
            + host.uuid + QStringLiteral(".pem");
        // A copy left by an earlier test would break the tests that expect no export, and could
        // hide a missing export in the others.
        QFile::remove(exportPath);
        host.onCommand(kOpensslProbe, QStringLiteral("/usr/bin/openssl\n"));
        certificateEnds(QStringLiteral("Mar 11 10:00:00 2026 GMT"), kTenantIssuer);
        host.onCommand(kNeedsRenewal, kDue);
        host.onCommand(kPid1Command, QStringLiteral("sh\n"));
        host.onCommand(kRenew, kRenewed);
        // The reconnect takes the renewed certificate into use.
        host.onCommandCall(exactly(kReconnect), [this](const QString &) {
            // The file changes only when the reconnect runs. An export that reads "renewed" was
            // therefore taken after the reconnect, not before it.
            writeFile(paths.certificatePath,
                      "-----BEGIN CERTIFICATE-----\nrenewed\n"
                      "-----END CERTIFICATE-----\n");
            // The sentence about the new certificate being active now is what the answers of a
            // failed or refused reconnect lack; the joined profile's test answers with that
            // sentence alone.
            return QStringLiteral("Disconnecting from Cumulocity:\nValidating new certificate: ")
                + paths.certificatePath
                + QStringLiteral(".new... \u2713\nThe new certificate is "
                                 "now the active certificate ")
                + paths.certificatePath + QLatin1Char('\n');
        });
    }

    // Scripts the one openssl call that reads end date, subject and issuer together. Calling it
    // again replaces the earlier answer, because the newer rule wins. The issuer is a full output
    // line, with its "issuer=" prefix and line break; the subject is the same for all.
    void certificateEnds(const QString &notAfter, const QString &issuer)
    {
        host.onCommand(QStringLiteral("openssl x509 -in '") + paths.certificatePath
                           + QStringLiteral("' -noout -enddate -subject -issuer 2>/dev/null"),
                       QStringLiteral("notAfter=") + notAfter + QLatin1Char('\n') + kSubject
                           + issuer);
    }

    // Counts from the start, not from the current time: at(3600) followed by at(7200) ends two
    // hours after the start, not three.
    void at(qint64 secondsAfterStart) { setNow(start.addSecs(secondsAfterStart)); }

    // Counts since the last clearRecords, so table tests that clear the records per row can
    // compare with small absolute numbers.
    int renewals() const { return host.countCommands(kRenew); }

    QDateTime start;
    DeviceInstancePlugin device;
    CumulocityInternal::ConnectorIdentityPaths paths;
    QString exportPath;
};

TEST_F(CertificateRenewal, DueCertificateIsRenewedReconnectedAndExported)
{
    plugin->renewCertificateIfDue(&device);

    // Compares the complete list in order, so an extra command fails the test as much as a missing
    // one. Ownership of the renewal is settled (issuer, then process 1) before anything is
    // changed, and the ".new" file is removed only after the reconnect had its chance to use it.
    EXPECT_EQ(host.commands(),
              (QStringList{kNeedsRenewal, kOpensslProbe,
                           QStringLiteral("openssl x509 -in '") + paths.certificatePath
                               + QStringLiteral("' -noout -enddate -subject -issuer 2>/dev/null"),
                           kPid1Command, kRenew, kReconnect,
                           QStringLiteral("rm -f '") + paths.certificatePath
                               + QStringLiteral(".new' 2>&1")}));
    EXPECT_EQ(host.logMessages(QStringLiteral("info")), (QStringList{kRenewing, kRenewedLine}));
    EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
    // The exported copy shows the certificate now in use.
    EXPECT_EQ(readFile(exportPath),
              QByteArray("-----BEGIN CERTIFICATE-----\nrenewed\n"
                         "-----END CERTIFICATE-----\n"));
    // An invalid attempt time means that no waiting period is in force; a failed renewal stores
    // the current time there instead.
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_FALSE(state.renewal.attemptAt.isValid());
    // The next health check tests the connection with the new certificate.
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
}

TEST_F(CertificateRenewal, AJoinedProfilesCertificateIsRenewedAsThatProfile)
{
    // The gateway's default c8y profile, joined: its own certificate, no profile option.
    const QString certificate = QStringLiteral("/etc/tedge/device-certs/tedge-certificate.pem");
    // The file has to exist, since without a certificate the check ends before its first command.
    writeFile(certificate, "-----BEGIN CERTIFICATE-----\ngateway\n-----END CERTIFICATE-----\n");
    CumulocityInternal::CloudConnection joined;
    joined.joined = true;
    // A null profile stands for the default one, so the expected commands below carry no --profile
    // option at all. The rules from SetUp, which name a profile, match none of them.
    joined.profile = QString();
    joined.deviceId = kDeviceId;
    joined.certificatePath = certificate;
    CumulocityInternal::setCloudConnection(joined);
    const QString facts = QStringLiteral("openssl x509 -in '") + certificate
        + QStringLiteral("' -noout -enddate -subject -issuer 2>/dev/null");
    host.onCommand(
        facts, QStringLiteral("notAfter=Mar 11 10:00:00 2026 GMT\n") + kSubject + kTenantIssuer);
    const QString needsRenewal =
        QStringLiteral("tedge cert needs-renewal c8y 2>&1; echo \"needs-renewal exit status: $?\"");
    const QString renew = QStringLiteral("tedge cert renew c8y --ca c8y 2>&1");
    const QString reconnect = QStringLiteral("tedge reconnect c8y 2>&1");
    host.onCommand(needsRenewal, kDue);
    host.onCommand(renew, kRenewed);
    host.onCommand(reconnect,
                   QStringLiteral("The new certificate is now the active certificate ")
                       + certificate + QLatin1Char('\n'));

    plugin->renewCertificateIfDue(&device);

    EXPECT_EQ(
        host.commands(),
        (QStringList{needsRenewal, kOpensslProbe, facts, kPid1Command, renew, reconnect,
                     QStringLiteral("rm -f '") + certificate + QStringLiteral(".new' 2>&1")}));
    // The plug-in's own certificate copy is not the joined profile's.
    EXPECT_FALSE(QFileInfo::exists(exportPath));
    EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
}

TEST_F(CertificateRenewal, RefusedRenewalIsTriedAgainADayLaterNotAtEveryCheck)
{
    // Newer than the rule from SetUp and therefore the one that answers, until the test adds a
    // third rule for the retry.
    host.onCommand(kRenew, kRenewRefused);
    plugin->renewCertificateIfDue(&device);

    // The command's answer is tidied for the log: indentation and tabs are stripped from its lines
    // and the empty line before "Caused by:" is dropped, while the remaining line breaks stay.
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")),
              QStringList{QStringLiteral(
                  "Failed to renew Cumulocity device certificate of profile 'vozarozavo_connector' "
                  "(10 days left). Next attempt in 24 hours. Error: failed to renew the device "
                  "certificate via Cumulocity HTTP proxy http://127.0.0.1:18001/c8y\nCaused "
                  "by:\nThe request failed with 403 Forbidden:\n{\"error\":\"security/"
                  "Forbidden\"}")});
    EXPECT_EQ(host.countCommands(kReconnect), 0);
    EXPECT_EQ(deviceState(1).renewal.attemptAt, now);

    // Checks inside the waiting period, up to its last second: 24 * 3600 - 1 = 86399 seconds after
    // the refusal still counts one renewal.
    for (const qint64 later : {qint64(3600), qint64(12 * 3600), qint64(24 * 3600 - 1)}) {
        at(later);
        plugin->renewCertificateIfDue(&device);
        EXPECT_EQ(renewals(), 1) << later;
    }
    // At exactly 86400 seconds the wait is over, so the boundary itself belongs to the next
    // attempt.
    at(24 * 3600);
    host.onCommand(kRenew, kRenewed);
    plugin->renewCertificateIfDue(&device);
    EXPECT_EQ(renewals(), 2);
    EXPECT_EQ(host.countCommands(kReconnect), 1);
    // The success also ends the waiting period that the refusal had started.
    EXPECT_FALSE(deviceState(1).renewal.attemptAt.isValid());
}

TEST_F(CertificateRenewal, ReconnectThatKeepsTheOldCertificateCountsAsFailed)
{
    host.onCommand(kReconnect, kNewCertificateKept);
    // Set beforehand so that the check for false at the end shows that the failure cleared it,
    // rather than that it was unset all along.
    Cumulocity::withDeviceState(1,
                                [](Cumulocity::DeviceState &state) { state.profileReady = true; });

    plugin->renewCertificateIfDue(&device);

    EXPECT_EQ(
        host.logMessages(QStringLiteral("warning")),
        QStringList{
            QStringLiteral("Renewed Cumulocity device certificate of profile "
                           "'vozarozavo_connector', but reconnecting the profile did not take "
                           "the new certificate into use. Next attempt in 24 hours. ")
            + QStringLiteral("Error validating the new certificate: Connection refused\n=> keep "
                             "using the current certificate unchanged "
                             "/etc/tedge/device-certs/x.pem\nSuccessfully connected, however not "
                             "using the new certificate")});
    // The unused certificate goes, as the timer's clean-up removes it.
    EXPECT_EQ(host.countCommands(QStringLiteral("rm -f '") + paths.certificatePath
                                 + QStringLiteral(".new' 2>&1")),
              1);
    const Cumulocity::DeviceState state = deviceState(1);
    EXPECT_EQ(state.renewal.attemptAt, now);
    EXPECT_FALSE(state.profileReady);
    // The old certificate is still the one in use, so there is nothing new to export.
    EXPECT_FALSE(QFile::exists(exportPath));
}

// A reconnect that never got to check the new certificate (cut off at its
// limit, or failed before) leaves it for the profile's next connect, which
// checks it with the cloud and takes it into use; the log says so.
TEST_F(CertificateRenewal, ReconnectCutOffOrFailedKeepsTheNewCertificate)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // What the warning ends with: the tidied command output, or the time limit message when
        // the command was cut off.
        QString detail;
    };
    const QList<Case> cases = {
        {"cut off", [this]() { host.onCommandHanging(QRegularExpression::escape(kReconnect)); },
         QStringLiteral("Error: The command got no answer within its time limit of 120 seconds and "
                        "was stopped: ")
             + kReconnect},
        {"failed",
         [this]() {
             host.onCommand(kReconnect,
                            QStringLiteral("Disconnecting from Cumulocity:\nError: failed "
                                           "to connect: mosquitto is not listening\n"));
         },
         QStringLiteral(
             "Disconnecting from Cumulocity:\nError: failed to connect: mosquitto is not "
             "listening")},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Needed between rows: the first row stores an attempt time and the clock does not move,
        // so the second would fall into the 24 hour wait and renew nothing.
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        // Adds a newer rule for the reconnect and thereby overrides the one of the previous row.
        row.arrange();
        Cumulocity::withDeviceState(
            1, [](Cumulocity::DeviceState &state) { state.profileReady = true; });

        plugin->renewCertificateIfDue(&device);

        EXPECT_EQ(
            host.logMessages(QStringLiteral("warning")),
            QStringList{QStringLiteral("Renewed Cumulocity device certificate of profile "
                                       "'vozarozavo_connector', but the reconnect that takes "
                                       "it into use did not finish; the new certificate stays "
                                       "in ")
                        + paths.certificatePath
                        + QStringLiteral(".new for the profile's next connect. Next attempt in "
                                         "24 hours. ")
                        + row.detail});
        // Only the success line is ruled out; the line announcing the renewal is still logged,
        // because the renewal itself worked.
        EXPECT_FALSE(host.logMessages(QStringLiteral("info")).contains(kRenewedLine));
        // The difference from a reconnect that rejected the certificate: there the ".new" file is
        // deleted, here it must survive for the next connect.
        EXPECT_TRUE(host.commandsMatching(QStringLiteral("^rm ")).isEmpty());
        const Cumulocity::DeviceState state = deviceState(1);
        EXPECT_EQ(state.renewal.attemptAt, now);
        EXPECT_FALSE(state.profileReady);
    }
}

TEST_F(CertificateRenewal, NothingHappensWhileTheCertificateIsNotDue)
{
    struct Case {
        const char *name;
        QString needsRenewal;
        QString notAfter;
    };
    // The unreadable row keeps an end date only 10 days away to show that the date is not used as
    // a substitute when the check itself fails. The old tedge row ends 31 days and one second
    // after the start and stays silent; the table of daily notices has the same tedge at exactly
    // 30 days, where the notice appears.
    const QList<Case> cases = {
        {"valid", kNotDue, QStringLiteral("Mar 11 10:00:00 2027 GMT")},
        {"unreadable",
         QStringLiteral("Cannot check the certificate: reading certificate\n"
                        "needs-renewal exit status: 2\n"),
         QStringLiteral("Mar 11 10:00:00 2026 GMT")},
        // A tedge without the check, 31 days before the end.
        {"old tedge, not yet", kNoSuchCommand, QStringLiteral("Apr  1 10:00:01 2026 GMT")},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        host.onCommand(kNeedsRenewal, row.needsRenewal);
        certificateEnds(row.notAfter, kTenantIssuer);
        plugin->renewCertificateIfDue(&device);
        EXPECT_EQ(renewals(), 0);
        // Who would do the renewal is not looked into as long as none is due.
        EXPECT_EQ(host.countCommands(kPid1Command), 0);
        // Read only to tell the days left of a tedge that cannot tell itself.
        EXPECT_EQ(host.countCommands(kOpensslProbe), row.needsRenewal == kNoSuchCommand ? 1 : 0);
        EXPECT_TRUE(host.logMessages(QStringLiteral("info")).isEmpty());
        EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
    }
}

TEST_F(CertificateRenewal, WithoutACertificateNothingRuns)
{
    QFile::remove(paths.certificatePath);
    plugin->renewCertificateIfDue(&device);
    // Not even the needs-renewal check is run; the missing file alone ends the call.
    EXPECT_TRUE(host.commands().isEmpty());
}

// A certificate the plug-in does not renew itself: one notice a day with the
// days left, never a renewal.
TEST_F(CertificateRenewal, CertificatesNotRenewedHereGetADailyNoticeWithTheDaysLeft)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // Empty when the row's arrange function scripts the certificate itself.
        QString notAfter;
        QString level;
        QString tail;
        QStringList daysLeft; // at the start, and a day later
    };
    // Days are whole days, rounded down: the self-signed certificate ends 2 days and 1 hour after
    // the start, giving "2 days", then "1 day" in the singular. The ended one, a day past its end
    // at the start, shows "0 days" instead of a negative number.
    const QList<Case> cases = {
        {"timer active",
         [this] {
             host.onCommand(kPid1Command, QStringLiteral("systemd\n"));
             host.onCommand(kTimerProbe, QStringLiteral("active\n"));
         },
         QStringLiteral("Mar 11 10:00:00 2026 GMT"),
         QStringLiteral("info"),
         kTimerTail,
         {QStringLiteral("10 days"), QStringLiteral("9 days")}},
        {"self-signed",
         [this] {
             certificateEnds(QStringLiteral("Mar  3 11:00:00 2026 GMT"),
                             QStringLiteral("issuer=CN = gateway-1, O = Thin Edge\n"));
         },
         QString(),
         QStringLiteral("warning"),
         kNotIssuedTail,
         {QStringLiteral("2 days"), QStringLiteral("1 day")}},
        {"manual onboarding",
         [this] { writeFile(paths.onboardingModePath, "manual"); },
         QStringLiteral("Mar 11 10:00:00 2026 GMT"),
         QStringLiteral("warning"),
         kNotIssuedTail,
         {QStringLiteral("10 days"), QStringLiteral("9 days")}},
        {"tedge without renewal",
         [this] { host.onCommand(kNeedsRenewal, kNoSuchCommand); },
         QStringLiteral("Mar 31 10:00:00 2026 GMT"),
         QStringLiteral("warning"),
         kUnsupportedTail,
         {QStringLiteral("30 days"), QStringLiteral("29 days")}},
        {"tedge without renewal, ended",
         [this] { host.onCommand(kNeedsRenewal, kNoSuchCommand); },
         QStringLiteral("Feb 28 10:00:00 2026 GMT"),
         QStringLiteral("warning"),
         kUnsupportedTail,
         {QStringLiteral("0 days"), QStringLiteral("0 days")}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Cumulocity::clearRuntimeState();
        host.clearRecords();
        // Undoes the "manual" that an earlier row may have written; the file outlives the row,
        // unlike the state cleared above.
        writeFile(paths.onboardingModePath, "otp");
        // Rules of earlier rows stay in place, so the defaults are added again on top of them.
        // Otherwise the systemd answer of the first row would also decide the later ones.
        host.onCommand(kNeedsRenewal, kDue);
        host.onCommand(kPid1Command, QStringLiteral("sh\n"));
        if (!row.notAfter.isEmpty())
            certificateEnds(row.notAfter, kTenantIssuer);
        // Runs after the defaults, because the rule added last is the one that answers.
        row.arrange();

        // Four checks but two notices: the ones at 0 and at 86400 seconds log, the ones at 3600
        // and 86399 fall within the day after the first.
        for (const qint64 later :
             {qint64(0), qint64(3600), qint64(24 * 3600 - 1), qint64(24 * 3600)}) {
            at(later);
            plugin->renewCertificateIfDue(&device);
        }
        // Once at the start, again a day later; nothing in between.
        EXPECT_EQ(host.logMessages(row.level),
                  (QStringList{kExpiresIn + row.daysLeft.at(0) + row.tail,
                               kExpiresIn + row.daysLeft.at(1) + row.tail}));
        // The notice must not appear at the other level too.
        EXPECT_EQ(host.logMessages(row.level == QLatin1String("info") ? QStringLiteral("warning")
                                                                      : QStringLiteral("info")),
                  QStringList());
        // Holds although the first three rows report the certificate as due.
        EXPECT_EQ(renewals(), 0);
        at(0);
    }
}

// Adds what the queueing tests need around a Qt application. The application object is created
// inside the test bodies, not here, because one test depends on there being none.
class RenewalQueue : public CertificateRenewal {
protected:
    // Runs the event loop until a zero-delay timer quits it, which gives work queued before the
    // call its turn. A failed ASSERT leaves just this helper, not the calling test.
    static void drainEventLoop(QCoreApplication &app)
    {
        QTimer::singleShot(0, &app, [&app]() { app.quit(); });
        ASSERT_EQ(app.exec(), 0);
    }

    // Picks up both the "Scheduling" and the "Executing" lines, in the order logged, since both
    // contain the phrase searched for.
    QStringList scheduled() const
    {
        QStringList found;
        for (const QString &message : host.logMessages(QStringLiteral("debug"))) {
            if (message.contains(QLatin1String("certificate renewal check")))
                found << message;
        }
        return found;
    }

    // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, so these
    // are members that outlive the application object in the test body.
    int argc = 1;
    char arg0[16] = "test_renewal";
    char *argv[2] = {arg0, nullptr};
};

TEST_F(RenewalQueue, CheckIsQueuedAtMostHourlyAndRunsOnTheEventLoop)
{
    QCoreApplication app(argc, argv);

    plugin->enqueueCertificateRenewalAsync(device);
    // Queued, not run on the caller's thread.
    EXPECT_EQ(renewals(), 0);
    EXPECT_EQ(
        scheduled(),
        QStringList{QStringLiteral("Scheduling async certificate renewal check for device id 1")});
    // One second short of an hour: the second request is dropped, so draining the loop afterwards
    // yields a single renewal and a single "Executing" line.
    at(3599);
    plugin->enqueueCertificateRenewalAsync(device);
    drainEventLoop(app);
    EXPECT_EQ(renewals(), 1);
    EXPECT_EQ(scheduled(),
              (QStringList{
                  QStringLiteral("Scheduling async certificate renewal check for device id 1"),
                  QStringLiteral("Executing async certificate renewal check for device id 1"),
              }));

    at(3600);
    plugin->enqueueCertificateRenewalAsync(device);
    // Scheduling, executing, scheduling: the third line shows that the hour is over at exactly
    // 3600 seconds. The loop is not run again, so no second "Executing" line follows.
    EXPECT_EQ(scheduled().size(), 3);
}

// The host's cycles queue the check, once their connection check passed.
TEST_F(RenewalQueue, PassingWriteAndReadCyclesQueueTheCheck)
{
    // The loop is never run here, but the object has to exist: without an application nothing is
    // queued.
    QCoreApplication app(argc, argv);
    const QString scheduling =
        QStringLiteral("Scheduling async certificate renewal check for device id 1");
    LogList list;
    list.device = device;

    // thin-edge.io missing and not installable: the cycle fails, nothing is queued.
    host.onCommand(QStringLiteral("command -v tedge 2>/dev/null"), QString());
    EXPECT_FALSE(plugin->writeData(&list));
    EXPECT_TRUE(scheduled().isEmpty());

    // Comes after the empty answer for "command -v tedge", so its newer rules let the next cycle
    // find a working machine.
    scriptRunningMachine(host);
    host.onCommand(kConnectionTestCommand, kPassingTestOutput);
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("200"));
    Cumulocity::withDeviceState(1,
                                [](Cumulocity::DeviceState &state) { state.profileReady = true; });
    ASSERT_TRUE(plugin->writeData(&list)) << list.device.lastError.toStdString();
    // The clock has not moved since the failed cycle, so that cycle did not use up the hourly
    // slot.
    EXPECT_EQ(scheduled(), QStringList{scheduling});
    ASSERT_TRUE(plugin->readData(&list));
    // Write and read cycles share the hourly limit of the device: the read passes but adds no
    // second request.
    EXPECT_EQ(scheduled(), QStringList{scheduling});
    at(3600);
    ASSERT_TRUE(plugin->readData(&list));
    EXPECT_EQ(scheduled(), (QStringList{scheduling, scheduling}));
}

TEST_F(RenewalQueue, WithoutAnEventLoopNothingRunsOnTheHostThread)
{
    // Guards the precondition: an application left over from another test would make the checks
    // below meaningless.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    plugin->enqueueCertificateRenewalAsync(device);
    EXPECT_TRUE(host.commands().isEmpty());
    // Without a level this covers log lines of all levels, so not even the "Scheduling" debug line
    // may appear.
    EXPECT_TRUE(host.logMessages().isEmpty());
}

} // namespace
