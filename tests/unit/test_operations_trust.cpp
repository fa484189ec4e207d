// Who may hand the host a cloud write: the writers the intake trusts, the
// spool directory it agrees to read, and entries that cannot be removed.
#include "operations_helpers.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr uint kOtherUser = 65534;
constexpr uint kHostUser = 4242;
// An account every Debian machine has, standing in for thin-edge.io's user.
const QString kStandInThinEdgeUser = QStringLiteral("daemon");
constexpr uint kStandInThinEdgeUid = 1;

struct WriterCase {
    const char *label;
    uint owner;
    const char *thinEdgeUser; // the name looked up as thin-edge.io's user
    bool trusted;
};

const WriterCase kWriterCases[] = {
    {"root", 0, "daemon", true},
    {"host_user", kHostUser, "daemon", true},
    {"tedge_by_name", kStandInThinEdgeUid, "daemon", true},
    {"tedge_user_absent", kStandInThinEdgeUid, "no-such-user-here", false},
    {"other_user", kOtherUser, "daemon", false},
    {"other_user_while_tedge_absent", kOtherUser, "no-such-user-here", false},
};

class WriterTrust : public IntakeFixture, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriterTrust, OnlyTrustedWritersReachTheHost)
{
    const WriterCase &row = GetParam();
    CumulocityInternal::setTrustedSpoolWritersForTesting(int(kHostUser),
                                                         QString::fromUtf8(row.thinEdgeUser));
    const QString name = QStringLiteral("cmd-1772359200000-planted.json");
    ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("42"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir + QLatin1Char('/') + name), row.owner, row.owner), 0);

    const QList<DataItem> items = deliver(device);

    EXPECT_EQ(CumulocityInternal::isTrustedSpoolWriter(row.owner), row.trusted);
    if (row.trusted) {
        EXPECT_EQ(values(items), QStringList{QStringLiteral("42")});
        EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
    } else {
        EXPECT_TRUE(items.isEmpty());
        EXPECT_EQ(warnings(),
                  QStringList{QStringLiteral("Discarding Cumulocity write command file of untrusted user id ")
                              + QString::number(row.owner) + QStringLiteral(": ") + name});
    }
    // Root may remove anything in the sticky directory: trusted or not, it is gone.
    EXPECT_TRUE(spoolEntries().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Owners, WriterTrust, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase> &info) {
                             return std::string(info.param.label);
                         });

TEST(TrustRule, TheHostUsersOwnIdAndRootAreAlwaysTrusted)
{
    CumulocityInternal::setTrustedSpoolWritersForTesting(-1, QString());
    EXPECT_EQ(CumulocityInternal::spoolHostUid(), uint(::geteuid()));
    EXPECT_TRUE(CumulocityInternal::isTrustedSpoolWriter(0));
    EXPECT_TRUE(CumulocityInternal::isTrustedSpoolWriter(::geteuid()));
    // No "tedge" account on this machine: thin-edge.io's user is then no one.
    EXPECT_FALSE(CumulocityInternal::isTrustedSpoolWriter(kOtherUser));
}

using SpoolDirectory = IntakeFixture;

TEST_F(SpoolDirectory, ADirectoryOwnedByAnotherUserIsNotReadAndSaidOnce)
{
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), kOtherUser, kOtherUser), 0);

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(deliver(device).isEmpty());
    plugin->ensureCustomOperationFiles(nullptr);
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                                     "/tmp/cumulocity_write_commands: it is owned by "
                                                     "untrusted user id 65534")});
    EXPECT_EQ(spoolEntries(), QStringList{QStringLiteral("cmd-1-a.json")});

    // Given back to root, it is read again; a later takeover is said again.
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), 0, 0), 0);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("1")});
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), kOtherUser, kOtherUser), 0);
    deliver(device);
    EXPECT_EQ(warnings().size(), 2);
}

TEST_F(SpoolDirectory, ASymlinkedDirectoryIsNeitherReadNorOpenedUp)
{
    const QString elsewhere = QStringLiteral("/tmp/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(qPrintable(elsewhere), 0700);
    ASSERT_TRUE(writeFile(elsewhere + QStringLiteral("/cmd-1-a.json"),
                          spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    QDir(kSpoolDir).removeRecursively();
    ASSERT_EQ(::symlink(qPrintable(elsewhere), qPrintable(kSpoolDir)), 0);

    EXPECT_TRUE(deliver(device).isEmpty());
    QString error;
    EXPECT_TRUE(plugin->ensureCustomOperationFiles(&error)) << error.toStdString();
    EXPECT_TRUE(deliver(device).isEmpty());

    EXPECT_EQ(warnings(), QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                                     "/tmp/cumulocity_write_commands: it is a symbolic link")});
    EXPECT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("/cmd-1-a.json")));
    EXPECT_EQ(fileMode(elsewhere), mode_t(0700));
}

TEST_F(SpoolDirectory, AFileInItsPlaceDoesNotStopTheCatalogue)
{
    QDir(kSpoolDir).removeRecursively();
    ASSERT_TRUE(writeFile(kSpoolDir, "planted"));
    QString error;
    EXPECT_TRUE(plugin->ensureCustomOperationFiles(&error)) << error.toStdString();
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                                     "/tmp/cumulocity_write_commands: it is not a directory")});
}

TEST_F(SpoolDirectory, OwnedByThinEdgeUserItIsUsedAndKeepsItsMode)
{
    CumulocityInternal::setTrustedSpoolWritersForTesting(-1, kStandInThinEdgeUser);
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), kStandInThinEdgeUid, kStandInThinEdgeUid), 0);
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 0755), 0);
    ASSERT_TRUE(plugin->ensureCustomOperationFiles(nullptr));
    EXPECT_EQ(fileMode(kSpoolDir), mode_t(01777));
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("1")});
    EXPECT_TRUE(warnings().isEmpty());
}

// A file held by a bind mount cannot be unlinked (EBUSY), as a file of another
// user cannot be by a host that is not root.
class HeldFile : public IntakeFixture {
protected:
    void TearDown() override
    {
        for (const QString &path : held)
            ::umount2(qPrintable(path), MNT_DETACH);
        IntakeFixture::TearDown();
    }

    void hold(const QString &name)
    {
        const QString path = kSpoolDir + QLatin1Char('/') + name;
        ASSERT_EQ(::mount(qPrintable(path), qPrintable(path), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        held.append(path);
        ASSERT_NE(::unlink(qPrintable(path)), 0);
    }

    QStringList held;
};

TEST_F(HeldFile, ACommandWhoseFileStaysIsDeliveredOnce)
{
    const QString name = QStringLiteral("cmd-1-held.json");
    ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("once"))));
    hold(name);

    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("once")});
    ASSERT_TRUE(writeSpoolFile(QStringLiteral("cmd-2-next.json"),
                               spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("next"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("next")});
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("Cumulocity write command file cannot be removed; it "
                                                     "is taken in once and ignored from now on: ")
                                      + name});
    EXPECT_EQ(spoolEntries(), QStringList{name});
}

TEST_F(HeldFile, AnUntrustedFileThatStaysIsSkippedAndSaidOnce)
{
    const QString name = QStringLiteral("cmd-1-planted.json");
    ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("evil"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir + QLatin1Char('/') + name), kOtherUser, kOtherUser), 0);
    hold(name);

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("Ignoring Cumulocity write command file of untrusted "
                                                     "user id 65534, which cannot be removed: ")
                                      + name});
}

TEST_F(HeldFile, AFileReplacedUnderTheSameNameIsANewCommand)
{
    const QString name = QStringLiteral("cmd-1-held.json");
    ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("first"))));
    hold(name);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("first")});

    // Released and gone, the name is forgotten; a new file of that name counts.
    ASSERT_EQ(::umount2(qPrintable(held.takeFirst()), MNT_DETACH), 0);
    ASSERT_TRUE(QFile::remove(kSpoolDir + QLatin1Char('/') + name));
    EXPECT_TRUE(deliver(device).isEmpty());
    ASSERT_TRUE(writeSpoolFile(name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("second"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("second")});
}

} // namespace
