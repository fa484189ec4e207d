// Owner and mode changes on files in directories another account may write
// (thin-edge.io's operation directories, the certificate copy's directory):
// whatever that account puts at the path, at the moment between the plug-in's
// check and its change, the change never reaches another file.
#include "identity_helpers.h"
#include "operations_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const QString kDefinitionPath = QStringLiteral("/etc/tedge/operations/c8y/c8y_SetNebValue");
const QString kHandlerPath = QStringLiteral("/etc/tedge/operations/neb_set_value.py");
const QString kVictim = QStringLiteral("/etc/tedge/victim");
const QByteArray kSecret = "root:$6$precious:19000:0:99999:7:::\n";

QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/cumulocity/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct stat statOf(const QString &path)
{
    struct stat status { };
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// The first time the plug-in passes the named moment, the path is replaced by a
// symlink to the victim, as an account that may write the directory could do.
class SwapAtMoment {
public:
    SwapAtMoment(const char *moment, const QString &path)
    {
        const QByteArray wanted(moment);
        const QByteArray native = QFile::encodeName(path);
        CumulocityInternal::setCheckMomentHookForTesting(
            [this, wanted, native](const char *passed) {
                if (swapped || wanted != passed)
                    return;
                swapped = true;
                ::unlink(native.constData());
                ::symlink(QFile::encodeName(kVictim).constData(), native.constData());
            });
    }
    ~SwapAtMoment() { CumulocityInternal::setCheckMomentHookForTesting({}); }

    bool swapped = false;
};

enum class Before {
    Absent, // the plug-in writes the file
    InPlace, // the plug-in only gives it its mode back
    HardLinkToVictim, // a second name of the victim, which holds the very text
};

struct SwapCase {
    const char *label;
    QString path;
    QString directory;
    Before before;
    const char *moment; // nullptr: nothing happens during the pass
    QByteArray text; // what the plug-in keeps at the path
    mode_t mode;
};

void PrintTo(const SwapCase &row, std::ostream *os)
{
    *os << row.label;
}

class FileSwaps : public EdgeFixture, public ::testing::WithParamInterface<SwapCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(identity::isolated()) << "run under edge/isolate";
        identity::wipePrivatePaths();
        EdgeFixture::SetUp();
        ASSERT_TRUE(writeFile(identity::kCertPath, "-----BEGIN CERTIFICATE-----\nMIIB\n"));
    }

    void TearDown() override
    {
        CumulocityInternal::setCheckMomentHookForTesting({});
        EdgeFixture::TearDown();
    }

    // One pass of whatever keeps the file: the operation files, or the
    // certificate copy.
    bool pass(const SwapCase &row)
    {
        QString error;
        const bool ok = row.path == identity::kExportPath
            ? plugin->syncConnectorCertificateExport(nullptr, &error)
            : plugin->ensureCustomOperationFiles(&error);
        lastError = error;
        return ok;
    }

    QString lastError;
};

TEST_P(FileSwaps, TheVictimKeepsItsOwnerAndMode)
{
    const SwapCase &row = GetParam();
    ASSERT_TRUE(pass(row)) << lastError.toStdString();
    ASSERT_EQ(::chown(QFile::encodeName(row.directory).constData(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(row.directory).constData(), 0775), 0);

    const QByteArray victimText = row.before == Before::HardLinkToVictim ? row.text : kSecret;
    ASSERT_TRUE(writeFile(kVictim, victimText));
    ASSERT_EQ(::chmod(qPrintable(kVictim), 0600), 0);
    if (row.before != Before::InPlace) {
        ASSERT_TRUE(QFile::remove(row.path));
    }
    if (row.before == Before::HardLinkToVictim) {
        ASSERT_EQ(::link(qPrintable(kVictim), qPrintable(row.path)), 0);
    }
    const ino_t victimInode = statOf(kVictim).st_ino;

    {
        SwapAtMoment swap(row.moment ? row.moment : "never", row.path);
        pass(row);
        EXPECT_EQ(swap.swapped, row.moment != nullptr) << "the moment was passed";
    }
    const struct stat victim = statOf(kVictim);
    EXPECT_EQ(victim.st_uid, 0u);
    EXPECT_EQ(victim.st_gid, 0u);
    EXPECT_EQ(victim.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(readFile(kVictim), victimText);

    // The next pass leaves the plug-in's own file, with its directory's owner.
    ASSERT_TRUE(pass(row)) << lastError.toStdString();
    const struct stat result = statOf(row.path);
    EXPECT_TRUE(S_ISREG(result.st_mode));
    EXPECT_NE(result.st_ino, victimInode);
    EXPECT_EQ(result.st_nlink, nlink_t(1));
    EXPECT_EQ(readFile(row.path), row.text);
    EXPECT_EQ(result.st_uid, 4321u);
    EXPECT_EQ(result.st_gid, 4322u);
    EXPECT_EQ(result.st_mode & 07777, row.mode);
    EXPECT_EQ(statOf(kVictim).st_mode & 07777, mode_t(0600));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, FileSwaps,
    ::testing::Values(SwapCase{"HandlerWrittenThenSwappedBeforeItsOwner", kHandlerPath,
                               CumulocityInternal::kOperationDir, Before::Absent, "file-owner",
                               resource(QStringLiteral("neb_set_value.py")), 0755},
                      SwapCase{"DefinitionWrittenThenSwappedBeforeItsOwner", kDefinitionPath,
                               CumulocityInternal::kC8yOperationDir, Before::Absent, "file-owner",
                               resource(QStringLiteral("c8y_SetNebValue")), 0644},
                      // The definition is the first file kept, so the first moment is its own.
                      SwapCase{"UnchangedDefinitionSwappedBeforeItsMode", kDefinitionPath,
                               CumulocityInternal::kC8yOperationDir, Before::InPlace, "file-mode",
                               resource(QStringLiteral("c8y_SetNebValue")), 0644},
                      SwapCase{"HardLinkHoldingTheHandlerText", kHandlerPath,
                               CumulocityInternal::kOperationDir, Before::HardLinkToVictim, nullptr,
                               resource(QStringLiteral("neb_set_value.py")), 0755},
                      SwapCase{"CertificateCopyWrittenThenSwappedBeforeItsOwner",
                               identity::kExportPath, identity::kExportDir, Before::Absent,
                               "file-owner", "-----BEGIN CERTIFICATE-----\nMIIB\n", 0644}),
    [](const ::testing::TestParamInfo<SwapCase> &info) { return std::string(info.param.label); });

} // namespace
