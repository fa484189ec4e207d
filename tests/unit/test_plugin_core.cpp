// test-labels: concurrency
// The plug-in object: registration with the host, start-up, stop, the default
// mapping items, message types and logging.
#include "plugin_fixture.h"

#include <QCoreApplication>

using testsupport::PluginFixture;

namespace {

// One row is compared field by field with the column the plug-in registers. Texts are held as
// plain C strings and converted with fromUtf8 at the comparison, and dataType is an int because
// the column's type is cast to int there.
struct ExpectedColumn {
    const char *name;
    int dataType;
    const char *defaultValue; // nullptr: the host's default device name
    const char *description;
    // Each pair is the shown text first and the stored value second, as in {"Yes", "1"}. An empty
    // list means the column must offer no choices at all.
    QList<QPair<QString, QString>> selection;
};

// Built on the first call and then shared, so no QString is made before main and the loop can ask
// for it on every pass without a copy.
const QList<ExpectedColumn> &expectedColumns()
{
    // The order of rows is part of the expectation: row i is compared with registered column i, so
    // a new column needs its row at the same position.
    static const QList<ExpectedColumn> columns = {
        {"use_child_devices",
         6,
         "1",
         "Create child devices in Cumulocity for each mapped device",
         {{"Yes", "1"}, {"No", "0"}}},
        {"location_lat", 5, "", "Latitude for for positioning (optional)", {}},
        {"location_lng", 5, "", "Longitude for for positioning (optional)", {}},
        {"location_alt", 5, "", "Altitude for positioning (optional)", {}},
        {"device_id", 2, nullptr, "Device identifier used by the Cumulocity connector profile", {}},
        {"onboarding_mode",
         0,
         "1",
         "How this device should onboard to Cumulocity",
         {{"Manual certificate", "0"}, {"One-time password (OTP)", "1"}}},
        {"one_time_password", 2, "", "One-time password used when onboarding mode is OTP", {}},
    };
    return columns;
}

} // namespace

class PluginCoreTest : public PluginFixture { };

// Columns are compared by position, so a changed order fails just as a changed text does.
TEST_F(PluginCoreTest, InitRegistersTheSevenDeviceColumnsWithTheHost)
{
    // Must be set before init: the device_id row has a null default, which stands for this name.
    host.defaultDeviceName = QStringLiteral("gateway-42");
    ASSERT_TRUE(plugin->init());

    // ASSERT ends the test here, as the next line would otherwise dereference an empty optional.
    ASSERT_TRUE(host.initPluginCall.has_value());
    const testsupport::InitPluginCall &call = *host.initPluginCall;
    EXPECT_EQ(call.name, QStringLiteral("cumulocity"));
    EXPECT_EQ(call.number, 24);
    EXPECT_TRUE(call.columns[0].isEmpty());
    EXPECT_TRUE(call.columns[1].isEmpty());
    EXPECT_TRUE(call.columns[3].isEmpty());
    EXPECT_TRUE(call.flags[0]);
    EXPECT_FALSE(call.flags[1]);
    EXPECT_TRUE(call.flags[2]);
    EXPECT_EQ(call.number2, 60);

    // Of the four column lists passed on registration only the one at index 2 is filled; the other
    // three were checked as empty above.
    const QList<DatabaseColumnStructure> &columns = call.columns[2];
    // A differing count must stop the test, since the loop indexes both lists with the same i.
    ASSERT_EQ(columns.size(), expectedColumns().size());
    for (int i = 0; i < columns.size(); ++i) {
        const ExpectedColumn &expected = expectedColumns().at(i);
        const DatabaseColumnStructure &column = columns.at(i);
        // Adds the column's name to a failure in this pass, which would otherwise show only the
        // differing values.
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(column.name, QString::fromUtf8(expected.name));
        EXPECT_EQ(int(column.dataType), expected.dataType);
        EXPECT_EQ(column.number, 0);
        // Null and "" differ here: null expects the host's name, while "" is a real pointer and
        // expects an empty default, as for location_lat.
        EXPECT_EQ(column.defaultValue,
                  expected.defaultValue ? QString::fromUtf8(expected.defaultValue)
                                        : QStringLiteral("gateway-42"));
        EXPECT_EQ(column.description, QString::fromUtf8(expected.description));
        ASSERT_EQ(column.selectionValues.size(), expected.selection.size());
        for (int s = 0; s < expected.selection.size(); ++s) {
            EXPECT_EQ(column.selectionValues.at(s).shownText, expected.selection.at(s).first);
            EXPECT_EQ(column.selectionValues.at(s).storedValue, expected.selection.at(s).second);
        }
    }
    // Registration comes before the device list is asked for.
    const QStringList calls = host.calls();
    // indexOf gives -1 for a call that was not recorded. A missing device query thus fails the
    // comparison, and a missing registration has already stopped the test above.
    EXPECT_LT(calls.indexOf(QStringLiteral("initPlugin")),
              calls.indexOf(QStringLiteral("getPluginDevices")));
}

TEST_F(PluginCoreTest, InitRunsTheStartUpStepsDeviceByDeviceInOrder)
{
    // Three devices tell the two possible orders apart: working step by step would give
    // 1_TELEMETRY, 2_TELEMETRY, 3_TELEMETRY instead of finishing device 1 first.
    host.devices = {makeDevice(1), makeDevice(2), makeDevice(3)};
    // A precondition of the warnings checked below: they are logged only while no application
    // object exists, so nothing in this process may have left one alive.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ASSERT_TRUE(plugin->init());

    // Default items and the persisted bootstrap verdict, per device, in order.
    QStringList steps;
    // Other recorded calls are ignored, so only the relative order of these two kinds is fixed.
    // Added items are kept whole; an error call is cut to its first two words, leaving
    // "setDeviceError 1" without the rest of its text.
    for (const QString &call : host.calls()) {
        if (call.startsWith(QStringLiteral("addPluginItem")))
            steps.append(call);
        else if (call.startsWith(QStringLiteral("setDeviceError")))
            steps.append(call.section(QLatin1Char(' '), 0, 1));
    }
    // The list is in parentheses because the preprocessor would take the commas between its braces
    // as separators of macro arguments.
    EXPECT_EQ(steps,
              (QStringList{
                  "addPluginItem 1_TELEMETRY",
                  "addPluginItem 1_ALARM",
                  "addPluginItem 1_ALARM_CLEAR",
                  "setDeviceError 1",
                  "addPluginItem 2_TELEMETRY",
                  "addPluginItem 2_ALARM",
                  "addPluginItem 2_ALARM_CLEAR",
                  "setDeviceError 2",
                  "addPluginItem 3_TELEMETRY",
                  "addPluginItem 3_ALARM",
                  "addPluginItem 3_ALARM_CLEAR",
                  "setDeviceError 3",
              }));

    // Without an application object both jobs run inline, each with its warning.
    QStringList warnings;
    for (const QString &message : host.logMessages(QStringLiteral("warning"))) {
        if (message.startsWith(QStringLiteral("QCoreApplication instance is unavailable.")))
            warnings.append(message);
    }
    const QString onboarding = QStringLiteral(
        "QCoreApplication instance is unavailable. Running connector onboarding synchronously.");
    const QString location = QStringLiteral(
        "QCoreApplication instance is unavailable. Running location resend synchronously.");
    // Two jobs for three devices give six warnings, with onboarding before the location resend for
    // each device.
    EXPECT_EQ(warnings,
              (QStringList{onboarding, location, onboarding, location, onboarding, location}));
}

TEST_F(PluginCoreTest, InitAsksForTheDevicesAfterRegisteringAndReturnsTrueWithoutDevices)
{
    EXPECT_TRUE(plugin->init());
    EXPECT_TRUE(host.calls().contains(QStringLiteral("getPluginDevices")));
    EXPECT_TRUE(host.addedItems.isEmpty());
}

TEST_F(PluginCoreTest, StopPluginForgetsEveryDeviceAndTheShimFlag)
{
    // The state is reached through the class and not through the plug-in object, so it outlives a
    // single instance; what stopPlugin left behind would be seen by the next one in this process.
    Cumulocity::withDeviceState(4,
                                [](Cumulocity::DeviceState &state) { state.profileReady = true; });
    // A second device, seeded by another call, shows that the whole table is emptied and not just
    // one record.
    Cumulocity::rememberLocationPayload(9, QStringLiteral("{}"));
    Cumulocity::markServiceManagerShimConfigured();
    EXPECT_TRUE(plugin->stopPlugin());
    EXPECT_TRUE(Cumulocity::deviceStatesSnapshot().isEmpty());
    EXPECT_FALSE(Cumulocity::isServiceManagerShimConfigured());
    EXPECT_TRUE(host.commands().isEmpty()) << "stopPlugin must not run commands";
}

TEST_F(PluginCoreTest, OperationsWithoutAListSucceed)
{
    EXPECT_TRUE(plugin->getEventData(nullptr));
    EXPECT_TRUE(plugin->logCallback(nullptr));
    EXPECT_TRUE(plugin->writeData(nullptr));
    EXPECT_TRUE(plugin->readData(nullptr));
    // An empty list is a second case beside the null pointer; both count as success and run no
    // command.
    LogList list;
    EXPECT_TRUE(plugin->getEventData(&list));
    EXPECT_TRUE(plugin->logCallback(&list));
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(PluginCoreTest, MetacastAnswersTheInterfaceWithTheInterfacePart)
{
    Cumulocity *object = plugin.get();
    NEBInterface *interfacePart = object;
    // The interface is a second base at its own address inside the object. Both sides are cast to
    // void* because comparing the typed pointers would convert one to the other and find them
    // equal. If the addresses were the same, the checks below could not tell a right answer from a
    // wrong one.
    ASSERT_NE(static_cast<void *>(interfacePart), static_cast<void *>(object));
    // qt_metacast returns a void*, so its caller cannot adjust the address: the interface part
    // itself must come back, or calls through it would use the wrong virtual table.
    EXPECT_EQ(object->qt_metacast("com.quendrix.NEB/1.0.7"), static_cast<void *>(interfacePart));
    EXPECT_EQ(object->qt_metacast("NEBInterface"), static_cast<void *>(interfacePart));
    EXPECT_EQ(object->qt_metacast("Cumulocity"), static_cast<void *>(object));
    EXPECT_EQ(object->qt_metacast("QObject"), static_cast<void *>(object));
    EXPECT_EQ(object->qt_metacast("Something"), nullptr);
    // For an interface, qobject_cast asks qt_metacast with the interface's identifier, so this
    // takes the route Qt itself uses.
    EXPECT_EQ(qobject_cast<NEBInterface *>(static_cast<QObject *>(object)), interfacePart);
}

TEST_F(PluginCoreTest, EnsureDefaultItemsCreatesOnlyTheMissingOnes)
{
    DeviceInstancePlugin device = makeDevice(5);
    ItemInstancePlugin telemetry;
    telemetry.uid = QStringLiteral("5_TELEMETRY");
    ItemInstancePlugin alarm;
    alarm.uid = QStringLiteral("5_ALARM");
    // UIDs are matched with case: this item does not count as 5_ALARM_CLEAR, which is therefore
    // still created.
    ItemInstancePlugin lowerCase;
    lowerCase.uid = QStringLiteral("5_alarm_clear");
    device.items = {telemetry, alarm, lowerCase};

    plugin->ensureDefaultItems(&device);

    ASSERT_EQ(host.addedItems.size(), 1);
    const ItemInstancePlugin &created = host.addedItems.first();
    EXPECT_EQ(created.uid, QStringLiteral("5_ALARM_CLEAR"));
    EXPECT_EQ(created.name, QStringLiteral("Clear Alarm"));
    EXPECT_EQ(created.description,
              QStringLiteral("Auto added alarm clear mapping item. Do NOT change UID."));
    EXPECT_EQ(created.deviceId, 5);
    EXPECT_EQ(created.id, 0);
    EXPECT_TRUE(created.enabled);
    EXPECT_EQ(created.accessMode, 2);
    EXPECT_TRUE(created.unit.isEmpty());
    EXPECT_TRUE(created.settings.isEmpty());
    EXPECT_TRUE(created.mappings.isEmpty());
    // The new item goes to the host only, so the caller's record does not list it after the call.
    EXPECT_EQ(device.items.size(), 3) << "the device record itself is not changed";
}

TEST_F(PluginCoreTest, EnsureDefaultItemsWritesTheThreeItemsWithTheirTexts)
{
    DeviceInstancePlugin device = makeDevice(7);
    plugin->ensureDefaultItems(&device);
    // A null device adds nothing: the count of three below covers both calls.
    plugin->ensureDefaultItems(nullptr);

    ASSERT_EQ(host.addedItems.size(), 3);
    EXPECT_EQ(host.addedItems.at(0).uid, QStringLiteral("7_TELEMETRY"));
    EXPECT_EQ(host.addedItems.at(0).name, QStringLiteral("Telemetry"));
    EXPECT_EQ(host.addedItems.at(0).description,
              QStringLiteral("Auto added telemetry mapping item. Do NOT change UID."));
    EXPECT_EQ(host.addedItems.at(1).uid, QStringLiteral("7_ALARM"));
    EXPECT_EQ(host.addedItems.at(1).name, QStringLiteral("Alarm"));
    EXPECT_EQ(host.addedItems.at(1).description,
              QStringLiteral("Auto added alarm mapping item. Do NOT change UID. Custom mapping "
                             "values or input templates can use JSON like { \"severity\": "
                             "\"major\", \"text\": \"Motor overheated\", \"message\": \"Motor is "
                             "going to explode in 30minutes\" }."));
    EXPECT_EQ(host.addedItems.at(2).uid, QStringLiteral("7_ALARM_CLEAR"));
}

TEST_F(PluginCoreTest, MessageTypeFollowsTheInternalUidOfTheSameDevice)
{
    struct Row {
        const char *uid;
        int deviceId;
        Cumulocity::MessageType type;
        bool internal;
    };
    // The UID must be exactly the device id, an underscore and the type. 5_ALARM is thus foreign
    // to device 6, and 15_ALARM does not pass for device 5 by containing 5_ALARM. Whatever does
    // not match is TELEMETRY, so that type alone does not show an internal item.
    const Row rows[] = {
        {"5_TELEMETRY", 5, Cumulocity::TELEMETRY, true},
        {"5_ALARM", 5, Cumulocity::ALARM, true},
        {"5_ALARM_CLEAR", 5, Cumulocity::ALARM_CLEAR, true},
        {"5_ALARM", 6, Cumulocity::TELEMETRY, false},
        {"5_alarm", 5, Cumulocity::TELEMETRY, false},
        {"Alarm", 5, Cumulocity::TELEMETRY, false},
        {"", 5, Cumulocity::TELEMETRY, false},
        {"15_ALARM", 5, Cumulocity::TELEMETRY, false},
    };
    for (const Row &row : rows) {
        ItemInstancePlugin item;
        item.uid = QString::fromUtf8(row.uid);
        // Each row has the same telling name, which must not influence the result.
        item.name = QStringLiteral("Alarm");
        SCOPED_TRACE(row.uid);
        EXPECT_EQ(plugin->getMessageType(item, row.deviceId), row.type);
        EXPECT_EQ(plugin->isInternalDefaultItem(item, row.deviceId), row.internal);
    }
}

TEST_F(PluginCoreTest, LoggingGoesToLoggerWithTheSourceAndToTheHostInterface)
{
    plugin->logDebug(QStringLiteral("d"));
    plugin->logInfo(QStringLiteral("i"));
    plugin->logWarning(QStringLiteral("w"));
    plugin->logError(QStringLiteral("e"));
    const QList<testsupport::LogEntry> logs = host.logs();
    // One entry per call, in call order, so each index below stands for one level; a message
    // logged twice would fail here.
    ASSERT_EQ(logs.size(), 4);
    EXPECT_EQ(logs.at(0).level, QStringLiteral("debug"));
    EXPECT_EQ(logs.at(0).source, QStringLiteral("cumulocity"));
    EXPECT_EQ(logs.at(1).level, QStringLiteral("info"));
    EXPECT_EQ(logs.at(1).source, QStringLiteral("cumulocity"));
    EXPECT_EQ(logs.at(2).level, QStringLiteral("warning"));
    EXPECT_EQ(logs.at(2).message, QStringLiteral("w"));
    EXPECT_EQ(logs.at(3).level, QStringLiteral("error"));
}

TEST(HostRecords, IsMappingOnlyForRealMappingIds)
{
    // Valid ids run from 0 to INT_MAX - 1. The rows sit on both edges: -1 and INT_MAX are out, 0
    // and INT_MAX - 1 are in.
    const struct {
        int id;
        bool mapping;
    } rows[] = {{-1, false}, {-7, false}, {INT_MAX, false},
                {0, true},   {1, true},   {INT_MAX - 1, true}};
    for (const auto &row : rows) {
        DataItem item;
        item.mappingId = row.id;
        EXPECT_EQ(item.isMapping(), row.mapping) << row.id;
    }
    DataItem fresh;
    // The default must lie outside the valid range, since 0 would make an unfilled record look
    // like a mapping.
    EXPECT_EQ(fresh.mappingId, -1);
    EXPECT_FALSE(fresh.isMapping());
    EXPECT_TRUE(fresh.values.isEmpty());
    EXPECT_TRUE(fresh.timestamp.isNull());
    EXPECT_EQ(fresh.item.id, 0);
    EXPECT_FALSE(fresh.item.enabled);
    EXPECT_EQ(fresh.sourceDevice.id, 0);
}

TEST(DeviceStateDefaults, NewRecordsHoldTheirDefaults)
{
    const Cumulocity::DeviceState state;
    EXPECT_FALSE(state.thinEdgeChecked);
    EXPECT_FALSE(state.profileReady);
    // Starts true although no test time is set, so this flag alone does not show that a connection
    // test has run.
    EXPECT_TRUE(state.lastConnectionTestOk);
    EXPECT_FALSE(state.certificateAttemptAt.isValid());
    EXPECT_FALSE(state.lastConnectionTestAt.isValid());
    EXPECT_FALSE(state.writableItemsSynced);
    EXPECT_TRUE(state.childStates.isEmpty());
    const Cumulocity::ChildState child;
    EXPECT_FALSE(child.verifiedAt.isValid());
    EXPECT_FALSE(child.availabilityChecked);
    const Cumulocity::PendingWriteCommand command;
    EXPECT_EQ(command.itemId, -1);
}
