// Device identifier, device segment, topic and payload of outbound values.
#include "publish_helpers.h"

#include "cumulocity_internal.h"

#include <climits>

using CumulocityInternal::normalizeJsonObjectText;
using CumulocityInternal::wrapValueAsJsonValue;
using testsupport::PublishFixture;

namespace {

// ---------------------------------------------------------------------------
// Profile device identifier
// ---------------------------------------------------------------------------

class ProfileDeviceIdTest : public PublishFixture { };

TEST_F(ProfileDeviceIdTest, TakesTheTrimmedDeviceIdSetting)
{
    DeviceInstancePlugin device = makeDevice(12);
    // The leading spaces and the trailing newline must both go.
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("  gw-12 \n"));
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("gw-12"));
}

// The sources are tried in a fixed order, each when the one before is blank: the setting, the
// host's default device name, its uuid, and last a name made from the device number. The test
// blanks one source after the other and leaves the earlier ones blank.
TEST_F(ProfileDeviceIdTest, FallsBackToTheHostDefaultNameThenTheUuidThenTheDeviceNumber)
{
    DeviceInstancePlugin device = makeDevice(12);
    // Three spaces count as no setting, since the trimmed text is what matters.
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("   "));
    host.defaultDeviceName = QStringLiteral(" neb-gateway ");
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("neb-gateway"));

    host.defaultDeviceName = QStringLiteral(" ");
    host.uuid = QStringLiteral(" 1234-abcd ");
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("1234-abcd"));

    host.uuid.clear();
    // 12 is the number given to makeDevice, so the last fallback differs between devices and is
    // not empty even when the host supplies neither name nor uuid.
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("vozarozavo-12"));
}

// The inner space, slash, comma and percent sign stay, unlike in the device segment, where a
// space, a slash or a percent sign becomes an underscore. Code that puts this id into a URL or a
// topic has to encode or clean it itself.
TEST_F(ProfileDeviceIdTest, IsNotOtherwiseCleaned)
{
    DeviceInstancePlugin device = makeDevice(3);
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("my gw/1,%1"));
    EXPECT_EQ(plugin->buildProfileDeviceId(device), QStringLiteral("my gw/1,%1"));
}

// ---------------------------------------------------------------------------
// Device segment
// ---------------------------------------------------------------------------

struct SegmentCase {
    const char *label;
    const char *useChildDevices; // nullptr: setting absent
    // Tried before sourceAddress. The address is used when this name is empty, not when it merely
    // consists of spaces.
    QString sourceName;
    QString sourceAddress;
    QString expected;
};

void PrintTo(const SegmentCase &row, std::ostream *os)
{
    *os << row.label;
}

class DeviceSegmentTest : public PublishFixture,
                          public ::testing::WithParamInterface<SegmentCase> { };

TEST_P(DeviceSegmentTest, Builds)
{
    const SegmentCase &row = GetParam();
    DeviceInstancePlugin device = makeDevice(7);
    // A null pointer leaves the key out, whereas an empty text stores an empty setting. The two
    // must stay distinct, because a missing key turns child devices on and an empty one turns them
    // off.
    if (row.useChildDevices)
        device.settings.insert(QStringLiteral("use_child_devices"),
                               QString::fromUtf8(row.useChildDevices));
    DataItem dataItem =
        makeValue(QStringLiteral("7_TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"));
    dataItem.sourceDevice.name = row.sourceName;
    dataItem.sourceDevice.address = row.sourceAddress;
    EXPECT_EQ(plugin->buildDeviceName(device, dataItem), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSegmentTest,
    ::testing::Values(SegmentCase{"AbsentSettingMeansOn", nullptr, QStringLiteral("Boiler 1"),
                                  QString(), QStringLiteral("Boiler_1")},
                      SegmentCase{"OneMeansOn", "1", QStringLiteral("Boiler.1/a"), QString(),
                                  QStringLiteral("Boiler_1_a")},
                      SegmentCase{"ZeroMeansOff", "0", QStringLiteral("Boiler 1"), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"WordNoMeansOff", "no", QStringLiteral("Boiler 1"), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"WordTrueMeansOff", "true", QStringLiteral("Boiler 1"), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"EmptyTextMeansOff", "", QStringLiteral("Boiler 1"), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"TwoMeansOff", "2", QStringLiteral("Boiler 1"), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"AddressWhenNameEmpty", "1", QString(),
                                  QStringLiteral("10.0.0.5"), QStringLiteral("10_0_0_5")},
                      SegmentCase{"MainWhenNameAndAddressEmpty", "1", QString(), QString(),
                                  QStringLiteral("main")},
                      SegmentCase{"MainWhenNameCleansToNothing", "1", QStringLiteral("   "),
                                  QStringLiteral("ignored"), QStringLiteral("main")},
                      SegmentCase{"AccentsStay", "1", QStringLiteral("Kessel Süd"), QString(),
                                  QStringLiteral("Kessel_Süd")},
                      SegmentCase{"PercentBecomesUnderscore", "1", QStringLiteral("50%1"),
                                  QString(), QStringLiteral("50_1")}),
    [](const ::testing::TestParamInfo<SegmentCase> &info) {
        return std::string(info.param.label);
    });

// ---------------------------------------------------------------------------
// Topic and payload
// ---------------------------------------------------------------------------

struct MessageCase {
    const char *label;
    // ALARM and ALARM_CLEAR use the same topic and differ in the payload.
    Cumulocity::MessageType type;
    QString itemName;
    // When not empty, it replaces itemName in the topic and in the payload key.
    QString sourceItemName;
    QString sourceDevice; // child devices are on
    QString value;
    QString prescript;
    QString expectedTopic;
    // A null text stands for an empty payload. QString treats null and empty as equal, so the
    // comparison does not tell them apart.
    QString expectedPayload;
};

void PrintTo(const MessageCase &row, std::ostream *os)
{
    *os << row.label;
}

class TopicPayloadTest : public PublishFixture,
                         public ::testing::WithParamInterface<MessageCase> { };

// Topic and payload come from separate calls on the same item, and a topic is built even where the
// payload is empty. What an empty payload means depends on the type: for telemetry there is
// nothing to publish, for ALARM_CLEAR it is the message itself.
TEST_P(TopicPayloadTest, Builds)
{
    const MessageCase &row = GetParam();
    DeviceInstancePlugin device = makeDevice(7);
    DataItem dataItem = makeValue(QStringLiteral("7_X"), row.itemName, row.value, row.sourceDevice);
    dataItem.sourceItem.name = row.sourceItemName;
    // Null means that the item has no template setting. Testing for null instead of empty lets a
    // row store a blank template, which must have the same effect as none.
    if (!row.prescript.isNull())
        dataItem.item.settings.insert(QStringLiteral("item_prescript"), row.prescript);

    // The topic is te/device/, the device segment, three slashes, m for telemetry or a for alarms,
    // and the cleaned name. A space becomes an underscore in a telemetry name but stays in an
    // alarm name, as a percent sign does. The MQTT separator / and the wildcards + and # are
    // replaced: "High temp/%1 %3+#" gives "High temp_%1 %3__".
    EXPECT_EQ(plugin->buildTopic(device, dataItem, row.type), row.expectedTopic);
    // The key can clean differently from the topic: "!?" gives __ in the topic, but the key falls
    // back to value. A name of spaces gives value in both.
    EXPECT_EQ(plugin->buildPayload(dataItem, row.type), row.expectedPayload);
}

// A telemetry text or array gives no payload, while true becomes 1. Objects are sent compact with
// sorted keys. In an alarm object a known severity is trimmed and put in lower case, so " MAJOR "
// becomes major, while Fatal stays. In these rows a plain alarm text is sent as message when the
// item has a template that is not blank; without one, or with a blank value, the payload is {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopicPayloadTest,
    ::testing::Values(
        MessageCase{"TelemetryNumberOnMain", Cumulocity::TELEMETRY, QStringLiteral("Temp"),
                    QString(), QString(), QStringLiteral("21.5"), QString(),
                    QStringLiteral("te/device/main///m/Temp"), QStringLiteral("{\"Temp\":21.5}")},
        MessageCase{"TelemetryOnChild", Cumulocity::TELEMETRY, QStringLiteral("Temp"), QString(),
                    QStringLiteral("Boiler 1"), QStringLiteral(" 42 "), QString(),
                    QStringLiteral("te/device/Boiler_1///m/Temp"), QStringLiteral("{\"Temp\":42}")},
        MessageCase{"SourceItemNameWins", Cumulocity::TELEMETRY, QStringLiteral("Telemetry"),
                    QStringLiteral("Flow rate"), QString(), QStringLiteral("true"), QString(),
                    QStringLiteral("te/device/main///m/Flow_rate"),
                    QStringLiteral("{\"Flow_rate\":1}")},
        MessageCase{"TelemetryTextValue", Cumulocity::TELEMETRY, QStringLiteral("State"), QString(),
                    QString(), QStringLiteral("running"), QString(),
                    QStringLiteral("te/device/main///m/State"), QString()},
        MessageCase{"TelemetryJsonObjectIsSentCompact", Cumulocity::TELEMETRY,
                    QStringLiteral("Temp"), QString(), QString(),
                    QStringLiteral(" { \"b\" : 1, \"a\" : {\"x\": \"y\"} } "), QString(),
                    QStringLiteral("te/device/main///m/Temp"),
                    QStringLiteral("{\"a\":{\"x\":\"y\"},\"b\":1}")},
        MessageCase{"TelemetryJsonArrayIsWrapped", Cumulocity::TELEMETRY, QStringLiteral("Temp"),
                    QString(), QString(), QStringLiteral("[1,2]"), QString(),
                    QStringLiteral("te/device/main///m/Temp"), QString()},
        MessageCase{"NameCleansToNothing", Cumulocity::TELEMETRY, QStringLiteral("   "), QString(),
                    QString(), QStringLiteral("5"), QString(),
                    QStringLiteral("te/device/main///m/value"), QStringLiteral("{\"value\":5}")},
        MessageCase{"PunctuationNameKeepsTopicUnderscoresButKeyIsValue", Cumulocity::TELEMETRY,
                    QStringLiteral("!?"), QString(), QString(), QStringLiteral("5"), QString(),
                    QStringLiteral("te/device/main///m/__"), QStringLiteral("{\"value\":5}")},
        MessageCase{"AlarmPlainTextWithoutTemplate", Cumulocity::ALARM, QStringLiteral("Overheat"),
                    QString(), QString(), QStringLiteral("Motor hot"), QString(),
                    QStringLiteral("te/device/main///a/Overheat"), QStringLiteral("{}")},
        MessageCase{"AlarmPlainTextWithTemplate", Cumulocity::ALARM, QStringLiteral("Overheat"),
                    QString(), QString(), QStringLiteral(" Motor \"hot\" "),
                    QStringLiteral("return value;"), QStringLiteral("te/device/main///a/Overheat"),
                    QStringLiteral("{\"message\":\"Motor \\\"hot\\\"\"}")},
        MessageCase{"AlarmBlankTemplateDoesNotCount", Cumulocity::ALARM, QStringLiteral("Overheat"),
                    QString(), QString(), QStringLiteral("Motor hot"), QStringLiteral("  \t"),
                    QStringLiteral("te/device/main///a/Overheat"), QStringLiteral("{}")},
        MessageCase{"AlarmEmptyValueWithTemplate", Cumulocity::ALARM, QStringLiteral("Overheat"),
                    QString(), QString(), QStringLiteral("   "), QStringLiteral("x"),
                    QStringLiteral("te/device/main///a/Overheat"), QStringLiteral("{}")},
        MessageCase{"AlarmJsonObject", Cumulocity::ALARM, QStringLiteral("Overheat"), QString(),
                    QString(),
                    QStringLiteral("{ \"text\": \"Motor overheated\", \"severity\": \"major\" }"),
                    QString(), QStringLiteral("te/device/main///a/Overheat"),
                    QStringLiteral("{\"severity\":\"major\",\"text\":\"Motor overheated\"}")},
        MessageCase{"AlarmKnownSeverityInAnyCaseIsSentInLowerCase", Cumulocity::ALARM,
                    QStringLiteral("Overheat"), QString(), QString(),
                    QStringLiteral("{\"severity\":\" MAJOR \",\"text\":\"hot\"}"), QString(),
                    QStringLiteral("te/device/main///a/Overheat"),
                    QStringLiteral("{\"severity\":\"major\",\"text\":\"hot\"}")},
        MessageCase{"AlarmOtherSeverityIsLeftAsGiven", Cumulocity::ALARM,
                    QStringLiteral("Overheat"), QString(), QString(),
                    QStringLiteral("{\"severity\":\"Fatal\"}"), QString(),
                    QStringLiteral("te/device/main///a/Overheat"),
                    QStringLiteral("{\"severity\":\"Fatal\"}")},
        MessageCase{"AlarmTypeKeepsSpacesAndPercent", Cumulocity::ALARM,
                    QStringLiteral("High temp/%1 %3+#"), QString(), QStringLiteral("Boiler 1"),
                    QStringLiteral("{}"), QString(),
                    QStringLiteral("te/device/Boiler_1///a/High temp_%1 %3__"),
                    QStringLiteral("{}")},
        MessageCase{"AlarmClearSameTopicEmptyPayload", Cumulocity::ALARM_CLEAR,
                    QStringLiteral("Overheat"), QString(), QString(),
                    QStringLiteral("{\"text\":\"x\"}"), QStringLiteral("x"),
                    QStringLiteral("te/device/main///a/Overheat"), QString()},
        MessageCase{"AlarmNameCleansToNothing", Cumulocity::ALARM_CLEAR, QStringLiteral(" "),
                    QString(), QString(), QString(), QString(),
                    QStringLiteral("te/device/main///a/value"), QString()}),
    [](const ::testing::TestParamInfo<MessageCase> &info) {
        return std::string(info.param.label);
    });

// An empty message on the alarm topic is what ALARM_CLEAR sends. A raised alarm without any text
// must therefore still carry {}, or it would look like a clear.
TEST_F(PublishFixture, EmptyTelemetryAndAlarmClearHaveNoPayloadButAnAlarmHas)
{
    const DataItem empty = makeValue(QStringLiteral("7_X"), QStringLiteral("Temp"), QString());
    EXPECT_TRUE(plugin->buildPayload(empty, Cumulocity::TELEMETRY).isEmpty());
    EXPECT_EQ(plugin->buildPayload(empty, Cumulocity::ALARM), QStringLiteral("{}"));
    EXPECT_TRUE(plugin->buildPayload(empty, Cumulocity::ALARM_CLEAR).isEmpty());
}

// ---------------------------------------------------------------------------
// Telemetry values as thin-edge.io takes them: numbers only
// ---------------------------------------------------------------------------

struct TelemetryCase {
    const char *label;
    QString value;
    QString expectedPayload; // empty: not published
};

void PrintTo(const TelemetryCase &row, std::ostream *os)
{
    *os << row.label;
}

class TelemetryPayloadTest : public PublishFixture,
                             public ::testing::WithParamInterface<TelemetryCase> { };

// The item is named Pump in every row, so a scalar appears under that key, while an object is sent
// with its own keys and without Pump.
TEST_P(TelemetryPayloadTest, Builds)
{
    const TelemetryCase &row = GetParam();
    const DataItem dataItem = makeValue(QStringLiteral("7_X"), QStringLiteral("Pump"), row.value);
    // Booleans become 1 or 0 and null members are left out, inside a group as well:
    // {"g":{"a":true,"b":null,"c":1}} gives {"g":{"a":1,"c":1}}. Text members of an object stay,
    // though a text on its own is not published.
    EXPECT_EQ(plugin->buildPayload(dataItem, Cumulocity::TELEMETRY), row.expectedPayload);
    // Alarms keep the booleans and texts they are given.
    if (row.value.trimmed().startsWith(QLatin1Char('{'))) {
        // The number rules of telemetry must not reach alarms, which carry the object as
        // normalizeJsonObjectText gives it. Scalars are skipped, because an alarm without template
        // or mapping turns them into {}.
        EXPECT_EQ(plugin->buildPayload(dataItem, Cumulocity::ALARM),
                  normalizeJsonObjectText(row.value));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryPayloadTest,
    ::testing::Values(
        TelemetryCase{"True", QStringLiteral("true"), QStringLiteral("{\"Pump\":1}")},
        TelemetryCase{"FalseAnyCase", QStringLiteral(" FALSE "), QStringLiteral("{\"Pump\":0}")},
        TelemetryCase{"Integer", QStringLiteral("-7"), QStringLiteral("{\"Pump\":-7}")},
        TelemetryCase{"LargeIntegerKeepsItsDigitsWithAFraction", QStringLiteral("9007199254740993"),
                      QStringLiteral("{\"Pump\":9007199254740993.0}")},
        TelemetryCase{"LargestUnsigned32BitIntegerStaysInteger", QStringLiteral("4294967295"),
                      QStringLiteral("{\"Pump\":4294967295}")},
        TelemetryCase{"IntegerAbove32BitsGetsAFraction", QStringLiteral("4294967296"),
                      QStringLiteral("{\"Pump\":4294967296.0}")},
        TelemetryCase{"SmallestSigned32BitIntegerStaysInteger", QStringLiteral("-2147483648"),
                      QStringLiteral("{\"Pump\":-2147483648}")},
        TelemetryCase{"IntegerBelow32BitsGetsAFraction", QStringLiteral("-2147483649"),
                      QStringLiteral("{\"Pump\":-2147483649.0}")},
        TelemetryCase{"ExponentFormBeyond32Bits", QStringLiteral("1e10"),
                      QStringLiteral("{\"Pump\":10000000000.0}")},
        TelemetryCase{
            "ObjectIntegersBeyond32BitsGetAFraction",
            QStringLiteral("{\"a\":5000000000,\"g\":{\"b\":-3000000000,\"c\":7},\"d\":0.5}"),
            QStringLiteral("{\"a\":5000000000.0,\"d\":0.5,\"g\":{\"b\":-3000000000.0,\"c\":7}}")},
        TelemetryCase{"ObjectIntegerKeepsItsDigits", QStringLiteral("{\"a\":9007199254740993}"),
                      QStringLiteral("{\"a\":9007199254740993.0}")},
        TelemetryCase{"ObjectNumberBeyond64BitsKeepsAnExponent",
                      QStringLiteral("{\"a\":1e20,\"t\":\"x\"}"),
                      QStringLiteral("{\"a\":1e+20,\"t\":\"x\"}")},
        TelemetryCase{"Decimal", QStringLiteral("2.5"), QStringLiteral("{\"Pump\":2.5}")},
        TelemetryCase{"Text", QStringLiteral("running"), QString()},
        TelemetryCase{"QuotedNumberIsText", QStringLiteral("\"5\""), QString()},
        TelemetryCase{"Infinity", QStringLiteral("inf"), QString()},
        TelemetryCase{"NotANumber", QStringLiteral("nan"), QString()},
        TelemetryCase{"Null", QStringLiteral("null"), QString()},
        TelemetryCase{"Blank", QStringLiteral("  "), QString()},
        TelemetryCase{"ObjectBooleansAsNumbers",
                      QStringLiteral("{\"on\":true,\"off\":false,\"t\":2}"),
                      QStringLiteral("{\"off\":0,\"on\":1,\"t\":2}")},
        TelemetryCase{"ObjectNullMemberLeftOut", QStringLiteral("{\"gone\":null,\"t\":2}"),
                      QStringLiteral("{\"t\":2}")},
        TelemetryCase{"GroupMembersToo", QStringLiteral("{\"g\":{\"a\":true,\"b\":null,\"c\":1}}"),
                      QStringLiteral("{\"g\":{\"a\":1,\"c\":1}}")},
        TelemetryCase{
            "ObjectTypeAndTimeStay",
            QStringLiteral("{\"type\":\"x\",\"time\":\"2026-01-01T00:00:00Z\",\"v\":1}"),
            QStringLiteral("{\"time\":\"2026-01-01T00:00:00Z\",\"type\":\"x\",\"v\":1}")}),
    [](const ::testing::TestParamInfo<TelemetryCase> &info) {
        return std::string(info.param.label);
    });

// This function has other callers, so the limit to numbers has to stay in the telemetry path.
// Moved in here, it would turn true into 1 and drop running for them too.
TEST(WrapValueAsJsonValue, KeepsBooleansAndTextsForItsOtherCallers)
{
    EXPECT_EQ(wrapValueAsJsonValue(QStringLiteral("v"), QStringLiteral("true")),
              QStringLiteral("{\"v\":true}"));
    EXPECT_EQ(wrapValueAsJsonValue(QStringLiteral("v"), QStringLiteral("running")),
              QStringLiteral("{\"v\":\"running\"}"));
}

// ---------------------------------------------------------------------------
// Scalar alarms as custom messages
// ---------------------------------------------------------------------------

Mapping mapping(int id, int selector, int kind, const QString &value)
{
    Mapping result;
    result.id = id;
    result.selector = selector;
    result.kind = kind;
    // A null value leaves the key out, which lets the table tell a missing value (NoValueKey) from
    // one that holds spaces (BlankValue).
    if (!value.isNull())
        result.values.insert(QStringLiteral("value"), value);
    return result;
}

struct CustomMessageCase {
    const char *label;
    // -1 and INT_MAX both mean that the item does not come from a mapping; 0 is a valid id.
    int mappingId;
    // Unsigned with 16 bits here, but an int in the mapping helper. 65535 would turn into -1 if
    // the comparison went through a signed 16-bit type.
    quint16 selector;
    QList<Mapping> mappings;
    bool expected;
};

void PrintTo(const CustomMessageCase &row, std::ostream *os)
{
    *os << row.label;
}

class CustomMessageTest : public PublishFixture,
                          public ::testing::WithParamInterface<CustomMessageCase> { };

TEST_P(CustomMessageTest, Decides)
{
    const CustomMessageCase &row = GetParam();
    // A plain text without a template, so the mapping is what decides.
    DataItem dataItem = makeValue(QStringLiteral("7_ALARM"), QStringLiteral("Overheat"),
                                  QStringLiteral("Motor hot"));
    dataItem.mappingId = row.mappingId;
    dataItem.mappingSelector = row.selector;
    dataItem.item.mappings = row.mappings;
    EXPECT_EQ(plugin->shouldTreatScalarAlarmAsCustomMessage(dataItem), row.expected);
    // Ties the decision to its effect: when it is true, the item's own value is sent as message,
    // otherwise the alarm carries {}. The mapping's value, such as Pump failed, must not be blank
    // but is not sent.
    EXPECT_EQ(plugin->buildPayload(dataItem, Cumulocity::ALARM),
              row.expected ? QStringLiteral("{\"message\":\"Motor hot\"}") : QStringLiteral("{}"));
}

// An entry counts when id and selector agree with the item, kind is 1 and the value is not blank.
// The first two rows contain an entry with the very same id and still give false, so these ids are
// ruled out whatever the list holds. In BlankMatchIsPassedOver the first entry matches but is
// blank; a search that stopped there would give false, while the second entry makes it true.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomMessageTest,
    ::testing::Values(
        CustomMessageCase{"NotAMapping", -1, 0, {mapping(-1, 0, 1, QStringLiteral("x"))}, false},
        CustomMessageCase{"LargestIntIsNotAMapping",
                          INT_MAX,
                          0,
                          {mapping(INT_MAX, 0, 1, QStringLiteral("x"))},
                          false},
        CustomMessageCase{"MatchingMappingWithValue",
                          4,
                          2,
                          {mapping(4, 2, 1, QStringLiteral("Pump failed"))},
                          true},
        CustomMessageCase{
            "MappingIdZeroCounts", 0, 0, {mapping(0, 0, 1, QStringLiteral("x"))}, true},
        CustomMessageCase{"OtherKind", 4, 2, {mapping(4, 2, 2, QStringLiteral("x"))}, false},
        CustomMessageCase{"OtherSelector", 4, 2, {mapping(4, 3, 1, QStringLiteral("x"))}, false},
        CustomMessageCase{"OtherId", 4, 2, {mapping(5, 2, 1, QStringLiteral("x"))}, false},
        CustomMessageCase{"BlankValue", 4, 2, {mapping(4, 2, 1, QStringLiteral("  "))}, false},
        CustomMessageCase{"NoValueKey", 4, 2, {mapping(4, 2, 1, QString())}, false},
        CustomMessageCase{
            "BlankMatchIsPassedOver",
            4,
            2,
            {mapping(4, 2, 1, QStringLiteral(" ")), mapping(4, 2, 1, QStringLiteral("x"))},
            true},
        CustomMessageCase{
            "LargeSelector", 4, 65535, {mapping(4, 65535, 1, QStringLiteral("x"))}, true}),
    [](const ::testing::TestParamInfo<CustomMessageCase> &info) {
        return std::string(info.param.label);
    });

TEST_F(PublishFixture, TemplateMakesAScalarAlarmACustomMessageWithoutAMapping)
{
    DataItem dataItem =
        makeValue(QStringLiteral("7_ALARM"), QStringLiteral("Overheat"), QStringLiteral("x"));
    // A template that is not blank is enough, and the test adds no mapping to the item. The spaces
    // around the text do not matter.
    dataItem.item.settings.insert(QStringLiteral("item_prescript"), QStringLiteral(" value "));
    EXPECT_TRUE(plugin->shouldTreatScalarAlarmAsCustomMessage(dataItem));
}

// The three builders must work from their arguments alone, so calling them neither runs a command
// nor leaves any other call on the host's record.
TEST_F(PublishFixture, BuildingTopicsAndPayloadsRunsNoCommand)
{
    DeviceInstancePlugin device = makeDevice(7);
    // Names a source device, so that the segment is built from Boiler and does not end early at
    // main.
    const DataItem dataItem = makeValue(QStringLiteral("7_ALARM"), QStringLiteral("Overheat"),
                                        QStringLiteral("x"), QStringLiteral("Boiler"));
    // The results are ignored, since the tables above check them; what counts here is the host's
    // record afterwards.
    plugin->buildTopic(device, dataItem, Cumulocity::ALARM);
    plugin->buildPayload(dataItem, Cumulocity::ALARM);
    plugin->buildDeviceName(device, dataItem);
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.calls().isEmpty());
}

} // namespace
