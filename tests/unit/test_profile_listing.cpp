// Reading one value out of a "tedge config list" listing.
#include "cumulocity_profile.h"

#include <gtest/gtest.h>

#include <QString>

#include <ostream>

using CumulocityProfileListing::configurationValue;

namespace {

// Used both as the key to look up and as the start of the scripted lines. Its dots are plain
// characters of the key, and the profile name is part of it.
const QString kUrlKey = QStringLiteral("c8y.profiles.vozarozavo_connector.url");

struct ListingCase {
    // Free text with blanks and commas, which GoogleTest does not accept in a test name. The suite
    // therefore numbers its tests by index, and this text appears through PrintTo.
    const char *name;
    QString listing;
    QString key;
    // An empty string stands both for a key that is not found and for a key with an empty value;
    // the reader's result does not tell them apart.
    QString expected;
};

// GoogleTest finds this overload through the parameter's namespace, so it has to stay next to
// ListingCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ListingCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListingLineForms : public ::testing::TestWithParam<ListingCase> { };

TEST_P(ListingLineForms, YieldsTheBareValue)
{
    const ListingCase &c = GetParam();
    // Compared as std::string so that a mismatch is printed as readable text.
    EXPECT_EQ(configurationValue(c.listing, c.key).toStdString(), c.expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ListingLineForms,
    ::testing::Values(
        ListingCase{"equals", kUrlKey + QStringLiteral("=tenant.example.com"), kUrlKey,
                    QStringLiteral("tenant.example.com")},
        ListingCase{"colon", kUrlKey + QStringLiteral(":tenant.example.com"), kUrlKey,
                    QStringLiteral("tenant.example.com")},
        ListingCase{"spaced equals, double quotes",
                    kUrlKey + QStringLiteral(" = \"tenant.example.com\""), kUrlKey,
                    QStringLiteral("tenant.example.com")},
        ListingCase{"equals, single quotes", kUrlKey + QStringLiteral("='tenant.example.com'"),
                    kUrlKey, QStringLiteral("tenant.example.com")},
        ListingCase{"blanks inside quotes are trimmed",
                    kUrlKey + QStringLiteral("=\"  tenant.example.com \""), kUrlKey,
                    QStringLiteral("tenant.example.com")},
        ListingCase{"value with a port keeps its colon",
                    kUrlKey + QStringLiteral(" = https://tenant.example.com:8443"), kUrlKey,
                    QStringLiteral("https://tenant.example.com:8443")},
        ListingCase{"one quote character alone stays", kUrlKey + QStringLiteral("=\""), kUrlKey,
                    QStringLiteral("\"")},
        ListingCase{"mismatched quotes stay", kUrlKey + QStringLiteral("=\"tenant'"), kUrlKey,
                    QStringLiteral("\"tenant'")},
        ListingCase{"indented line and carriage return",
                    QStringLiteral("   ") + kUrlKey + QStringLiteral("=tenant.example.com\r\n"),
                    kUrlKey, QStringLiteral("tenant.example.com")},
        ListingCase{"separator after a key suffix: earlier of = and :",
                    QStringLiteral("c8y.url.extra: a=b"), QStringLiteral("c8y.url"),
                    QStringLiteral("a=b")},
        ListingCase{"line without separator is skipped, search goes on",
                    QStringLiteral("c8y.url tenant-without-separator\nc8y.url=second.example.com"),
                    QStringLiteral("c8y.url"), QStringLiteral("second.example.com")},
        ListingCase{"key must start the line", QStringLiteral("x.c8y.url=wrong\nc8y.url=right"),
                    QStringLiteral("c8y.url"), QStringLiteral("right")},
        ListingCase{"key is case-sensitive", QStringLiteral("C8Y.URL=wrong"),
                    QStringLiteral("c8y.url"), QString()},
        ListingCase{"first matching line wins", QStringLiteral("c8y.url=first\n\n\nc8y.url=second"),
                    QStringLiteral("c8y.url"), QStringLiteral("first")},
        ListingCase{"empty value reads as empty", kUrlKey + QStringLiteral("="), kUrlKey,
                    QString()},
        ListingCase{"empty listing", QString(), kUrlKey, QString()},
        ListingCase{"other keys only",
                    QStringLiteral("c8y.profiles.vozarozavo_connector.device.id=gw\n"), kUrlKey,
                    QString()}),
    [](const ::testing::TestParamInfo<ListingCase> &info) { return std::to_string(info.index); });

// Looks up the keys in an order other than the listing's, so a result cannot depend on where the
// line stands or on an earlier look-up.
TEST(ListingReader, PicksEachKeyOutOfAFullListing)
{
    const QString prefix = QStringLiteral("c8y.profiles.vozarozavo_connector.");
    // Four lines share the long prefix and differ only in their last part. A comparison that
    // stopped at the profile name would return the bridge prefix, the first line's value, for all
    // of them.
    const QString listing = prefix
        + QStringLiteral("bridge.topic_prefix=c8y_vozarozavo_connector\n") + prefix
        + QStringLiteral("device.id=gateway-1\n") + prefix
        + QStringLiteral("proxy.bind.port=18001\n") + prefix
        + QStringLiteral("url=tenant.example.com\n");
    EXPECT_EQ(configurationValue(listing, prefix + QStringLiteral("url")),
              QStringLiteral("tenant.example.com"));
    EXPECT_EQ(configurationValue(listing, prefix + QStringLiteral("device.id")),
              QStringLiteral("gateway-1"));
    EXPECT_EQ(configurationValue(listing, prefix + QStringLiteral("bridge.topic_prefix")),
              QStringLiteral("c8y_vozarozavo_connector"));
    EXPECT_EQ(configurationValue(listing, prefix + QStringLiteral("proxy.bind.port")),
              QStringLiteral("18001"));
    // The plain key is not a prefix of the profile keys.
    EXPECT_EQ(configurationValue(listing, QStringLiteral("c8y.url")), QString());
}

} // namespace
