// The table of cases the C++ unit tests and the Python tests share
// (tests/data/shared_cases.json): the rules the plug-in has in common with its
// handler, its shim and the diagnostics command.
#pragma once

#include "cumulocity_internal.h"
#include "identity_helpers.h"
#include "real_commands.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct SharedCase {
    std::string label;
    QJsonObject row;
};

inline void PrintTo(const SharedCase &sharedCase, std::ostream *os)
{
    *os << sharedCase.label;
}

// The cases of one section of the table; none when the table cannot be read,
// which GoogleTest reports as a suite without instances.
inline std::vector<SharedCase> sharedCases(const char *section)
{
    QFile file(QStringLiteral(NEB_SOURCE_DIR "/tests/data/shared_cases.json"));
    std::vector<SharedCase> cases;
    if (!file.open(QIODevice::ReadOnly))
        return cases;
    const QJsonArray rows = QJsonDocument::fromJson(file.readAll())
                                .object()
                                .value(QLatin1String(section))
                                .toObject()
                                .value(QLatin1String("cases"))
                                .toArray();
    for (const QJsonValue &row : rows)
        cases.push_back({row[QLatin1String("label")].toString().toStdString(), row.toObject()});
    return cases;
}

inline std::string sharedCaseName(const ::testing::TestParamInfo<SharedCase> &info)
{
    return info.param.label;
}

// A text of the table with "{profile}" standing for the connector's profile.
inline QString sharedCaseText(const QJsonValue &value)
{
    return value.toString().replace(QLatin1String("{profile}"),
                                    CumulocityInternal::kDefaultProfile);
}

// Starts a row of the mapper cases as a real process: a stand-in named like
// its program (the script an interpreter runs, when the row names one), in a
// directory off PATH so that a stand-in named "sh" or "tail" shadows nothing,
// as root or as another user, with the row's TEDGE_CLOUD_PROFILE.
inline void startMapperCase(const StandInPath &bin, ProcessSet &processes, const QJsonObject &row)
{
    QStringList argv;
    for (const QJsonValue &argument : row[QLatin1String("argv")].toArray())
        argv << sharedCaseText(argument);
    static const QStringList interpreters = {QStringLiteral("python3"), QStringLiteral("sh"),
                                             QStringLiteral("bash")};
    if (argv.size() > 1 && interpreters.contains(QFileInfo(argv.first()).fileName())
        && !argv.at(1).startsWith(QLatin1Char('-')))
        argv.removeFirst(); // the stand-ins are run by their interpreter anyway
    ASSERT_TRUE(QDir().mkpath(bin.file(QStringLiteral("lookalikes"))));
    const QString program =
        bin.addSleeper(QStringLiteral("lookalikes/") + QFileInfo(argv.takeFirst()).fileName());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TEDGE_CLOUD_PROFILE"));
    if (row.contains(QLatin1String("environment_profile")))
        environment.insert(QStringLiteral("TEDGE_CLOUD_PROFILE"),
                           sharedCaseText(row[QLatin1String("environment_profile")]));
    if (row[QLatin1String("owner")].toString() != QLatin1String("other")) {
        ASSERT_TRUE(processes.start(program, argv, environment));
        return;
    }
    for (const QString &directory : {bin.path(), QFileInfo(program).absolutePath()})
        ASSERT_EQ(::chmod(directory.toLocal8Bit().constData(), 0755), 0);
    ASSERT_TRUE(processes.start(QStringLiteral("setpriv"),
                                QStringList{QStringLiteral("--reuid=65534"),
                                            QStringLiteral("--regid=65534"),
                                            QStringLiteral("--clear-groups"), program}
                                    + argv,
                                environment));
    // Started once its command line is the stand-in's, no longer setpriv's.
    ASSERT_TRUE(identity::waitUntil([&]() {
        return !neb::runShell(QStringLiteral("pgrep -u 65534 -f ")
                              + CumulocityInternal::shellQuoteValue(program))
                    .output.trimmed()
                    .isEmpty();
    }));
}

} // namespace testsupport
