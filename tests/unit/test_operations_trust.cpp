// Who may hand the host a cloud write: the writers the intake trusts, the
// spool directory it agrees to read, and entries that cannot be removed.
#include "operations_helpers.h"
#include "shared_cases.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr uint kOtherUser = 65534;
constexpr uint kHostUser = 4242;
// An account every Debian machine has, standing in for thin-edge.io's user.
const QString kStandInThinEdgeUser = QStringLiteral("daemon");
constexpr uint kStandInThinEdgeUid = 1;

// The trust rule's cases are shared with the handler's and the diagnostics
// command's tests (tests/data/shared_cases.json).
uint ownerUid(const QString &owner)
{
    if (owner == QLatin1String("root"))
        return 0;
    if (owner == QLatin1String("host"))
        return kHostUser;
    if (owner == QLatin1String("thin_edge"))
        return kStandInThinEdgeUid;
    return kOtherUser;
}

QString thinEdgeUserOf(const QJsonObject &row)
{
    return row[QLatin1String("thin_edge_account")].toBool() ? kStandInThinEdgeUser
                                                            : QStringLiteral("no-such-user-here");
}

class WriterTrust : public IntakeFixture, public ::testing::WithParamInterface<SharedCase> { };

TEST_P(WriterTrust, OnlyTrustedWritersReachTheHost)
{
    const QJsonObject &row = GetParam().row;
    const uint owner = ownerUid(row[QLatin1String("owner")].toString());
    const bool trusted = row[QLatin1String("trusted")].toBool();
    CumulocityInternal::setTrustedSpoolWritersForTesting(int(kHostUser), thinEdgeUserOf(row));
    const QString name = QStringLiteral("cmd-1772359200000-planted.json");
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("42"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir + QLatin1Char('/') + name), owner, owner), 0);

    const QList<DataItem> items = deliver(device);

    EXPECT_EQ(CumulocityInternal::isTrustedSpoolWriter(owner), trusted);
    if (trusted) {
        EXPECT_EQ(values(items), QStringList{QStringLiteral("42")});
        EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
    } else {
        EXPECT_TRUE(items.isEmpty());
        EXPECT_EQ(warnings(),
                  QStringList{QStringLiteral(
                                  "Discarding Cumulocity write command file of untrusted user id ")
                              + QString::number(owner) + QStringLiteral(": ") + name});
    }
    // Root may remove anything in the sticky directory: trusted or not, it is gone.
    EXPECT_TRUE(spoolEntries().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(SharedCases, WriterTrust,
                         ::testing::ValuesIn(sharedCases("trusted_accounts")), sharedCaseName);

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
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), kOtherUser, kOtherUser), 0);

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(deliver(device).isEmpty());
    plugin->ensureCustomOperationFiles(nullptr);
    EXPECT_EQ(warnings(),
              QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                         "/var/tmp/cumulocity_write_commands: it is owned by "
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

    EXPECT_EQ(
        warnings(),
        QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                   "/var/tmp/cumulocity_write_commands: it is a symbolic link")});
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
    EXPECT_EQ(
        warnings(),
        QStringList{QStringLiteral("Not using Cumulocity write command directory "
                                   "/var/tmp/cumulocity_write_commands: it is not a directory")});
}

// Who may enter the spool directory: the plug-in's own user, and thin-edge.io's
// group for its handler; nobody else. Re-applied by every pass and every read.
struct AccessCase {
    const char *label;
    const char *thinEdgeUser;
    int hostUid; // -1: this process's own user
    uid_t startOwner; // as the directory was found
    gid_t startGroup;
    mode_t startMode;
    gid_t group; // expected; the owner is always the host's user
    mode_t mode;
};

const AccessCase kAccessCases[] = {
    // The handler made it as thin-edge.io's user: the plug-in takes it over.
    {"made_by_the_handler", "daemon", int(kHostUser), kStandInThinEdgeUid, kStandInThinEdgeUid,
     01770, kStandInThinEdgeUid, 01770},
    {"left_open_by_an_older_version", "daemon", -1, 0, 0, 01777, kStandInThinEdgeUid, 01770},
    // Without a thin-edge.io account the handler runs as root or the host's user.
    {"no_thin_edge_account", "no-such-user-here", -1, 0, 0, 01777, 0, 0700},
};

class SpoolAccess : public IntakeFixture, public ::testing::WithParamInterface<AccessCase> { };

TEST_P(SpoolAccess, OwnerGroupAndModeAreTheHostsAndThinEdgesOnEveryPass)
{
    const AccessCase &row = GetParam();
    CumulocityInternal::setTrustedSpoolWritersForTesting(row.hostUid,
                                                         QString::fromUtf8(row.thinEdgeUser));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), row.startOwner, row.startGroup), 0);
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), row.startMode), 0);
    const uid_t owner = CumulocityInternal::spoolHostUid();

    ASSERT_TRUE(plugin->ensureCustomOperationFiles(nullptr));
    EXPECT_EQ(statOf(kSpoolDir).st_uid, owner);
    EXPECT_EQ(statOf(kSpoolDir).st_gid, row.group);
    EXPECT_EQ(fileMode(kSpoolDir), row.mode);

    // Opened up again behind its back: the next read closes it before reading.
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 0777), 0);
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), row.startOwner, 4321), 0);
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-a.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("1")});
    EXPECT_EQ(statOf(kSpoolDir).st_uid, owner);
    EXPECT_EQ(statOf(kSpoolDir).st_gid, row.group == 0 ? gid_t(4321) : row.group);
    EXPECT_EQ(fileMode(kSpoolDir), row.mode);
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, SpoolAccess, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase> &info) {
                             return std::string(info.param.label);
                         });

// The spool directory's rule, shared with the diagnostics command's tests
// (tests/data/shared_cases.json). A host that is not root can hand the
// directory to thin-edge.io's group only when its user is a member; otherwise
// the directory stays open to every user as before, or the handler could no
// longer spool.
mode_t sharedMode(const QString &name)
{
    if (name == QLatin1String("spool_mode"))
        return CumulocityInternal::kSpoolMode;
    if (name == QLatin1String("spool_open_mode"))
        return CumulocityInternal::kSpoolOpenMode;
    EXPECT_EQ(name, QLatin1String("spool_private_mode"));
    return CumulocityInternal::kSpoolPrivateMode;
}

class SpoolRule : public IntakeFixture, public ::testing::WithParamInterface<SharedCase> { };

TEST_P(SpoolRule, OwnerGroupAndModeFollowTheHostsRights)
{
    const QJsonObject &row = GetParam().row;
    const QString host = row[QLatin1String("host")].toString();
    CumulocityInternal::setTrustedSpoolWritersForTesting(-1, thinEdgeUserOf(row));
    const uid_t owner = host == QLatin1String("root") ? 0 : kHostUser;
    ASSERT_EQ(::chown(qPrintable(kSpoolDir), owner, owner), 0);
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 0755), 0);
    if (host == QLatin1String("root")) {
        deliver(device); // opens the directory, as every pass does
    } else {
        const bool member = host == QLatin1String("member");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t groups[] = {kStandInThinEdgeUid};
            if (::setgroups(member ? 1 : 0, groups) != 0 || ::setgid(kHostUser) != 0
                || ::setuid(kHostUser) != 0)
                ::_exit(3);
            deliver(device);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(statOf(kSpoolDir).st_uid, owner);
    EXPECT_EQ(statOf(kSpoolDir).st_gid,
              row[QLatin1String("grouped")].toBool() ? gid_t(kStandInThinEdgeUid) : gid_t(owner));
    EXPECT_EQ(fileMode(kSpoolDir), sharedMode(row[QLatin1String("mode")].toString()));
}

INSTANTIATE_TEST_SUITE_P(SharedCases, SpoolRule,
                         ::testing::ValuesIn(sharedCases("spool_directory")), sharedCaseName);

// Swapped for a symlink to a victim at the moment after its check: every
// change and every read still goes to the directory that was judged.
class SwappedSpoolDirectory : public IntakeFixture {
protected:
    void TearDown() override
    {
        CumulocityInternal::setCheckMomentHookForTesting({});
        for (const QString &path : {kSpoolDir, kMoved, kVictim})
            removePath(path);
        IntakeFixture::TearDown();
    }

    void swapAfterCheckFor(const QString &victim)
    {
        CumulocityInternal::setCheckMomentHookForTesting([this, victim](const char *moment) {
            if (qstrcmp(moment, "spool-directory") != 0 || swapped)
                return;
            swapped = true;
            ASSERT_EQ(::rename(qPrintable(kSpoolDir), qPrintable(kMoved)), 0);
            ASSERT_EQ(::symlink(qPrintable(victim), qPrintable(kSpoolDir)), 0);
        });
    }

    const QString kMoved = QStringLiteral("/var/tmp/moved-spool");
    const QString kVictim = QStringLiteral("/var/tmp/victim");
    bool swapped = false;
};

TEST_F(SwappedSpoolDirectory, TheVictimOfAPassKeepsItsOwnerAndMode)
{
    ASSERT_TRUE(writeFile(kVictim, "secret"));
    ASSERT_EQ(::chown(qPrintable(kVictim), kHostUser, kHostUser), 0);
    ASSERT_EQ(::chmod(qPrintable(kVictim), 0600), 0);
    ASSERT_EQ(::chmod(qPrintable(kSpoolDir), 0755), 0);
    swapAfterCheckFor(kVictim);

    plugin->ensureCustomOperationFiles(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(fileMode(kVictim), mode_t(0600));
    EXPECT_EQ(statOf(kVictim).st_uid, kHostUser);
    EXPECT_EQ(statOf(kVictim).st_gid, kHostUser);
    // The change went to the directory that was judged.
    EXPECT_EQ(fileMode(kMoved), mode_t(0700));
}

TEST_F(SwappedSpoolDirectory, AReadTakesNothingFromTheVictim)
{
    ASSERT_TRUE(QDir().mkpath(kVictim));
    ASSERT_EQ(::chmod(qPrintable(kVictim), 0755), 0);
    const QString planted = kVictim + QStringLiteral("/cmd-1-a.json");
    ASSERT_TRUE(
        writeFile(planted, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    swapAfterCheckFor(kVictim);

    EXPECT_TRUE(deliver(device).isEmpty());
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(QFileInfo::exists(planted));
    EXPECT_EQ(fileMode(kVictim), mode_t(0755));
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
}

// A command file with a second name (a hard link) could be delivered once per
// name, or again later from a link kept elsewhere: it is not delivered at all.
struct LinkCase {
    const char *label;
    const char *secondName; // in the spool directory when relative
};

const LinkCase kLinkCases[] = {
    {"second_name_in_the_spool", "cmd-2-b.json"},
    {"link_kept_elsewhere", "/var/tmp/kept-link.json"},
};

class LinkedSpoolFile : public IntakeFixture, public ::testing::WithParamInterface<LinkCase> {
protected:
    void TearDown() override
    {
        removePath(QStringLiteral("/var/tmp/kept-link.json"));
        IntakeFixture::TearDown();
    }
};

TEST_P(LinkedSpoolFile, IsNotDelivered)
{
    const QString second = QString::fromUtf8(GetParam().secondName);
    const bool inSpool = !second.startsWith(QLatin1Char('/'));
    const QString name = QStringLiteral("cmd-1-a.json");
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("1"))));
    ASSERT_EQ(::link(qPrintable(kSpoolDir + QLatin1Char('/') + name),
                     qPrintable(inSpool ? kSpoolDir + QLatin1Char('/') + second : second)),
              0);

    EXPECT_TRUE(deliver(device).isEmpty());
    QStringList expected{
        QStringLiteral("Discarding Cumulocity write command file with more than one link: ")
        + name};
    if (inSpool)
        expected.append(
            QStringLiteral("Discarding Cumulocity write command file with more than one link: ")
            + second);
    EXPECT_EQ(warnings(), expected);
    EXPECT_TRUE(spoolEntries().isEmpty());
    // The other name is not the plug-in's to remove, nor delivered later.
    EXPECT_EQ(QFileInfo::exists(second), !inSpool);
    EXPECT_TRUE(deliver(device).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, LinkedSpoolFile, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase> &info) {
                             return std::string(info.param.label);
                         });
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
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("once"))));
    hold(name);

    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("once")});
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-2-next.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("next"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("next")});
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(),
              QStringList{QStringLiteral("Cumulocity write command file cannot be removed; it "
                                         "is taken in once and ignored from now on: ")
                          + name});
    EXPECT_EQ(spoolEntries(), QStringList{name});
}

TEST_F(HeldFile, AnUntrustedFileThatStaysIsSkippedAndSaidOnce)
{
    const QString name = QStringLiteral("cmd-1-planted.json");
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("evil"))));
    ASSERT_EQ(::chown(qPrintable(kSpoolDir + QLatin1Char('/') + name), kOtherUser, kOtherUser), 0);
    hold(name);

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(),
              QStringList{QStringLiteral("Ignoring Cumulocity write command file of untrusted "
                                         "user id 65534, which cannot be removed: ")
                          + name});
}

TEST_F(HeldFile, AFileReplacedUnderTheSameNameIsANewCommand)
{
    const QString name = QStringLiteral("cmd-1-held.json");
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("first"))));
    hold(name);
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("first")});

    // Released and gone, the name is forgotten; a new file of that name counts.
    ASSERT_EQ(::umount2(qPrintable(held.takeFirst()), MNT_DETACH), 0);
    ASSERT_TRUE(QFile::remove(kSpoolDir + QLatin1Char('/') + name));
    EXPECT_TRUE(deliver(device).isEmpty());
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("second"))));
    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("second")});
}

} // namespace

// Where earlier versions spooled, in /tmp: what an earlier handler left there
// before the host restarted on this version reaches the host, judged as the
// spool directory is, and nothing else there is changed.
class EarlierSpoolDirectory : public HeldFile {
protected:
    void SetUp() override
    {
        HeldFile::SetUp();
        ASSERT_TRUE(QDir().mkpath(kEarlierSpoolDir));
        ASSERT_EQ(::chmod(qPrintable(kEarlierSpoolDir), 01770), 0);
    }

    static bool writeEarlierFile(const QString &name, const QString &value)
    {
        return writeFile(kEarlierSpoolDir + QLatin1Char('/') + name,
                         spoolCommand(kDeviceId, QStringLiteral("Valve"), value));
    }

    static QStringList earlierEntries()
    {
        return QDir(kEarlierSpoolDir)
            .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
};

TEST_F(EarlierSpoolDirectory, WritesLeftThereReachTheHostBeforeNewerOnes)
{
    ASSERT_TRUE(writeEarlierFile(QStringLiteral("cmd-2-old.json"), QStringLiteral("old")));
    ASSERT_TRUE(
        writeSpoolFile(QStringLiteral("cmd-1-new.json"),
                       spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("new"))));

    EXPECT_EQ(values(deliver(device)), QStringList({QStringLiteral("old"), QStringLiteral("new")}));
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
    // Taken and removed; its mode stays, and the record is kept in the spool directory only.
    EXPECT_EQ(earlierEntries(), QStringList());
    EXPECT_EQ(fileMode(kEarlierSpoolDir), mode_t(01770));
    EXPECT_TRUE(
        QFileInfo::exists(kSpoolDir + QLatin1Char('/') + CumulocityInternal::kIntakeRecordName));
}

TEST_F(EarlierSpoolDirectory, AnUntrustedFileThereIsDiscardedAsInTheSpoolDirectory)
{
    const QString name = QStringLiteral("cmd-1-planted.json");
    ASSERT_TRUE(writeEarlierFile(name, QStringLiteral("evil")));
    ASSERT_EQ(
        ::chown(qPrintable(kEarlierSpoolDir + QLatin1Char('/') + name), kOtherUser, kOtherUser), 0);

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(warnings(),
              QStringList{QStringLiteral("Discarding Cumulocity write command file of untrusted "
                                         "user id 65534: ")
                          + name});
    EXPECT_EQ(earlierEntries(), QStringList());
}

// Anyone may create the path in /tmp: a directory no trusted writer made, or
// a link, is neither read nor changed, and not worth a warning (no trusted
// handler ever spooled into it).
struct UntrustedEarlierCase {
    const char *label;
    void (*plant)();
};

const UntrustedEarlierCase kUntrustedEarlierCases[] = {
    {"another_users_directory",
     [] { ASSERT_EQ(::chown(qPrintable(kEarlierSpoolDir), kOtherUser, kOtherUser), 0); }},
    {"symbolic_link",
     [] {
         ASSERT_EQ(::rename(qPrintable(kEarlierSpoolDir), "/tmp/elsewhere-spool"), 0);
         ASSERT_EQ(::symlink("/tmp/elsewhere-spool", qPrintable(kEarlierSpoolDir)), 0);
     }},
};

class UntrustedEarlierSpoolDirectory : public EarlierSpoolDirectory,
                                       public ::testing::WithParamInterface<UntrustedEarlierCase> {
protected:
    void TearDown() override
    {
        removePath(QStringLiteral("/tmp/elsewhere-spool"));
        EarlierSpoolDirectory::TearDown();
    }
};

TEST_P(UntrustedEarlierSpoolDirectory, IsNeitherReadNorChanged)
{
    ASSERT_TRUE(writeEarlierFile(QStringLiteral("cmd-1-a.json"), QStringLiteral("1")));
    GetParam().plant();

    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(earlierEntries(), QStringList{QStringLiteral("cmd-1-a.json")});
    EXPECT_EQ(fileMode(QFileInfo(kEarlierSpoolDir).canonicalFilePath()), mode_t(01770));
}

INSTANTIATE_TEST_SUITE_P(Table, UntrustedEarlierSpoolDirectory,
                         ::testing::ValuesIn(kUntrustedEarlierCases),
                         [](const ::testing::TestParamInfo<UntrustedEarlierCase> &info) {
                             return std::string(info.param.label);
                         });

// Where /var/tmp is /tmp (a link on some systems), both names open the spool
// directory itself: it is read once, so a command whose file stays is still
// taken in once.
TEST_F(EarlierSpoolDirectory, ThatIsTheSpoolDirectoryItselfIsReadOnce)
{
    ASSERT_EQ(
        ::mount(qPrintable(kSpoolDir), qPrintable(kEarlierSpoolDir), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    held.append(kEarlierSpoolDir);
    const QString name = QStringLiteral("cmd-1-held.json");
    ASSERT_TRUE(writeSpoolFile(
        name, spoolCommand(kDeviceId, QStringLiteral("Valve"), QStringLiteral("once"))));
    hold(name);

    EXPECT_EQ(values(deliver(device)), QStringList{QStringLiteral("once")});
    EXPECT_TRUE(deliver(device).isEmpty());
    EXPECT_EQ(spoolEntries(), QStringList{name});
}
