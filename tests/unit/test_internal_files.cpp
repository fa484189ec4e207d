// Whole-file writes: complete content, atomic replacement, permissions, and
// clean failure when the file cannot be written.
#include "plugin_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CumulocityInternal;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    return status.st_mode & 07777;
}

class WriteWholeFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                          QDir::Name);
    }

    QTemporaryDir dir;
};

TEST_F(WriteWholeFileTest, WritesNewFileWithExactBytes)
{
    const QString path = dir.path() + "/new.json";
    QByteArray content("{\"a\":1}\n\0tail", 13);
    content.append("\xc3\xbc");
    EXPECT_TRUE(writeWholeFile(path, content));
    EXPECT_EQ(readAll(path), content);
    EXPECT_EQ(entries(), QStringList{"new.json"}); // no temporary file left
}

TEST_F(WriteWholeFileTest, ReplacesLongerContentWhole)
{
    const QString path = dir.path() + "/f";
    ASSERT_TRUE(writeWholeFile(path, QByteArray(4096, 'x')));
    EXPECT_TRUE(writeWholeFile(path, "short"));
    EXPECT_EQ(readAll(path), QByteArray("short"));
    EXPECT_TRUE(writeWholeFile(path, QByteArray()));
    EXPECT_EQ(readAll(path), QByteArray());
    EXPECT_EQ(entries(), QStringList{"f"});
}

TEST_F(WriteWholeFileTest, ReplacementIsARenameSoOpenReadersKeepTheOldContent)
{
    const QString path = dir.path() + "/state";
    ASSERT_TRUE(writeWholeFile(path, "old content"));
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(writeWholeFile(path, "new"));
    EXPECT_EQ(reader.readAll(), QByteArray("old content"));
    EXPECT_EQ(readAll(path), QByteArray("new"));
}

TEST_F(WriteWholeFileTest, AppliesGivenPermissions)
{
    const struct {
        QFileDevice::Permissions permissions;
        mode_t mode;
    } cases[] = {
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner, 0600},
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
             | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther,
         0755},
        {QFileDevice::ReadOwner, 0400},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString path = dir.path() + QString("/p%1").arg(n++);
        EXPECT_TRUE(writeWholeFile(path, "x", c.permissions));
        EXPECT_EQ(modeOf(path), c.mode) << path.toStdString();
        // Rewriting an existing file with other modes applies the new ones.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        EXPECT_TRUE(writeWholeFile(path, "y", c.permissions));
        EXPECT_EQ(modeOf(path), c.mode) << path.toStdString();
        EXPECT_EQ(readAll(path), QByteArray("y"));
    }
}

TEST_F(WriteWholeFileTest, NoPermissionsKeepsTheExistingMode)
{
    const QString path = dir.path() + "/keep";
    ASSERT_TRUE(writeWholeFile(path, "a"));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    EXPECT_TRUE(writeWholeFile(path, "b"));
    EXPECT_EQ(modeOf(path), mode_t(0640));
}

TEST_F(WriteWholeFileTest, ASymlinkAtThePathIsReplacedNotWrittenThrough)
{
    const QString victim = dir.path() + "/victim";
    ASSERT_TRUE(writeWholeFile(victim, "precious", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString path = dir.path() + "/state.json";
    ASSERT_TRUE(QFile::link(victim, path));

    EXPECT_TRUE(writeWholeFile(path, "{}", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readAll(path), QByteArray("{}"));
    EXPECT_EQ(readAll(victim), QByteArray("precious"));
    EXPECT_EQ(modeOf(victim), mode_t(0600));
}

TEST_F(WriteWholeFileTest, NewFileWithoutPermissionsGetsTheUmaskDefault)
{
    const mode_t mask = ::umask(027);
    const QString path = dir.path() + "/fresh";
    const bool written = writeWholeFile(path, "x");
    ::umask(mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), mode_t(0640));
}

struct OwnershipCase {
    const char *label;
    mode_t directoryMode;
    mode_t fileMode;          // of the file already there
    mode_t givenMode;         // 0: none given
    bool ownerKept;           // else the writer (root here) owns the new file
    mode_t expectedMode;      // 0: the umask default of a new file
};

void PrintTo(const OwnershipCase &row, std::ostream *os) { *os << row.label; }

class ReplacedFileOwnership : public WriteWholeFileTest,
                              public ::testing::WithParamInterface<OwnershipCase> {};

// A file another user owns (thin-edge.io's configuration, say) keeps its owner,
// group and mode when it is rewritten; in a world-writable directory the file
// may have been planted, so nothing of it is taken over there.
TEST_P(ReplacedFileOwnership, KeptUnlessTheDirectoryIsShared)
{
    const OwnershipCase &row = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "needs root to give files away";
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), row.directoryMode), 0);
    const QString path = dir.path() + "/system.toml";
    const QByteArray native = QFile::encodeName(path);
    ASSERT_TRUE(writeWholeFile(path, "old"));
    ASSERT_EQ(::chown(native.constData(), 4321, 5432), 0);
    ASSERT_EQ(::chmod(native.constData(), row.fileMode), 0);

    const mode_t mask = ::umask(022);
    const bool written = row.givenMode
        ? writeWholeFile(path, "new", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther)
        : writeWholeFile(path, "new");
    ::umask(mask);
    ASSERT_TRUE(written);

    struct stat status {};
    ASSERT_EQ(::lstat(native.constData(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(readAll(path), QByteArray("new"));
    EXPECT_EQ(status.st_uid, row.ownerKept ? 4321u : 0u);
    EXPECT_EQ(status.st_gid, row.ownerKept ? 5432u : 0u);
    EXPECT_EQ(status.st_mode & 07777, row.expectedMode ? row.expectedMode : mode_t(0644));
    EXPECT_EQ(entries(), QStringList{"system.toml"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedFileOwnership,
    ::testing::Values(
        OwnershipCase{"OwnerGroupAndModeKept", 0755, 0640, 0, true, 0640},
        OwnershipCase{"GivenModeWinsOwnerKept", 0755, 0600, 0644, true, 0644},
        OwnershipCase{"SetIdBitsSurviveTheOwnerChange", 0755, 02750, 0, true, 02750},
        OwnershipCase{"StickySharedDirectoryWriterOwns", 01777, 0666, 0, false, 0},
        OwnershipCase{"SharedDirectoryGivenMode", 0777, 0600, 0644, false, 0644}),
    [](const ::testing::TestParamInfo<OwnershipCase> &info) { return std::string(info.param.label); });

// A writer that may not give files away still keeps the mode of the file it
// replaces, and owns the new one.
TEST_F(WriteWholeFileTest, WithoutRootTheModeIsKept)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to switch to another user";
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.path() + "/tedge.toml";
    const QByteArray native = QFile::encodeName(path);
    ASSERT_TRUE(writeWholeFile(path, "old"));
    ASSERT_EQ(::chown(native.constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(native.constData(), 0640), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(4321) != 0 || ::setuid(4321) != 0)
            ::_exit(2);
        ::_exit(writeWholeFile(path, "new") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    struct stat info {};
    ASSERT_EQ(::stat(native.constData(), &info), 0);
    EXPECT_EQ(readAll(path), QByteArray("new"));
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0640));
}

TEST_F(WriteWholeFileTest, MissingDirectoryFails)
{
    const QString path = dir.path() + "/missing/dir/file";
    EXPECT_FALSE(writeWholeFile(path, "x"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(WriteWholeFileTest, DirectoryInTheWayFailsAndLeavesNoTemporaryFile)
{
    const QString path = dir.path() + "/taken";
    ASSERT_TRUE(QDir().mkdir(path));
    EXPECT_FALSE(writeWholeFile(path, "x"));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(entries(), QStringList{"taken"});
}

} // namespace
