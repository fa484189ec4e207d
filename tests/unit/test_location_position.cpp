// Reading the configured position and the texts built from it.
#include "operations_helpers.h"

using namespace testsupport;

namespace {

struct PositionCase {
    const char *label;
    const char *lat;
    const char *lng;
    const char *alt; // nullptr: setting absent
    const char *payload; // expected position payload; nullptr when rejected
    const char *error; // expected error when rejected
};

const char *const kConfigureValid =
    "Location update skipped: configure valid location_lat and location_lng on the device instance.";
const char *const kLatRange = "Location update skipped: location_lat must be in range [-90, 90].";
const char *const kLngRange = "Location update skipped: location_lng must be in range [-180, 180].";
const char *const kAltNumeric =
    "Location update skipped: location_alt must be numeric when provided.";
const char *const kAllZero =
    "Location update skipped: latitude, longitude, and altitude are all zero.";

const PositionCase kPositionCases[] = {
    {"upper_lat_lower_lng", "90", "-180", nullptr, R"({"lat":90,"lng":-180})", nullptr},
    {"lower_lat_upper_lng", "-90", "180", nullptr, R"({"lat":-90,"lng":180})", nullptr},
    {"lat_just_above", "90.0001", "10", nullptr, nullptr, kLatRange},
    {"lat_just_below", "-90.0001", "10", nullptr, nullptr, kLatRange},
    {"lng_above", "10", "180.5", nullptr, nullptr, kLngRange},
    {"lng_below", "10", "-180.000001", nullptr, nullptr, kLngRange},
    {"lat_range_checked_before_lng", "91", "181", nullptr, nullptr, kLatRange},
    {"all_zero_without_alt", "0", "0", nullptr, nullptr, kAllZero},
    {"all_zero_with_blank_alt", "0", "0", "  ", nullptr, kAllZero},
    {"all_zero_with_zero_alt", "0.0", "-0", "0", nullptr, kAllZero},
    {"zero_with_alt", "0", "0", "5", R"({"alt":5,"lat":0,"lng":0})", nullptr},
    {"alt_not_numeric", "48.1372", "11.5756", "high", nullptr, kAltNumeric},
    {"alt_checked_after_ranges", "95", "11.5", "high", nullptr, kLatRange},
    {"decimal_comma_lat", "48,1372", "11.5756", nullptr, nullptr, kConfigureValid},
    {"decimal_comma_alt", "48.1", "11.5", "519,5", nullptr, kAltNumeric},
    {"empty_lat", "", "11.5", nullptr, nullptr, kConfigureValid},
    {"missing_lng", "48.5", nullptr, nullptr, nullptr, kConfigureValid},
    {"not_a_number_text", "nan", "11.5", nullptr, nullptr, kConfigureValid},
    {"infinite_lng", "10", "inf", nullptr, nullptr, kConfigureValid},
    {"infinite_alt", "10", "10", "-inf", nullptr, kAltNumeric},
    {"trimmed_values", " 48.5 ", "\t11.25 ", " 519.5 ", R"({"alt":519.5,"lat":48.5,"lng":11.25})",
     nullptr},
    {"exponent_input", "1e1", "2E0", "-3.5e2", R"({"alt":-350,"lat":10,"lng":2})", nullptr},
    {"fractions_shortest", "0.1", "-0.000001", "1e20",
     R"({"alt":100000000000000000000,"lat":0.1,"lng":-1e-6})", nullptr},
    {"long_fraction", "48.13720000000001", "0.3333333333333333", nullptr,
     R"({"lat":48.13720000000001,"lng":0.3333333333333333})", nullptr},
};

class LocationPosition : public EdgeFixture, public ::testing::WithParamInterface<PositionCase> { };

TEST_P(LocationPosition, ValidatesAndWritesThePayload)
{
    const PositionCase &row = GetParam();
    DeviceInstancePlugin subject = makeDevice(3);
    if (row.lat)
        subject.settings.insert(QStringLiteral("location_lat"), QString::fromUtf8(row.lat));
    if (row.lng)
        subject.settings.insert(QStringLiteral("location_lng"), QString::fromUtf8(row.lng));
    if (row.alt)
        subject.settings.insert(QStringLiteral("location_alt"), QString::fromUtf8(row.alt));

    QJsonObject position{{QStringLiteral("stale"), 1}};
    QString error = QStringLiteral("untouched");
    const bool ok = plugin->buildLocationPosition(subject, &position, &error);

    host.clearRecords();
    const QString payload = plugin->buildLocationPositionPayload(subject);
    if (row.payload) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(error, QStringLiteral("untouched")); // written only on failure
        EXPECT_FALSE(position.contains(QStringLiteral("stale")));
        EXPECT_EQ(payload, QString::fromUtf8(row.payload));
        EXPECT_TRUE(host.logMessages(QStringLiteral("warning")).isEmpty());
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QString::fromUtf8(row.error));
        EXPECT_TRUE(position.contains(QStringLiteral("stale"))); // output left alone
        EXPECT_TRUE(payload.isEmpty());
        EXPECT_EQ(host.logMessages(QStringLiteral("warning")),
                  QStringList{QString::fromUtf8(row.error)});
    }
    EXPECT_TRUE(host.commands().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, LocationPosition, ::testing::ValuesIn(kPositionCases),
                         [](const ::testing::TestParamInfo<PositionCase> &info) {
                             // The label becomes the last part of the test name, so GoogleTest
                             // needs it to be unique and made of letters, digits and underscores.
                             return std::string(info.param.label);
                         });

class LocationTexts : public EdgeFixture {
protected:
    // Changes the fixture's device in place. A null alt leaves location_alt as it was, so a second
    // call without it keeps an altitude set earlier. An empty but non-null string is inserted.
    void configure(const QString &lat, const QString &lng, const QString &alt = QString())
    {
        device.settings.insert(QStringLiteral("location_lat"), lat);
        device.settings.insert(QStringLiteral("location_lng"), lng);
        if (!alt.isNull())
            device.settings.insert(QStringLiteral("location_alt"), alt);
    }
};

TEST_F(LocationTexts, NullOutputObjectIsAnInternalError)
{
    // The coordinates are valid, so the null output object is the one fault left to report.
    configure(QStringLiteral("48.5"), QStringLiteral("11.25"));
    QString error;
    EXPECT_FALSE(plugin->buildLocationPosition(device, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Internal error: c8y_Position output object is null."));
    // No error string to write is fine too.
    QJsonObject position;
    // Latitude 100 fails the range check, so the call has an error to report and no string to put
    // it in.
    configure(QStringLiteral("100"), QStringLiteral("0"));
    EXPECT_FALSE(plugin->buildLocationPosition(device, &position, nullptr));
}

TEST_F(LocationTexts, EventHasSortedMembersAndMillisecondTime)
{
    configure(QStringLiteral("48.5"), QStringLiteral("11.25"), QStringLiteral("519.5"));
    // The coordinates appear twice, inside c8y_Position and at the top level, and both places must
    // agree. The time is that of the fixture's clock, which this test does not set.
    EXPECT_EQ(plugin->buildLocationPayload(device),
              QStringLiteral(R"({"alt":519.5,"c8y_Position":{"alt":519.5,"lat":48.5,"lng":11.25},)"
                             R"("lat":48.5,"lng":11.25,"text":"Location update",)"
                             R"("time":"2026-03-01T10:00:00.123Z"})"));
}

TEST_F(LocationTexts, EventWithoutAltitudeHasNoAltMembers)
{
    configure(QStringLiteral("-33.8688"), QStringLiteral("151.2093"));
    setNow(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 7), Qt::UTC));
    EXPECT_EQ(plugin->buildLocationPayload(device),
              QStringLiteral(
                  R"({"c8y_Position":{"lat":-33.8688,"lng":151.2093},"lat":-33.8688,)"
                  R"("lng":151.2093,"text":"Location update","time":"2026-12-31T23:59:59.007Z"})"));
}

TEST_F(LocationTexts, EventTimeIsUtcWhateverTheClockZone)
{
    configure(QStringLiteral("1"), QStringLiteral("2"));
    // The offset is given in seconds, so 2 * 3600 is two hours ahead of UTC and 12:00 local time
    // becomes 10:00 in the event.
    setNow(QDateTime(QDate(2026, 6, 1), QTime(12, 0, 0, 500), Qt::OffsetFromUTC, 2 * 3600));
    EXPECT_TRUE(plugin->buildLocationPayload(device).endsWith(
        QStringLiteral(R"("time":"2026-06-01T10:00:00.500Z"})")));
}

TEST_F(LocationTexts, InvalidPositionGivesNoEventAndOneWarning)
{
    configure(QStringLiteral("48.5"), QStringLiteral("11.25"), QStringLiteral("n/a"));
    EXPECT_TRUE(plugin->buildLocationPayload(device).isEmpty());
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")),
              QStringList{QString::fromUtf8(kAltNumeric)});
}

} // namespace
