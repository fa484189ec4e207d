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

// Returns a marker instead of an empty array when the file can't be opened, so a comparison with
// empty content passes only if the file really exists and is empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Keeps the permission bits together with set-uid, set-gid and sticky (07777) and drops the file
// type. It uses stat, so a symbolic link reports the mode of its target. A failed call gives
// mode_t(-1), which no masked mode can equal.
mode_t modeOf(const QString &path)
{
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    return status.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so each one starts in its own empty
// directory, which QTemporaryDir removes again on destruction.
class WriteWholeFileTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body. Without it an invalid directory would have an
    // empty path, and "/new.json" would land in the file system root.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QStringList entries() const
    {
        // Hidden and System bring dot files and dangling links into the list, so a leftover
        // temporary file shows up whatever it is called. Sorting by name gives the comparisons a
        // fixed order.
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }

    QTemporaryDir dir;
};

TEST_F(WriteWholeFileTest, WritesNewFileWithExactBytes)
{
    const QString path = dir.path() + "/new.json";
    // The length is given because the text contains a NUL byte, at which the constructor would
    // otherwise stop: 7 bytes of JSON, a line feed, the NUL and "tail" make 13.
    QByteArray content("{\"a\":1}\n\0tail", 13);
    // Two bytes above 0x7f (the UTF-8 form of ü) show that the content isn't converted on its way
    // to the file.
    content.append("\xc3\xbc");
    EXPECT_TRUE(writeWholeFile(path, content));
    EXPECT_EQ(readAll(path), content);
    EXPECT_EQ(entries(), QStringList{"new.json"}); // no temporary file left
}

TEST_F(WriteWholeFileTest, ReplacesLongerContentWhole)
{
    const QString path = dir.path() + "/f";
    // Starts with 4096 bytes so that a write which failed to drop the old tail would leave x's
    // behind "short".
    ASSERT_TRUE(writeWholeFile(path, QByteArray(4096, 'x')));
    EXPECT_TRUE(writeWholeFile(path, "short"));
    EXPECT_EQ(readAll(path), QByteArray("short"));
    // Empty content is a valid write: the file must end up empty, not missing. readAll would
    // return its marker for a missing file.
    EXPECT_TRUE(writeWholeFile(path, QByteArray()));
    EXPECT_EQ(readAll(path), QByteArray());
    EXPECT_EQ(entries(), QStringList{"f"});
}

TEST_F(WriteWholeFileTest, ReplacementIsARenameSoOpenReadersKeepTheOldContent)
{
    const QString path = dir.path() + "/state";
    ASSERT_TRUE(writeWholeFile(path, "old content"));
    // The reader is opened before the second write but reads after it. Its descriptor stays bound
    // to the old file, so it sees "old content" only if the path was given a new file instead of
    // being truncated and rewritten in place.
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_TRUE(writeWholeFile(path, "new"));
    EXPECT_EQ(reader.readAll(), QByteArray("old content"));
    EXPECT_EQ(readAll(path), QByteArray("new"));
}

TEST_F(WriteWholeFileTest, AppliesGivenPermissions)
{
    // Each row pairs Qt permission flags with the mode that stat should report. The 0400 row also
    // shows that a requested mode without write permission doesn't stop the content from being
    // written.
    const struct {
        QFileDevice::Permissions permissions;
        mode_t mode;
    } cases[] = {
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner, 0600},
        {QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
             | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
             | QFileDevice::ExeOther,
         0755},
        {QFileDevice::ReadOwner, 0400},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A fresh name per row (p0, p1, p2) makes the first write a creation. The second write in
        // the loop then covers replacement. The chmod to 0666 between them matches no row, so a
        // mode carried over from the old file would be noticed.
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
    // 0640 differs from 0644, the usual result of a 022 umask, so the final check can tell a kept
    // mode from a default one.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    EXPECT_TRUE(writeWholeFile(path, "b"));
    EXPECT_EQ(modeOf(path), mode_t(0640));
}

TEST_F(WriteWholeFileTest, ASymlinkAtThePathIsReplacedNotWrittenThrough)
{
    const QString victim = dir.path() + "/victim";
    ASSERT_TRUE(
        writeWholeFile(victim, "precious", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The link sits where the state file is expected and points at a file that must not change.
    const QString path = dir.path() + "/state.json";
    ASSERT_TRUE(QFile::link(victim, path));

    EXPECT_TRUE(writeWholeFile(path, "{}", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Reading the path back isn't enough, since a write through the link would also yield "{}".
    // The missing link and the unchanged victim prove that the directory entry was replaced.
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readAll(path), QByteArray("{}"));
    EXPECT_EQ(readAll(victim), QByteArray("precious"));
    EXPECT_EQ(modeOf(victim), mode_t(0600));
}

TEST_F(WriteWholeFileTest, NewFileWithoutPermissionsGetsTheUmaskDefault)
{
    // The umask belongs to the whole process, so it is restored before any assertion can leave the
    // test early. That is why the result is held in a variable. The expected mode is 0666 without
    // the bits of 027, which is 0640.
    const mode_t mask = ::umask(027);
    const QString path = dir.path() + "/fresh";
    const bool written = writeWholeFile(path, "x");
    ::umask(mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), mode_t(0640));
}

// One row of the ownership table: the state of the directory and the old file, whether the caller
// passes permissions, and what the new file should look like.
struct OwnershipCase {
    // Also becomes part of the test name, so it must be unique and consist of ASCII letters,
    // digits and underscores.
    const char *label;
    mode_t directoryMode;
    mode_t fileMode; // of the file already there
    mode_t givenMode; // 0: none given
    bool ownerKept; // else the writer (root here) owns the new file
    mode_t expectedMode; // 0: the umask default of a new file
    bool secondName = false; // the file is also linked elsewhere (a planted hard link)
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the row.
void PrintTo(const OwnershipCase &row, std::ostream *os)
{
    *os << row.label;
}

// Joins the directory fixture with the parameter interface, so the test body can use dir and
// entries() as well as GetParam().
class ReplacedFileOwnership : public WriteWholeFileTest,
                              public ::testing::WithParamInterface<OwnershipCase> { };

// A file another user owns (thin-edge.io's configuration, say) keeps its owner,
// group and mode when it is rewritten; in a world-writable directory the file
// may have been planted, so nothing of it is taken over there, nor from a file
// with more than one name.
TEST_P(ReplacedFileOwnership, KeptUnlessTheDirectoryIsShared)
{
    const OwnershipCase &row = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "needs root to give files away";
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), row.directoryMode), 0);
    const QString path = dir.path() + "/system.toml";
    const QByteArray native = QFile::encodeName(path);
    ASSERT_TRUE(writeWholeFile(path, "old"));
    // The ids are neither root's nor equal to each other, so a lost owner, a lost group or a swap
    // of the two is visible. The chmod has to follow the chown, because on Linux a change of owner
    // can clear the set-uid and set-gid bits that some rows need.
    ASSERT_EQ(::chown(native.constData(), 4321, 5432), 0);
    ASSERT_EQ(::chmod(native.constData(), row.fileMode), 0);
    const QString program = dir.path() + "/program";
    if (row.secondName) {
        // Gives the old file a link count of two, and a name through which it can still be
        // inspected after the path has been replaced.
        ASSERT_EQ(::link(native.constData(), QFile::encodeName(program).constData()), 0);
    }

    // Fixes the default mode of a new file at 0644 (0666 without 022), which is the value that
    // rows with an expectedMode of 0 are compared with.
    const mode_t mask = ::umask(022);
    // givenMode acts only as a switch here: any non-zero value passes the same 0644 flags. A row
    // with another given mode would need this call changed too.
    const bool written = row.givenMode
        ? writeWholeFile(path, "new",
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                             | QFileDevice::ReadOther)
        : writeWholeFile(path, "new");
    ::umask(mask);
    ASSERT_TRUE(written);

    struct stat status { };
    // lstat doesn't follow links, so a link left at the path would fail the regular-file check
    // instead of showing its target's data.
    ASSERT_EQ(::lstat(native.constData(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(readAll(path), QByteArray("new"));
    EXPECT_EQ(status.st_uid, row.ownerKept ? 4321u : 0u);
    EXPECT_EQ(status.st_gid, row.ownerKept ? 5432u : 0u);
    EXPECT_EQ(status.st_mode & 07777, row.expectedMode ? row.expectedMode : mode_t(0644));
    if (!row.secondName) {
        EXPECT_EQ(entries(), QStringList{"system.toml"});
        return;
    }
    // The other name still holds the old file, untouched.
    EXPECT_EQ(entries(), (QStringList{"program", "system.toml"}));
    EXPECT_EQ(readAll(program), QByteArray("old"));
    // Reuses status for the second name. The old file must still have its foreign owner and its
    // full mode, including a set-uid bit as in 04755.
    ASSERT_EQ(::lstat(QFile::encodeName(program).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_mode & 07777, row.fileMode);
}

// In a directory only its owner can write to (0755), owner and group survive and set-id bits are
// dropped: 06750 becomes 0750. With 01777 or 0777 the writer becomes owner, and the mode comes
// from the caller or the umask.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedFileOwnership,
    ::testing::Values(OwnershipCase{"OwnerGroupAndModeKept", 0755, 0640, 0, true, 0640},
                      OwnershipCase{"GivenModeWinsOwnerKept", 0755, 0600, 0644, true, 0644},
                      // No file the plug-in writes needs them, and a kept bit is how a
                      // planted link would become a set-id file holding our content.
                      OwnershipCase{"SetIdBitsAreNeverKept", 0755, 06750, 0, true, 0750},
                      // A second name: someone linked a file (a set-uid program, say) here.
                      OwnershipCase{"HardLinkedSetUidProgramHandsOnNothing", 0755, 04755, 0, false,
                                    0, true},
                      OwnershipCase{"StickySharedDirectoryWriterOwns", 01777, 0666, 0, false, 0},
                      OwnershipCase{"SharedDirectoryGivenMode", 0777, 0600, 0644, false, 0644}),
    [](const ::testing::TestParamInfo<OwnershipCase> &info) {
        // Replaces the default numeric suffix, so a single row can be picked by name in a test
        // filter.
        return std::string(info.param.label);
    });

// A writer that may not give files away still keeps the mode of the file it
// replaces, and owns the new one.
TEST_F(WriteWholeFileTest, WithoutRootTheModeIsKept)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to switch to another user";
    // The unprivileged child must be able to create and rename files here, and QTemporaryDir makes
    // its directory accessible to the creator only. The old file goes to root afterwards, so the
    // child replaces a file it doesn't own.
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.path() + "/tedge.toml";
    const QByteArray native = QFile::encodeName(path);
    ASSERT_TRUE(writeWholeFile(path, "old"));
    ASSERT_EQ(::chown(native.constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(native.constData(), 0640), 0);

    // Root can't be regained after setuid, so the switch happens in a child process. The parent
    // stays root for the checks and for later tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first because the process loses the right to do so once setuid
        // succeeds. _exit skips exit handlers and buffers copied from the parent. Status 2 means
        // the switch failed, 1 that the write failed.
        if (::setgid(4321) != 0 || ::setuid(4321) != 0)
            ::_exit(2);
        ::_exit(writeWholeFile(path, "new") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    struct stat info { };
    ASSERT_EQ(::stat(native.constData(), &info), 0);
    EXPECT_EQ(readAll(path), QByteArray("new"));
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0640));
}

TEST_F(WriteWholeFileTest, MissingDirectoryFails)
{
    const QString path = dir.path() + "/missing/dir/file";
    // Parent directories aren't created on demand. The empty listing below shows that not even the
    // first level, "missing", was made.
    EXPECT_FALSE(writeWholeFile(path, "x"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(entries().isEmpty());
}

TEST_F(WriteWholeFileTest, DirectoryInTheWayFailsAndLeavesNoTemporaryFile)
{
    const QString path = dir.path() + "/taken";
    ASSERT_TRUE(QDir().mkdir(path));
    // A regular file can't be renamed over a directory, so this failure can come as late as the
    // last step. The listing proves that whatever was written before it has been removed.
    EXPECT_FALSE(writeWholeFile(path, "x"));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(entries(), QStringList{"taken"});
}

// ---------------------------------------------------------------------------
// The directory's owner for the written file
// ---------------------------------------------------------------------------

struct Owner {
    uid_t uid;
    gid_t gid;
    // Permission and set-id bits without the file type, as ownerOf masks them.
    mode_t mode;
};

// Uses lstat, unlike modeOf, so for a symbolic link it describes the link itself. On failure both
// ids are -1 and the mode is 0, which none of the checks expect.
Owner ownerOf(const QString &path)
{
    struct stat status { };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {uid_t(-1), gid_t(-1), 0};
    return {status.st_uid, status.st_gid, mode_t(status.st_mode & 07777)};
}

// Equals mode 0640, the value the tests below compare with.
const QFileDevice::Permissions kOwnerReadWriteGroupRead =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;

// Works in a subdirectory owned by 1234:2345 while the tests run as root. A file that takes its
// directory's owner can therefore be told from one that keeps its writer's, and the different
// numbers reveal swapped ids.
class DirectoryOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "runs as root inside edge/isolate";
        ASSERT_TRUE(tempDir.isValid());
        parent = tempDir.path() + "/owned";
        ASSERT_TRUE(QDir().mkpath(parent));
        ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), 1234, 2345), 0);
        file = parent + "/file.txt";
    }

    // Sends the tests through the same content, mode and owner setting, so they differ only in the
    // path and in whether an error string is supplied. error may be null.
    bool write(const QString &path, QString *error)
    {
        return writeWholeFile(path, "x", kOwnerReadWriteGroupRead, WholeFileOwner::Directory,
                              error);
    }

    QTemporaryDir tempDir;
    QString parent;
    QString file;
};

TEST_F(DirectoryOwnerTest, FileTakesOwnerAndGroupOfItsDirectoryAndTheGivenMode)
{
    // Filled beforehand to show that a successful write leaves the caller's error text alone.
    QString error = "untouched";
    EXPECT_TRUE(write(file, &error));
    const Owner owner = ownerOf(file);
    EXPECT_EQ(owner.uid, 1234u);
    EXPECT_EQ(owner.gid, 2345u);
    EXPECT_EQ(owner.mode, mode_t(0640));
    EXPECT_EQ(error, "untouched");
}

// A link at the path is replaced, its target keeps owner and mode; a link in
// place of the directory itself is not followed (it would point the write into
// another directory).
TEST_F(DirectoryOwnerTest, SymbolicLinksAreNeverFollowed)
{
    const QString target = tempDir.path() + "/target.txt";
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(target, file));
    EXPECT_TRUE(write(file, nullptr));
    // The target was created by root. Had the write followed the link, the target would have
    // received the directory's owner 1234 and mode 0640.
    EXPECT_EQ(ownerOf(target).uid, 0u);
    EXPECT_EQ(ownerOf(target).mode, mode_t(0600));
    EXPECT_EQ(ownerOf(file).uid, 1234u);
    EXPECT_FALSE(QFileInfo(file).isSymLink());

    const QString parentLink = tempDir.path() + "/parent-link";
    ASSERT_TRUE(QFile::link(parent, parentLink));
    QString error;
    // The real directory exists and would accept the file, so the failure comes from the link
    // alone. The last check looks in the real directory to be sure that nothing arrived there.
    EXPECT_FALSE(write(parentLink + "/other.txt", &error));
    EXPECT_EQ(error, "Failed to stat parent directory: " + parentLink);
    EXPECT_FALSE(QFileInfo::exists(parent + "/other.txt"));
}

TEST_F(DirectoryOwnerTest, MissingDirectoryFailsWithStatText)
{
    const QString missing = tempDir.path() + "/no such dir";
    QString error;
    EXPECT_FALSE(write(missing + "/file.txt", &error));
    EXPECT_EQ(error, "Failed to stat parent directory: " + missing);
    // The failure path must also cope with a caller that wants no error text.
    EXPECT_FALSE(write(missing + "/file.txt", nullptr));
}

// A writer that may not give files away still writes the file, owned by
// itself, and says so.
TEST_F(DirectoryOwnerTest, OwnerThatCannotBeGivenFailsWithAlignText)
{
    // Opens the way for uid 4321: search permission on the outer directory and write permission on
    // the inner one, which belongs to 1234. The only step left to fail is handing over the file.
    ASSERT_EQ(::chmod(QFile::encodeName(tempDir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(parent).constData(), 0777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(4321) != 0 || ::setuid(4321) != 0)
            ::_exit(2);
        QString error;
        // The error text exists only in the child's memory, so it is compared here and the verdict
        // travels back as the exit status.
        const bool written = write(file, &error);
        ::_exit(!written && error == "Failed to align file ownership with parent directory: " + file
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A false result here doesn't mean that nothing was written: the file is in place with full
    // content and the requested mode, owned by the writer.
    EXPECT_EQ(readAll(file), QByteArray("x"));
    EXPECT_EQ(ownerOf(file).uid, 4321u);
    EXPECT_EQ(ownerOf(file).mode, mode_t(0640));
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"file.txt"});
}

TEST_F(DirectoryOwnerTest, NonAsciiPathsWork)
{
    // The blank and the non-ASCII letters, in the directory as well as in the file name, exercise
    // the conversion of paths for system calls.
    const QString dir = tempDir.path() + QString::fromUtf8("/Verzeichnis ü");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 42, 43), 0);
    const QString path = dir + QString::fromUtf8("/dätei");
    EXPECT_TRUE(write(path, nullptr));
    EXPECT_EQ(ownerOf(path).uid, 42u);
    EXPECT_EQ(ownerOf(path).gid, 43u);
}

} // namespace
