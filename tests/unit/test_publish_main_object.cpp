// The main device's managed object: id lookup, current position, position update.
#include "publish_helpers.h"

using namespace testsupport;

namespace {

// Serves both as the device_id setting and as the encoded URL segment, because none of its
// characters needs percent-encoding.
const QString kEncodedMain = QStringLiteral("gw-1");

class MainObjectTest : public PublishFixture {
protected:
    DeviceInstancePlugin device(const QString &deviceId = QStringLiteral("gw-1"))
    {
        DeviceInstancePlugin result = makeDevice(4);
        result.settings.insert(QStringLiteral("device_id"), deviceId);
        // Settings hold text. 48.5 and 9.25 have exact binary forms, so they return in the JSON
        // body with the same digits. No location_alt is set here, so the default body has no alt
        // member.
        result.settings.insert(QStringLiteral("location_lat"), QStringLiteral("48.5"));
        result.settings.insert(QStringLiteral("location_lng"), QStringLiteral("9.25"));
        return result;
    }
};

TEST_F(MainObjectTest, ResolvesTheManagedObjectIdThroughTheProxy)
{
    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral(" 4711\n"));
    // A successful lookup leaves the caller's error text alone; the marker would be lost if it
    // were cleared or written.
    QString error = QStringLiteral("untouched");
    EXPECT_EQ(plugin->fetchMainManagedObjectId(device(), &error), QStringLiteral("4711"));
    EXPECT_EQ(error, QStringLiteral("untouched"));

    const QList<CommandCall> calls = host.commandCalls();
    ASSERT_EQ(calls.size(), 1);
    // Written out instead of built with managedObjectIdLine, so a mistake shared by that helper
    // and the plug-in still shows. The script sits inside sh -lc '...', hence each inner single
    // quote is closed, given as "'" and reopened. curl -f turns an HTTP error into a failing exit
    // code, so && keeps python3 from parsing an error page.
    EXPECT_EQ(
        calls[0].command,
        QStringLiteral(
            "sh -lc 'body=$(curl -sf http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/gw-1 "
            "--connect-timeout 5 --max-time 20 2>/dev/null) && printf '\"'\"'%s'\"'\"' \"$body\" | python3 -c '\"'\"'import sys,json; "
            "print(json.load(sys.stdin)[\"managedObject\"][\"id\"])'\"'\"''"));
    EXPECT_TRUE(calls[0].flag);
}

// The id is trimmed, then encoded as UTF-8: the inner space becomes %20, the slash %2F and ü
// %C3%BC. An unencoded slash would split the id into two path segments of the URL.
TEST_F(MainObjectTest, PercentEncodesTheExternalId)
{
    host.onCommand(managedObjectIdLine(QStringLiteral("my%20gw%2F%C3%BC")), QStringLiteral("9"));
    EXPECT_EQ(plugin->fetchMainManagedObjectId(device(QStringLiteral(" my gw/ü ")), nullptr),
              QStringLiteral("9"));
}

TEST_F(MainObjectTest, ProxyDownGivesTheResolveError)
{
    QString error;
    // No answer is registered for the lookup, so it yields no id.
    EXPECT_TRUE(plugin->fetchMainManagedObjectId(device(), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Failed to resolve main managed object ID."));
    EXPECT_TRUE(plugin->fetchMainManagedObjectId(device(), nullptr).isEmpty());
}

TEST_F(MainObjectTest, ReadsTheCurrentPosition)
{
    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral("4711"));
    host.onCommand(positionLine(QStringLiteral("4711")),
                   QStringLiteral("{\"lat\":1.5,\"lng\":2.5}\n"));
    QString error;
    EXPECT_EQ(plugin->fetchMainDevicePositionPayload(device(), &error),
              QStringLiteral("{\"lat\":1.5,\"lng\":2.5}"));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(
        host.commands(),
        (QStringList{managedObjectIdLine(kEncodedMain), positionLine(QStringLiteral("4711"))}));
    // The id has its own quotes within the URL. python3 prints the fragment without spaces, or an
    // empty line when c8y_Position is absent or empty, and the plug-in has to report that empty
    // output as unavailable.
    EXPECT_EQ(
        host.commands().last(),
        QStringLiteral(
            "sh -lc 'body=$(curl -sf http://127.0.0.1:18001/c8y/inventory/managedObjects/'\"'\"'4711'"
            "\"'\"'?select=c8y_Position --connect-timeout 5 --max-time 20 2>/dev/null) && printf '\"'\"'%s'\"'\"' \"$body\" | python3 -c "
            "'\"'\"'import sys,json; data=json.load(sys.stdin); pos=data.get(\"c8y_Position\"); "
            "print(json.dumps(pos, separators=(\",\", \":\")) if pos else \"\")'\"'\"''"));
}

TEST_F(MainObjectTest, MissingPositionGivesTheUnavailableError)
{
    // Only the id has an answer here. The position command returns nothing, which counts as an
    // error and not as an empty position.
    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral("4711"));
    QString error;
    EXPECT_TRUE(plugin->fetchMainDevicePositionPayload(device(), &error).isEmpty());
    EXPECT_EQ(
        error,
        QStringLiteral("Current c8y_Position is empty or unavailable on the main managed object."));
}

// The error of the failed lookup is passed on as it is, and no position command is run with an
// empty id in its URL.
TEST_F(MainObjectTest, PositionReadStopsWhenTheIdIsUnknown)
{
    QString error;
    EXPECT_TRUE(plugin->fetchMainDevicePositionPayload(device(), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Failed to resolve main managed object ID."));
    EXPECT_EQ(host.commands(), QStringList{managedObjectIdLine(kEncodedMain)});
}

struct UpdateCase {
    const char *label;
    QString status;
    bool success;
};

// GoogleTest finds this overload through the namespace of its argument. Without it, a failure
// message would show the raw bytes of the struct.
void PrintTo(const UpdateCase &row, std::ostream *os)
{
    *os << row.label;
}

class PositionUpdateTest : public MainObjectTest,
                           public ::testing::WithParamInterface<UpdateCase> { };

TEST_P(PositionUpdateTest, JudgesTheStatus)
{
    const UpdateCase &row = GetParam();
    const QString put = inventoryPutLine(
        QStringLiteral("4711"), QStringLiteral("{\"c8y_Position\":{\"lat\":48.5,\"lng\":9.25}}"));
    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral("4711\n"));
    // The added newline has to be trimmed off before the status is judged and before it is put
    // into the error text.
    host.onCommand(put, row.status + QStringLiteral("\n"));

    QString error = QStringLiteral("untouched");
    EXPECT_EQ(plugin->updateMainDevicePosition(device(), &error), row.success);
    EXPECT_EQ(host.commands(), (QStringList{managedObjectIdLine(kEncodedMain), put}));
    // For 404 the message ends in "HTTP status: 404"; for the Empty row it stops right after "HTTP
    // status: ". On success the marker stays.
    EXPECT_EQ(
        error,
        row.success
            ? QStringLiteral("untouched")
            : QStringLiteral("Failed to update c8y_Position on main managed object. HTTP status: ")
                + row.status);
}

// 200 and 204 are accepted. curl prints 000 when it received no HTTP response, so that row has
// output and must still fail.
INSTANTIATE_TEST_SUITE_P(Statuses, PositionUpdateTest,
                         ::testing::Values(UpdateCase{"Ok", QStringLiteral("200"), true},
                                           UpdateCase{"NoContent", QStringLiteral("204"), true},
                                           UpdateCase{"NotFound", QStringLiteral("404"), false},
                                           UpdateCase{"NoAnswer", QStringLiteral("000"), false},
                                           UpdateCase{"Empty", QString(), false}),
                         [](const ::testing::TestParamInfo<UpdateCase> &info) {
                             // The label becomes the last part of the test name, so labels must be
                             // unique within the suite and consist of letters, digits or
                             // underscores.
                             return std::string(info.param.label);
                         });

// Keys come out in alphabetical order, alt before lat before lng. The id contains a single quote
// to show that it cannot end its shell argument early: it's becomes 'it'"'"'s'.
TEST_F(MainObjectTest, UpdateWritesAltitudeFirstAndQuotesTheId)
{
    DeviceInstancePlugin withAltitude = device();
    withAltitude.settings.insert(QStringLiteral("location_alt"), QStringLiteral("512"));
    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral("it's"));
    host.onCommandMatching(QStringLiteral("curl -s -o /dev/null .*-X PUT .*"),
                           QStringLiteral("200"));

    EXPECT_TRUE(plugin->updateMainDevicePosition(withAltitude, nullptr));
    EXPECT_EQ(host.commands().last(),
              QStringLiteral("curl -s -o /dev/null -w '%{http_code}' -X PUT "
                             "http://127.0.0.1:18001/c8y/inventory/managedObjects/'it'\"'\"'s' -H "
                             "'Content-Type: application/json' --data "
                             "'{\"c8y_Position\":{\"alt\":512,\"lat\":48.5,\"lng\":9.25}}' "
                             "--connect-timeout 5 --max-time 20 2>/dev/null"));
}

// lat, lng and alt are setting texts. An empty alt is stored as an empty setting and gives no alt
// member in the position.
struct NumberCase {
    const char *label;
    const char *lat;
    const char *lng;
    const char *alt;
    const char *position; // the c8y_Position object, as the twin fragment carries it
};

void PrintTo(const NumberCase &row, std::ostream *os)
{
    *os << row.label;
}

class PositionNumbersTest : public MainObjectTest,
                            public ::testing::WithParamInterface<NumberCase> { };

// The inventory must hold the very numbers the twin fragment and the location
// event send, or the next comparison with Cumulocity sees a different position.
TEST_P(PositionNumbersTest, InventoryBodyWritesTheTwinsNumbers)
{
    const NumberCase &row = GetParam();
    DeviceInstancePlugin configured = device();
    configured.settings.insert(QStringLiteral("location_lat"), QString::fromUtf8(row.lat));
    configured.settings.insert(QStringLiteral("location_lng"), QString::fromUtf8(row.lng));
    configured.settings.insert(QStringLiteral("location_alt"), QString::fromUtf8(row.alt));
    const QString position = QString::fromUtf8(row.position);
    // Ties the row's text to what the twin payload builder produces. If this fails, the row ends
    // here, since the expected PUT body below is built from the same text.
    ASSERT_EQ(plugin->buildLocationPositionPayload(configured), position);

    host.onCommand(managedObjectIdLine(kEncodedMain), QStringLiteral("4711"));
    const QString put = inventoryPutLine(
        QStringLiteral("4711"), QStringLiteral("{\"c8y_Position\":") + position + QLatin1Char('}'));
    host.onCommand(put, QStringLiteral("200"));
    EXPECT_TRUE(plugin->updateMainDevicePosition(configured, nullptr));
    EXPECT_EQ(host.commands().last(), put);
}

// 0.00001 becomes 1e-5 and -0.0000001 becomes -1e-7, whereas 1e20 is written as a 1 with twenty
// zeros and no exponent. The whole numbers 512 and -180 get no decimal point.
INSTANTIATE_TEST_SUITE_P(
    Numbers, PositionNumbersTest,
    ::testing::Values(NumberCase{"SmallFraction", "0.00001", "9.25", "",
                                 "{\"lat\":1e-5,\"lng\":9.25}"},
                      NumberCase{"LargeWholeAltitude", "48.5", "9.25", "1e20",
                                 "{\"alt\":100000000000000000000,\"lat\":48.5,\"lng\":9.25}"},
                      NumberCase{"TinyNegative", "-0.0000001", "-180", "0.5",
                                 "{\"alt\":0.5,\"lat\":-1e-7,\"lng\":-180}"},
                      NumberCase{"PlainDecimals", "48.5", "9.25", "512",
                                 "{\"alt\":512,\"lat\":48.5,\"lng\":9.25}"}),
    [](const ::testing::TestParamInfo<NumberCase> &info) { return std::string(info.param.label); });

TEST_F(MainObjectTest, UpdateWithoutIdSendsNoPut)
{
    QString error;
    EXPECT_FALSE(plugin->updateMainDevicePosition(device(), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to resolve main managed object ID."));
    // An update that cannot name its object must not send a PUT, so the lookup is the one command
    // on record.
    EXPECT_EQ(host.commands(), QStringList{managedObjectIdLine(kEncodedMain)});
}

TEST_F(MainObjectTest, UpdateWithInvalidPositionReportsItsErrorAndRunsNothing)
{
    DeviceInstancePlugin invalid = device();
    // 90.0001 lies just outside the range, while 90 itself belongs to it.
    invalid.settings.insert(QStringLiteral("location_lat"), QStringLiteral("90.0001"));
    QString error;
    EXPECT_FALSE(plugin->updateMainDevicePosition(invalid, &error));
    EXPECT_EQ(error,
              QStringLiteral("Location update skipped: location_lat must be in range [-90, 90]."));
    // The settings are checked before the id lookup, so an invalid latitude causes no request to
    // the proxy.
    EXPECT_TRUE(host.commands().isEmpty());
}

} // namespace
