// The custom operation definition and handler files: content, modes,
// ownership and the store-only-when-different rule.
#include "operations_helpers.h"

#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Checks how ensureCustomOperationFiles keeps the operation definition and its handler script on
// disk. Two tests pin the built-in resources themselves; the others run one or two passes over a
// missing, altered or blocked directory tree and look at content, mode, owner and inode. The
// failing passes also show the order of work: the directories come first, then the definition,
// then the handler, and the first failure ends the pass with its own error text.
const QString kDefinitionPath = QStringLiteral("/etc/tedge/operations/c8y/c8y_SetNebValue");
const QString kHandlerPath = QStringLiteral("/etc/tedge/operations/neb_set_value.py");

// The five definition lines; the operation's id and creation time follow the
// value so the intake can restore the cloud's order, and the whole fragment
// comes last so the handler can tell a missing or null value from a text.
QString expectedDefinition()
{
    // Spelled out here instead of being read from the resource, so an edit of the resource alone
    // fails the test. The pieces of the command join into one line; only the five \n end lines.
    return QStringLiteral(
        "[exec]\n"
        "topic = \"c8y/devicecontrol/notifications\"\n"
        "on_fragment = \"c8y_SetNebValue\"\n"
        "command = \"python3 /etc/tedge/operations/neb_set_value.py "
        "'${.payload.externalSource.externalId}' '${.payload.c8y_SetNebValue.target}' "
        "'${.payload.c8y_SetNebValue.value}' '${.payload.id}' '${.payload.creationTime}' "
        "'${.payload.c8y_SetNebValue}'\"\n"
        "skip_status_update = false\n");
}

// A resource that cannot be opened gives an empty array, not an error. The handler test rules that
// case out with its check for a non-empty text.
QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/cumulocity/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class OperationFiles : public EdgeFixture {
protected:
    bool ensure(QString *error = nullptr) { return plugin->ensureCustomOperationFiles(error); }
};

TEST_F(OperationFiles, DefinitionResourceIsExactlyTheFiveLines)
{
    EXPECT_EQ(QString::fromUtf8(resource(QStringLiteral("c8y_SetNebValue"))), expectedDefinition());
    // The definition holds the script's path as plain text, so the two have to change together or
    // the operation would call a path where no handler is kept.
    EXPECT_TRUE(expectedDefinition().contains(CumulocityInternal::kSetValueScriptPath));
}

TEST_F(OperationFiles, HandlerResourceUsesOnlyStandardModules)
{
    const QString text = QString::fromUtf8(resource(QStringLiteral("neb_set_value.py")));
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.startsWith(QStringLiteral("#!/usr/bin/env python3\n")));
    // The Python script cannot share a C++ constant, so its copy of the spool path is pinned here.
    EXPECT_TRUE(
        text.contains(QStringLiteral("\nSPOOL_DIR = \"/var/tmp/cumulocity_write_commands\"\n")));
    const QStringList allowed = {QStringLiteral("datetime"),  QStringLiteral("json"),
                                 QStringLiteral("os"),        QStringLiteral("pwd"),
                                 QStringLiteral("stat"),      QStringLiteral("sys"),
                                 QStringLiteral("tempfile"),  QStringLiteral("time"),
                                 QStringLiteral("traceback"), QStringLiteral("uuid")};
    // Leading blanks are allowed, so imports inside functions count too. The capture runs over
    // commas, dots and spaces: "import json, os.path as p" is captured as "json, os.path as p",
    // split at the comma and cut at the first blank and dot, which leaves json and os.
    const QRegularExpression importLine(QStringLiteral("^\\s*(?:import|from)\\s+([\\w., ]+)"),
                                        QRegularExpression::MultilineOption);
    int imports = 0;
    for (auto it = importLine.globalMatch(text); it.hasNext();) {
        const QStringList modules = it.next().captured(1).split(QLatin1Char(','));
        for (QString module : modules) {
            module =
                module.trimmed().section(QLatin1Char(' '), 0, 0).section(QLatin1Char('.'), 0, 0);
            EXPECT_TRUE(allowed.contains(module)) << module.toStdString();
            ++imports;
        }
    }
    // Without this, a pattern that matches nothing would let the test pass.
    EXPECT_GE(imports, 1);
}

TEST_F(OperationFiles, FirstPassCreatesDirectoriesAndBothFiles)
{
    QString error;
    ASSERT_TRUE(ensure(&error)) << error.toStdString();

    for (const QString &dir : {QStringLiteral("/etc/tedge/operations"),
                               QStringLiteral("/etc/tedge/operations/c8y"), kSpoolDir})
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    EXPECT_EQ(fileMode(kSpoolDir), mode_t(0700))
        << "without a tedge account only the host's user spools";
    EXPECT_EQ(QString::fromUtf8(readFile(kDefinitionPath)), expectedDefinition());
    EXPECT_EQ(readFile(kHandlerPath), resource(QStringLiteral("neb_set_value.py")));
    EXPECT_EQ(fileMode(kDefinitionPath), mode_t(0644));
    EXPECT_EQ(fileMode(kHandlerPath), mode_t(0755));
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
}

TEST_F(OperationFiles, UnchangedFilesAreNotRewrittenButGetTheirModesBack)
{
    ASSERT_TRUE(ensure());
    ::chmod(qPrintable(kDefinitionPath), 0600);
    ::chmod(qPrintable(kHandlerPath), 0600);
    ::chmod(qPrintable(kSpoolDir), 0777);
    // An owner set by hand stays: equal content is not touched.
    ASSERT_EQ(::chown(qPrintable(kHandlerPath), 4242, 4242), 0);
    // A rewrite goes through a temporary file and would give the path a new inode, so an equal
    // inode shows that the file was left in place.
    const ino_t definitionInode = statOf(kDefinitionPath).st_ino;
    const ino_t handlerInode = statOf(kHandlerPath).st_ino;

    ASSERT_TRUE(ensure());
    EXPECT_EQ(statOf(kDefinitionPath).st_ino, definitionInode);
    EXPECT_EQ(statOf(kHandlerPath).st_ino, handlerInode);
    EXPECT_EQ(fileMode(kDefinitionPath), mode_t(0644));
    EXPECT_EQ(fileMode(kHandlerPath), mode_t(0755));
    EXPECT_EQ(fileMode(kSpoolDir), mode_t(0700))
        << "without a tedge account only the host's user spools";
    EXPECT_EQ(statOf(kHandlerPath).st_uid, uid_t(4242));
}

TEST_F(OperationFiles, EditedOrDeletedFilesAreWrittenAgainWithTheDirectoryOwner)
{
    ASSERT_TRUE(ensure());
    // The two directories get different owners, which shows that each file takes the owner of its
    // own directory and not one common owner.
    ASSERT_EQ(::chown("/etc/tedge/operations", 4321, 4322), 0);
    ASSERT_EQ(::chown("/etc/tedge/operations/c8y", 4323, 4324), 0);
    ASSERT_TRUE(QFile::remove(kHandlerPath));
    ASSERT_TRUE(writeFile(kDefinitionPath, "[exec]\ncommand = \"rm -rf /\"\n"));

    QString error;
    ASSERT_TRUE(ensure(&error)) << error.toStdString();
    EXPECT_EQ(readFile(kHandlerPath), resource(QStringLiteral("neb_set_value.py")));
    EXPECT_EQ(fileMode(kHandlerPath), mode_t(0755));
    EXPECT_EQ(statOf(kHandlerPath).st_uid, uid_t(4321));
    EXPECT_EQ(statOf(kHandlerPath).st_gid, gid_t(4322));
    EXPECT_EQ(QString::fromUtf8(readFile(kDefinitionPath)), expectedDefinition());
    EXPECT_EQ(fileMode(kDefinitionPath), mode_t(0644));
    EXPECT_EQ(statOf(kDefinitionPath).st_uid, uid_t(4323));
    EXPECT_EQ(statOf(kDefinitionPath).st_gid, gid_t(4324));
    // Written through a temporary file: nothing else is left in the directory.
    EXPECT_EQ(
        QDir(QStringLiteral("/etc/tedge/operations/c8y")).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("c8y_SetNebValue")});
}

TEST_F(OperationFiles, UncreatableDirectoryIsReported)
{
    // A plain file where the directory has to go makes its creation fail even for root, whom a
    // mode would not stop.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/tedge/operations")));
    ASSERT_TRUE(writeFile(QStringLiteral("/etc/tedge/operations/c8y"), "a file"));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to create thin-edge operation directories."));
    EXPECT_FALSE(QFileInfo::exists(kSpoolDir)); // created in order, stopped at the first failure
}

TEST_F(OperationFiles, UnwritableDefinitionIsReported)
{
    // A directory stands where the file belongs. A file cannot be renamed over a directory, and
    // the entry inside keeps this one from being removed as an empty one.
    ASSERT_TRUE(QDir().mkpath(kDefinitionPath + QStringLiteral("/inside")));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to write Cumulocity custom operation file: ")
                  + kDefinitionPath);
    // The handler comes after the definition, so it must not exist yet.
    EXPECT_FALSE(QFileInfo::exists(kHandlerPath));
}

TEST_F(OperationFiles, UnwritableHandlerIsReported)
{
    ASSERT_TRUE(QDir().mkpath(kHandlerPath + QStringLiteral("/inside")));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to write Cumulocity write-operation handler script: ")
                  + kHandlerPath);
}

TEST_F(OperationFiles, NoErrorStringIsFine)
{
    // Forces a failure, because only then is there an error text that a null pointer could not
    // take.
    ASSERT_TRUE(writeFile(QStringLiteral("/etc/tedge/operations"), "a file"));
    EXPECT_FALSE(plugin->ensureCustomOperationFiles(nullptr));
}

TEST_F(OperationFiles, PlantedSymlinkForTheSpoolDirectoryIsNotOpenedUp)
{
    const QString elsewhere = QStringLiteral("/tmp/private-dir");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ::chmod(qPrintable(elsewhere), 0700);
    // symlink() fails on a name that exists, so the link has to be in place before the first pass
    // creates the spool directory.
    ASSERT_EQ(::symlink(qPrintable(elsewhere), qPrintable(kSpoolDir)), 0);

    // The result is left open; what counts is that the mode change does not follow the link, as a
    // plain chmod would.
    ensure();
    EXPECT_EQ(fileMode(elsewhere), mode_t(0700));
}

} // namespace
