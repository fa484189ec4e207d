// Helpers for the location, catalogue, operation handler and write intake
// tests: a healthy thin-edge.io machine scripted end to end, host items and
// spool files.
#pragma once

#include "cumulocity_publish_testing.h"
#include "expected_commands.h"
#include "host_records.h"
#include "plugin_fixture.h"
#include "profile_helpers.h"
#include "test_files.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace testsupport {

inline const QString kManagedObjectId = QStringLiteral("4711");

// Every test starts without the files the plug-in leaves in the fixed paths
// (they live on for the rest of the test program otherwise).
inline void removeOperationsLeftovers()
{
    for (const QString &path :
         {kWritableItemsPath, kSpoolDir, kEarlierSpoolDir, QStringLiteral("/etc/tedge/operations")})
        removePath(path);
}

// A fixture whose machine has thin-edge.io installed, the profile onboarded
// for kTenant / kDeviceId and connected, the device visible in the inventory
// and mosquitto_pub as the publisher. `device` is configured for it.
class EdgeFixture : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        CumulocityInternal::resetMqttPublisherForTesting();
        removeOperationsLeftovers();
        setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0, 123), Qt::UTC));
        device = makeDevice(1, kTenant);
        device.settings.insert(QStringLiteral("device_id"), kDeviceId);
        device.settings.insert(QStringLiteral("onboarding_mode"), QStringLiteral("1"));
        scriptHealthyEdge();
    }

    void scriptHealthyEdge()
    {
        scriptRunningMachine(host);
        provisionCertificate(host);
        writeBridgeConfig();
        host.onCommand(kListingCommand, profileListing(kTenant, kDeviceId));
        host.onCommand(kConnectionTestCommand, kPassingTestOutput);
        host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("200"));
        host.onCommand(managedObjectIdLine(kDeviceId), kManagedObjectId + QLatin1Char('\n'));
    }

    void TearDown() override
    {
        CumulocityInternal::resetMqttPublisherForTesting();
        PluginFixture::TearDown();
    }

    // Commands that reached the cloud side: publishes and proxy requests.
    QStringList publishes() const
    {
        return host.commandsMatching(QStringLiteral("^mosquitto_pub "));
    }

    DeviceInstancePlugin device;
};

// The writable-item table behind every target-naming test: the intake
// resolves these targets to these items, and the handler, reading the
// catalogue the plug-in wrote for the same items, accepts exactly the targets
// that resolve. Device 1, plug-in id 7.
inline QList<ItemInstancePlugin> resolutionItems()
{
    return {
        makeItem(11, QStringLiteral("valve"), QStringLiteral("Valve")),
        makeItem(12, QString(), QStringLiteral("Setpoint"), 1),
        makeItem(13, QStringLiteral(" pump "), QStringLiteral("Pump")),
        makeItem(14, QStringLiteral("dup-a"), QStringLiteral("Twin")),
        makeItem(15, QStringLiteral("dup-b"), QStringLiteral(" Twin ")),
        makeItem(16, QStringLiteral("ro"), QStringLiteral("ReadOnly"), 2),
        makeItem(17, QStringLiteral("off"), QStringLiteral("Disabled"), 0, false),
        makeItem(18, QStringLiteral("1_TELEMETRY"), QStringLiteral("Telemetry")),
        makeItem(19, QStringLiteral("x19"), QStringLiteral("uid:")),
        makeItem(21, QStringLiteral("Heater"), QStringLiteral("Boiler")),
        makeItem(22, QStringLiteral("h2"), QStringLiteral("Heater")),
    };
}

struct TargetCase {
    const char *target;
    int itemId;
};

inline const TargetCase kTargetCases[] = {
    {"uid:valve", 11},
    {"  uid:valve  ", 11},
    {"uid:  valve ", 11}, // the rest after "uid:" is trimmed
    {"valve", 11}, // bare uid
    {"Valve", 11}, // unique name
    {"VALVE", -1}, // case-sensitive
    {"neb:7:1:12", 12}, // target id of a uid-less item
    {"Setpoint", 12},
    {"neb:7:1:11", -1}, // item 11 has a uid, so that is not its target id
    {"uid:pump", 13}, // target id uses the trimmed uid
    {"pump", 13},
    {"Pump", 13},
    {"Twin", -1}, // ambiguous name (trimmed names compared)
    {"dup-b", 15},
    {"ro", -1}, // read only: never a target
    {"uid:ro", -1},
    {"ReadOnly", -1},
    {"off", -1}, // disabled: never a target
    {"Disabled", -1},
    {"1_TELEMETRY", -1}, // the device's own internal item
    {"uid:1_TELEMETRY", -1},
    {"uid:   ", 19}, // nothing after "uid:": resolved by the name "uid:"
    {"Heater", 21}, // a uid wins over another item's name
    {"Boiler", 21},
    {"uid:nothing", -1},
    {"", -1},
    {"   ", -1},
};

// Writes a spool file as the handler would leave it.
inline bool writeSpoolFile(const QString &name, const QByteArray &content)
{
    return writeFile(kSpoolDir + QLatin1Char('/') + name, content);
}

inline QByteArray spoolCommand(const QString &externalId, const QString &target,
                               const QJsonValue &value)
{
    QJsonObject object;
    object.insert(QStringLiteral("device_external_id"), externalId);
    object.insert(QStringLiteral("target"), target);
    object.insert(QStringLiteral("value"), value);
    object.insert(QStringLiteral("created_at"), 1772359200.5);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A spool file as the handler leaves it for an operation that carried its
// id and creation time.
inline QByteArray spoolOrderedCommand(const QString &externalId, const QString &target,
                                      const QString &value, const QString &operationId,
                                      const QString &creationTime)
{
    QJsonObject object = QJsonDocument::fromJson(spoolCommand(externalId, target, value)).object();
    object.insert(QStringLiteral("operation_id"), operationId);
    object.insert(QStringLiteral("creation_time"), creationTime);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline const QString kOtherDeviceId = QStringLiteral("gateway-2");

// Two devices with the resolution table's items on the first, a trusted spool
// directory and the trust rule back to the real one after each test. The
// intake's memory of the directory's verdict and of settled entries is class
// wide, so each test starts from a read of an empty, trusted directory.
class IntakeFixture : public EdgeFixture {
protected:
    void SetUp() override
    {
        EdgeFixture::SetUp();
        device.items = resolutionItems();
        other = makeDevice(2, kTenant);
        other.settings.insert(QStringLiteral("device_id"), kOtherDeviceId);
        other.items = {makeItem(31, QStringLiteral("fan"), QStringLiteral("Fan"))};
        host.devices = {device, other};
        QDir().mkpath(kSpoolDir);
        plugin->collectPendingWriteCommands();
        host.clearRecords();
    }

    void TearDown() override
    {
        CumulocityInternal::setTrustedSpoolWritersForTesting(-1, QString());
        EdgeFixture::TearDown();
    }

    QList<DataItem> deliver(const DeviceInstancePlugin &subject)
    {
        LogList list;
        list.device = subject;
        EXPECT_TRUE(plugin->dequeuePendingWriteCommands(&list));
        return list.dataItems;
    }

    static QStringList values(const QList<DataItem> &items)
    {
        QStringList texts;
        for (const DataItem &item : items)
            texts.append(item.values.value(QStringLiteral("value")));
        return texts;
    }

    QStringList warnings() const { return host.logMessages(QStringLiteral("warning")); }

    DeviceInstancePlugin other;
};

// The entries of the spool directory besides the plug-in's own record of its
// passes (CumulocityInternal::kIntakeRecordName).
inline QStringList spoolEntries()
{
    QStringList entries = QDir(kSpoolDir).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    entries.removeAll(CumulocityInternal::kIntakeRecordName);
    return entries;
}

} // namespace testsupport
