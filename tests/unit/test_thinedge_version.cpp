// The thin-edge.io version the connector needs: reading it from
// "tedge --version", ordering version texts as thin-edge.io numbers its
// builds, and the check before the profile is configured.
#include "cumulocity_internal.h"
#include "plugin_fixture.h"
#include "profile_helpers.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Spelled out here instead of being read from CumulocityInternal, so that changing the connector's
// minimum fails a test until the expected messages are looked at too.
const QString kMinimum = QStringLiteral("1.6.0");

// Builds the complete expected text, because the tests compare the whole message. The installed
// version goes in exactly as tedge printed it, including a build suffix such as "~231+ga93d3fb".
QString tooOldMessage(const QString &installed)
{
    return QStringLiteral("Installed thin-edge.io version ") + installed
        + QStringLiteral(" is older than 1.6.0, the first version with every command and setting "
                         "the connector uses. Upgrade thin-edge.io to 1.6.0 or newer; the "
                         "connector configures its profile at the next connection check.");
}

// The caller supplies the quotes around the printed text: real output is passed as 'sh: 1: tedge:
// not found' with its quotes, while empty output is passed as the bare word nothing.
QString unreadableMessage(const QString &printed)
{
    return QStringLiteral("Cannot read the installed thin-edge.io version: 'tedge --version' "
                          "printed ")
        + printed
        + QStringLiteral(". The connector needs thin-edge.io 1.6.0 or newer; install or upgrade "
                         "thin-edge.io, and the connector configures its profile at the next "
                         "connection check.");
}

TEST(ThinEdgeVersion, TheMinimumIsTheFirstReleaseWithTheCertificateDownloadUrl)
{
    EXPECT_EQ(CumulocityInternal::kMinimumThinEdgeVersion, kMinimum);
    EXPECT_EQ(CumulocityInternal::thinEdgeVersionCommand().line, kThinEdgeVersionCommand);
}

TEST(ThinEdgeVersion, TheVersionIsReadFromWhatTedgePrints)
{
    // An empty expected version means that none was found. The refused rows mark the limits: the
    // word before the number has to be exactly "tedge", so "tedge-mapper 1.6.0" and a bare "1.6.0"
    // fail, and a suffix needs a separator, so "1.6.0beta" fails where "1.0.0-rc.1" passes.
    const struct {
        const char *output;
        const char *version;
    } cases[] = {
        {"tedge 1.6.0\n", "1.6.0"},
        {"tedge 2.0.1", "2.0.1"},
        {"tedge 1.5.2~231+ga93d3fb\n", "1.5.2~231+ga93d3fb"},
        {"tedge 1.0.0-rc.1\n", "1.0.0-rc.1"},
        {"  tedge   1.10.3 \r\n", "1.10.3"},
        // Lines around the version (a wrapper's warnings) do not hide it.
        {"WARN: /etc/tedge/tedge.toml has unknown keys\ntedge 1.7.1\n", "1.7.1"},
        {"", ""},
        {"sh: 1: tedge: not found\n", ""},
        {"tedge: error: unexpected argument\n", ""},
        {"tedge-mapper 1.6.0\n", ""},
        {"tedge 1.6.0beta\n", ""},
        {"1.6.0\n", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CumulocityInternal::thinEdgeVersionFromOutput(QString::fromUtf8(c.output)),
                  QString::fromUtf8(c.version))
            << c.output;
    }
}

// Numeric parts compare as numbers, so 10 follows 9 and "06" equals "6". A missing part is not
// filled in with zero, which makes "1.6" older than "1.6.0". The number after "~" is numeric as
// well: 1.6.1~3 precedes 1.6.1~12, and both precede 1.6.1. Whatever follows "+" has no influence.
TEST(ThinEdgeVersion, VersionsOrderAsThinEdgeNumbersItsBuilds)
{
    // a, b, and whether a is older (-1), the same (0) or newer (1).
    const struct {
        const char *a;
        const char *b;
        int order;
    } cases[] = {
        {"1.6.0", "1.6.0", 0},
        {"1.5.1", "1.6.0", -1},
        {"1.6.1", "1.6.0", 1},
        {"2.0.0", "1.6.0", 1},
        {"1.10.0", "1.6.0", 1}, // numbers, not characters
        {"1.6.10", "1.6.9", 1},
        {"1.06.0", "1.6.0", 0},
        {"1.6", "1.6.0", -1},
        // A build between releases precedes the release it leads to and
        // follows the one it was built after.
        {"1.5.2~231+ga93d3fb", "1.6.0", -1},
        {"1.5.2~231+ga93d3fb", "1.5.1", 1},
        {"1.5.2~231+ga93d3fb", "1.5.2", -1},
        {"1.6.0~12+g0123abc", "1.6.0", -1},
        {"1.6.1~3+g0123abc", "1.6.0", 1},
        {"1.6.1~3+g0123abc", "1.6.1~12+g4567def", -1},
        // Only the build metadata differs.
        {"1.6.1~3+g0123abc", "1.6.1~3+g4567def", 0},
        {"1.6.0+build7", "1.6.0", 0},
        // Release candidates precede their release, in their own order.
        {"1.6.0-rc.1", "1.6.0", -1},
        {"1.6.0-rc.1", "1.6.0-rc.2", -1},
        {"1.6.0-rc.2~5+g0123abc", "1.6.0-rc.2", -1},
        {"1.6.0-rc.1", "1.5.9", 1},
    };
    for (const auto &c : cases) {
        const QString a = QString::fromUtf8(c.a);
        const QString b = QString::fromUtf8(c.b);
        const int order = CumulocityInternal::compareThinEdgeVersions(a, b);
        // Reduces the result to its sign, because a comparison may return any positive or negative
        // number: 5 gives 1 - 0 = 1, -5 gives 0 - 1 = -1, and 0 stays 0.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments has to flip the sign. This catches a comparison that handles a
        // suffix correctly on one side alone, and it covers the mirrored pairs without listing
        // them.
        const int reverse = CumulocityInternal::compareThinEdgeVersions(b, a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
    }
}

// An empty error means that the version is accepted. The boundary lies exactly at the release:
// 1.6.0 passes, its candidate 1.6.0-rc.1 is refused, and the later build 1.6.1~3 passes although
// it precedes 1.6.1.
TEST(ThinEdgeVersion, AnOlderOrUnreadableVersionIsRefusedWithWhatToDo)
{
    const struct {
        const char *output;
        QString error;
    } cases[] = {
        {"tedge 1.6.0\n", QString()},
        {"tedge 1.6.1~3+g0123abc\n", QString()},
        {"tedge 2.0.1\n", QString()},
        {"tedge 1.10.0\n", QString()},
        {"tedge 1.5.1\n", tooOldMessage(QStringLiteral("1.5.1"))},
        {"tedge 1.4.2\n", tooOldMessage(QStringLiteral("1.4.2"))},
        {"tedge 1.5.2~231+ga93d3fb\n", tooOldMessage(QStringLiteral("1.5.2~231+ga93d3fb"))},
        {"tedge 1.6.0-rc.1\n", tooOldMessage(QStringLiteral("1.6.0-rc.1"))},
        {"", unreadableMessage(QStringLiteral("nothing"))},
        {"sh: 1: tedge: not found\n",
         unreadableMessage(QStringLiteral("'sh: 1: tedge: not found'"))},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CumulocityInternal::thinEdgeVersionError(QString::fromUtf8(c.output)), c.error)
            << c.output;
    }
}

// Everything that follows the version check is scripted to succeed, so the version answer alone
// decides whether ensureProfile passes in these tests.
class VersionCheck : public ProfileFixture {
protected:
    void SetUp() override
    {
        ProfileFixture::SetUp();
        scriptRunningMachine(host);
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
    }

    // A later answer replaces the earlier one for the same command, which is how a test upgrades
    // thin-edge.io halfway through. A test that does not call this gets the passing answer
    // scripted during SetUp.
    void installThinEdge(const QString &output) { host.onCommand(kThinEdgeVersionCommand, output); }
};

TEST_F(VersionCheck, AnOldThinEdgeFailsTheProfileBeforeAnythingIsConfigured)
{
    installThinEdge(QStringLiteral("tedge 1.5.1\n"));

    EXPECT_FALSE(plugin->ensureProfile(&device));

    // Only the version was asked: no broker start, listing, test,
    // certificate step or setting.
    EXPECT_EQ(host.commands(), QStringList{kThinEdgeVersionCommand});
    expectFailureRecorded(tooOldMessage(QStringLiteral("1.5.1")));
}

TEST_F(VersionCheck, AFailedCheckIsAskedAgainAndAnUpgradeIsConfigured)
{
    installThinEdge(QStringLiteral("tedge 1.5.2~231+ga93d3fb\n"));
    EXPECT_FALSE(plugin->ensureProfile(&device));
    // A failed check is not remembered. Two refused calls therefore ask twice, and neither gets as
    // far as the listing.
    EXPECT_FALSE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.countCommands(kThinEdgeVersionCommand), 2);
    EXPECT_EQ(host.countCommands(kListingCommand), 0);

    installThinEdge(QStringLiteral("tedge 1.6.0\n"));
    // Dropping the earlier records makes index 0 below the first command after the upgrade, and
    // proves that the version is asked before anything else.
    host.clearRecords();
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.commands().value(0), kThinEdgeVersionCommand);
    EXPECT_EQ(host.countCommands(kListingCommand), 1);
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("thin-edge.io 1.6.0 is installed (the connector needs "
                                           "1.6.0 or newer).")));
    expectSuccessRecorded();
}

TEST_F(VersionCheck, APassingCheckIsRememberedUntilThePluginStops)
{
    ASSERT_TRUE(plugin->ensureProfile(&device));
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.countCommands(kThinEdgeVersionCommand), 1);

    ASSERT_TRUE(plugin->stopPlugin());
    // The records are not cleared in this test, so the total of 2 is one question before the stop
    // and one after it.
    ASSERT_TRUE(plugin->ensureProfile(&device));
    EXPECT_EQ(host.countCommands(kThinEdgeVersionCommand), 2);
}

TEST_F(VersionCheck, AVersionThatCannotBeReadFailsTheProfile)
{
    // Empty output is refused in the same way as a version that is too old, again before any other
    // command runs, and the message reports it as "nothing".
    installThinEdge(QString());

    EXPECT_FALSE(plugin->ensureProfile(&device));

    EXPECT_EQ(host.commands(), QStringList{kThinEdgeVersionCommand});
    expectFailureRecorded(unreadableMessage(QStringLiteral("nothing")));
}

} // namespace
