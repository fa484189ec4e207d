// Pure text helpers: cleaning and judging command output, tenant addresses,
// the topic/alarm/key sanitisers, JSON text, and the small formatting helpers.
#include "plugin_fixture.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace CumulocityInternal;

namespace {

// U+001B, which starts terminal control sequences such as ESC[0m.
const QString ESC = QString(QChar(0x1b));

// Row type shared by the suites that check one string in, one string out.
struct TextCase {
    const char *label;
    QString input;
    QString expected;
};

// GoogleTest prints this label with a failing row. The suites here pass no name generator, so
// their tests are numbered by position, and inserting a row renumbers those after it.
std::ostream &operator<<(std::ostream &os, const TextCase &c)
{
    return os << c.label;
}

// Appends UTF-16 code units one by one without checking that surrogates are paired. A character
// beyond U+FFFF therefore takes two units and counts as two in a QString.
QString fromUtf16(std::initializer_list<ushort> units)
{
    QString s;
    for (ushort u : units)
        s.append(QChar(u));
    return s;
}

// U+1F600 (grinning face) as a surrogate pair.
const QString kEmoji = fromUtf16({0xD83D, 0xDE00});

// ---------------------------------------------------------------------------
// Output cleaning
// ---------------------------------------------------------------------------

class SanitizeCommandOutputTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(SanitizeCommandOutputTest, Cleans)
{
    EXPECT_EQ(sanitizeCommandOutput(GetParam().input), GetParam().expected);
}

// Within a line, carriage returns separate progress steps and the last non-blank one wins, so
// "50%\r75%\r100%" leaves "100%". Lines are trimmed at the ends and blank ones dropped. Removing
// the inner ESC[m from ESC ESC[m[m joins the rest into a new ESC[m, so a single pass wouldn't do.
// Sequences starting with ESC] stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeCommandOutputTest,
    ::testing::Values(
        TextCase{"empty", QString(), QString()}, TextCase{"plain", "hello", "hello"},
        TextCase{"progressCollapses", "50%\r75%\r100%\n", "100%"},
        TextCase{"laterBlankPieceKeepsEarlier", "done\r   \r", "done"},
        TextCase{"blankLinesDropped", "a\n\n   \nb\n", "a\nb"},
        TextCase{"sequenceRevealedByRemovalGoesToo", "\x1b\x1b[m[mok", "ok"},
        TextCase{"onlyNoise", "\n\r\n  \r" + ESC + "[0m\n" + ESC + "[1;31m" + ESC + "[0m\r\n",
                 QString()},
        TextCase{"colouredErrorLine", ESC + "[1;31mError: boom" + ESC + "[0m", "Error: boom"},
        TextCase{"csiWithQuestionAndIntermediate", "a" + ESC + "[?25lb" + ESC + "[2 qc", "abc"},
        TextCase{"eraseLineInProgress", "10%" + ESC + "[K\r20%" + ESC + "[K\nok", "20%\nok"},
        TextCase{"oscNotRemoved", ESC + "]0;title\x07text", ESC + "]0;title\x07text"},
        TextCase{"innerSpacesKept", "  a   b  \n c ", "a   b\nc"},
        TextCase{"crlfLines", "one\r\ntwo\r\n", "one\ntwo"},
        TextCase{"noiseAroundText", "\n\n  x  \n\n", "x"}));

class FormatCommandOutputTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(FormatCommandOutputTest, Formats)
{
    EXPECT_EQ(formatCommandOutput(GetParam().input), GetParam().expected);
}

// The expected wording is spelled out here, so a change to the hint in the function must be
// repeated in this constant.
const QString kHint = QStringLiteral(
    "Cumulocity tenant CA/keypair is missing. Generate the tenant CA in Cumulocity and retry onboarding.");

// The input is cleaned first. If it then contains the keypair failure in any letter case, the hint
// goes in front on a line of its own. It is left out when the text already begins with the hint's
// first sentence, again in any case. A hint further down doesn't count, so that row ends up with
// two.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatCommandOutputTest,
    ::testing::Values(
        TextCase{"cleanedOnly", ESC + "[32mok" + ESC + "[0m\r\n", "ok"},
        TextCase{"keypairFailureGetsHint", "Error: Failed to retrieve tenant keypair\n",
                 kHint + "\nError: Failed to retrieve tenant keypair"},
        TextCase{"lowerCaseFailureGetsHint", "failed to retrieve tenant keypair",
                 kHint + "\nfailed to retrieve tenant keypair"},
        TextCase{"hintNotDoubled", kHint + "\nFailed to retrieve tenant keypair",
                 kHint + "\nFailed to retrieve tenant keypair"},
        TextCase{"hintStartInOtherCaseNotDoubled",
                 "cumulocity TENANT ca/keypair is missing. Failed to retrieve tenant keypair",
                 "cumulocity TENANT ca/keypair is missing. Failed to retrieve tenant keypair"},
        TextCase{"hintLaterInTextStillAdded", "x\n" + kHint + " Failed to retrieve tenant keypair",
                 kHint + "\nx\n" + kHint + " Failed to retrieve tenant keypair"},
        TextCase{"empty", "  \n", QString()}));

// The two verdicts are independent of each other: "Error: already connected" sets both.
struct JudgeCase {
    const char *label;
    QString input;
    bool hasError;
    bool alreadyConnected;
};

std::ostream &operator<<(std::ostream &os, const JudgeCase &c)
{
    return os << c.label;
}

class JudgeOutputTest : public ::testing::TestWithParam<JudgeCase> { };

// Runs both functions on the same raw input, so each row also fixes what the other function makes
// of it.
TEST_P(JudgeOutputTest, Judges)
{
    EXPECT_EQ(commandHasError(GetParam().input), GetParam().hasError);
    EXPECT_EQ(isAlreadyConnectedOutput(GetParam().input), GetParam().alreadyConnected);
}

// "error" counts only with its colon, while "failed" counts anywhere, even inside a longer word.
// Both are searched for in the cleaned text: "failed\rretrying ok" shrinks to "retrying ok" and is
// no error. The phrases for an existing connection ignore case but need their word order and must
// stand on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeOutputTest,
    ::testing::Values(
        JudgeCase{"empty", QString(), false, false},
        JudgeCase{"success", "Connection check to c8y cloud is successful.", false, false},
        JudgeCase{"errorColon", "error: something", true, false},
        JudgeCase{"errorWithoutColon", "an error occurred", false, false},
        JudgeCase{"failedInsideWord", "UNFAILEDNESS", true, false},
        JudgeCase{"colouredError", ESC + "[31mError:" + ESC + "[0m bad", true, false},
        // The colon follows only after the sequence is removed.
        JudgeCase{"errorSplitBySequence", "Error" + ESC + "[0m: x", true, false},
        JudgeCase{"alreadyEstablished", "Connection is already established", false, true},
        JudgeCase{"alreadyEstablishedMixedCase", "cOnNeCtIoN iS aLrEaDy EsTaBlIsHeD.", false, true},
        JudgeCase{"alreadyConnectedUpper", "Device is ALREADY CONNECTED", false, true},
        JudgeCase{"connectedAlreadyOtherOrder", "connected already", false, false},
        JudgeCase{"wordsSplitAcrossLines", "already\nconnected", false, false},
        JudgeCase{"both", "Error: already connected", true, true},
        JudgeCase{"progressOverwritesError", "failed\rretrying ok", false, false}));

// ---------------------------------------------------------------------------
// Tenant address
// ---------------------------------------------------------------------------

class TenantAddressTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(TenantAddressTest, Normalises)
{
    EXPECT_EQ(normalizeTenantAddress(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TenantAddressTest,
    ::testing::Values(
        TextCase{"empty", QString(), QString()}, TextCase{"whiteSpaceOnly", " \t\n ", QString()},
        TextCase{"httpsWithPortAndPath", "https://tenant.example.com:8443/apps/x?y=1#z",
                 "tenant.example.com:8443"},
        TextCase{"portZero", "https://tenant.example.com:0/path", "tenant.example.com"},
        TextCase{"noPort", "https://tenant.example.com/", "tenant.example.com"},
        TextCase{"userInfoDroppedHostLowered", "  https://user:pw@Tenant.Example.COM/x  ",
                 "tenant.example.com"},
        TextCase{"ipv6WithoutBrackets", "https://[2001:db8::1]:9443/", "2001:db8::1:9443"},
        TextCase{"noSchemeTrailingSlashes", "tenant.example.com///", "tenant.example.com"},
        TextCase{"noSchemePathKept", "tenant.example.com/a/", "tenant.example.com/a"},
        TextCase{"hostAndPortNoScheme", "tenant.example.com:8443", "tenant.example.com:8443"},
        TextCase{"schemeWithoutHost", "http:///", "http:"},
        TextCase{"onlySlashes", "///", QString()},
        TextCase{"blankBeforeTrailingSlash", "tenant.example.com /", "tenant.example.com"},
        TextCase{"urlWithBlankBeforeTrailingSlash", "https://tenant.example.com:8443 /",
                 "tenant.example.com:8443"}));

// ---------------------------------------------------------------------------
// Sanitisers
// ---------------------------------------------------------------------------

class TopicSegmentTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(TopicSegmentTest, Sanitises)
{
    EXPECT_EQ(sanitizeTopicSegmentValue(GetParam().input), GetParam().expected);
}

// After trimming, each UTF-16 unit that isn't a letter, a number, an underscore or a dash becomes
// one underscore. Runs keep their length: the six characters between a and b in "a  //  b" give
// six underscores, and an emoji gives two. Letters and numbers are meant in the Unicode sense, so
// Cyrillic, Japanese and Roman numeral characters pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopicSegmentTest,
    ::testing::Values(TextCase{"empty", QString(), QString()},
                      TextCase{"trimmedOnly", "   ", QString()},
                      TextCase{"spacesDotsSlashes", " Boiler 1.main/a ", "Boiler_1_main_a"},
                      TextCase{"runsNotCollapsed", "a  //  b", "a______b"},
                      TextCase{"keepsUnderscoreDashAndCase", "Ab_c-D9", "Ab_c-D9"},
                      TextCase{"mqttWildcards", "a+b#c", "a_b_c"},
                      TextCase{"accentsAndNonLatinStay", QString::fromUtf8("Küche Кухня 台所"),
                               QString::fromUtf8("Küche_Кухня_台所")},
                      TextCase{"unicodeNumbersStay", QString::fromUtf8("Ⅻ²٣"),
                               QString::fromUtf8("Ⅻ²٣")},
                      TextCase{"emojiBecomesTwo", "a" + kEmoji + "b", "a__b"},
                      TextCase{"controlCharacters", QString("a\tb") + QChar(0) + "c", "a_b_c"}));

// Much more lenient than the topic rules: spaces and punctuation survive, because only the
// characters with a meaning in MQTT topics and the control characters are replaced.
class AlarmTypeSegmentTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(AlarmTypeSegmentTest, Sanitises)
{
    EXPECT_EQ(sanitizeAlarmTypeSegmentValue(GetParam().input), GetParam().expected);
}

// The control characters covered include U+007F and the range U+0080 to U+009F. U+00A0 lies just
// beyond it and is kept. The NUL is added as a QChar because a string literal would end there.
// Surrogates aren't control characters, so an emoji stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmTypeSegmentTest,
    ::testing::Values(
        TextCase{"empty", QString(), QString()},
        TextCase{"spacesAndPunctuationKept", "  High temp! (x.y) ", "High temp! (x.y)"},
        TextCase{"separatorAndWildcards", "a/b+c#d", "a_b_c_d"},
        TextCase{"tabInside", "a\tb", "a_b"},
        TextCase{"nullAndDel", QString("a") + QChar(0) + QChar(0x7f) + "b", "a__b"},
        TextCase{"c1Controls", QString("a") + QChar(0x80) + QChar(0x9f) + "b", "a__b"},
        TextCase{"nbspIsNotControl", QString("a") + QChar(0xa0) + "b",
                 QString("a") + QChar(0xa0) + "b"},
        TextCase{"surrogatePairStays", "x" + kEmoji, "x" + kEmoji},
        TextCase{"unicodeKept", QString::fromUtf8("Überhitzung"),
                 QString::fromUtf8("Überhitzung")}));

class MeasurementKeyTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(MeasurementKeyTest, Sanitises)
{
    EXPECT_EQ(sanitizeMeasurementKeyValue(GetParam().input), GetParam().expected);
}

// Here the dash is replaced too. Leading underscores are then dropped while trailing ones stay, so
// "..Temp.." first becomes "__Temp__" and then "Temp__". If nothing is left, as with "___" or a
// lone emoji, the key falls back to "value" and is never empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementKeyTest,
    ::testing::Values(TextCase{"empty", QString(), "value"}, TextCase{"blank", " \t ", "value"},
                      TextCase{"onlyPunctuation", "?!.-", "value"},
                      TextCase{"onlyUnderscores", "___", "value"},
                      TextCase{"leadingPunctuationDroppedTrailingKept", "..Temp..", "Temp__"},
                      TextCase{"innerKept", "Temp-1 a", "Temp_1_a"},
                      TextCase{"dashBecomesUnderscore", "a-b", "a_b"},
                      TextCase{"unicodeLettersStay", QString::fromUtf8("Température"),
                               QString::fromUtf8("Température")},
                      TextCase{"emojiInside", "a" + kEmoji, "a__"},
                      TextCase{"emojiOnly", kEmoji, "value"},
                      TextCase{"trimmedFirst", "  Temp ", "Temp"}));

// ---------------------------------------------------------------------------
// JSON text
// ---------------------------------------------------------------------------

struct WrapCase {
    const char *label;
    // Becomes the member name as it stands, apart from JSON escaping. It isn't passed through the
    // key sanitiser, so blanks and slashes stay.
    QString name;
    QString value;
    // The complete object text, compared character by character, so added spaces or another number
    // format would fail.
    QString expected;
};

std::ostream &operator<<(std::ostream &os, const WrapCase &c)
{
    return os << c.label;
}

class WrapValueTest : public ::testing::TestWithParam<WrapCase> { };

// The type of the JSON value is judged from the text: blank, boolean, integer, other finite
// number, quoted string, and plain string for everything else.
TEST_P(WrapValueTest, Wraps)
{
    EXPECT_EQ(wrapValueAsJsonValue(GetParam().name, GetParam().value), GetParam().expected);
}

// 9007199254740993 is 2^53 + 1, which a double can't hold, so integers must not pass through one.
// "1e999" overflows a double, and JSON has no infinity or NaN, so these stay text. Outer quotes
// force a string, as with "12", and what lies between them is taken literally: a backslash there
// is escaped again. A lone quote has no partner and is ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapValueTest,
    ::testing::Values(
        WrapCase{"empty", "v", "", R"({"v":""})"}, WrapCase{"blank", "v", "  ", R"({"v":""})"},
        WrapCase{"trueCapitals", "v", "TRUE", R"({"v":true})"},
        WrapCase{"falseMixed", "v", " fAlSe ", R"({"v":false})"},
        WrapCase{"integerWithSpaces", "v", " 42 ", R"({"v":42})"},
        WrapCase{"negativeInteger", "v", "-17", R"({"v":-17})"},
        WrapCase{"plusSign", "v", "+5", R"({"v":5})"},
        WrapCase{"largeIntegerNoExponent", "v", "1234567890123", R"({"v":1234567890123})"},
        WrapCase{"integerBeyondDoubleStaysExact", "v", "9007199254740993",
                 R"({"v":9007199254740993})"},
        WrapCase{"int64Max", "v", "9223372036854775807", R"({"v":9223372036854775807})"},
        WrapCase{"integerWithQuotedName", "a\"b", "7", R"({"a\"b":7})"},
        WrapCase{"double", "v", "21.50", R"({"v":21.5})"},
        WrapCase{"exponent", "v", "1e3", R"({"v":1000})"},
        WrapCase{"negativeFraction", "v", "-0.25", R"({"v":-0.25})"},
        WrapCase{"hexIsString", "v", "0x10", R"({"v":"0x10"})"},
        WrapCase{"commaDecimalIsString", "v", "1,5", R"({"v":"1,5"})"},
        WrapCase{"quotedString", "v", R"( "12" )", R"({"v":"12"})"},
        WrapCase{"quotedTakenLiterally", "v", R"("a\"b")", R"({"v":"a\\\"b"})"},
        WrapCase{"emptyQuoted", "v", R"("")", R"({"v":""})"},
        WrapCase{"singleQuoteChar", "v", R"(")", R"({"v":"\""})"},
        WrapCase{"onlyLeadingQuote", "v", R"("abc)", R"({"v":"\"abc"})"},
        WrapCase{"word", "v", " on ", R"({"v":"on"})"},
        WrapCase{"infinityStaysText", "v", "inf", R"({"v":"inf"})"},
        WrapCase{"nanStaysText", "v", "NaN", R"({"v":"NaN"})"},
        WrapCase{"overflowStaysText", "v", "1e999", R"({"v":"1e999"})"},
        WrapCase{"nameUnchanged", "Temp 1/ä", "3", QString::fromUtf8(R"({"Temp 1/ä":3})")},
        WrapCase{"unicodeValue", "v", QString::fromUtf8("grün") + kEmoji,
                 QString::fromUtf8("{\"v\":\"grün") + kEmoji + "\"}"},
        WrapCase{"controlEscaped", "v", "a\tb", R"({"v":"a\tb"})"}));

// The empty string is the sign for unusable input. A valid object without members gives "{}"
// instead, so the two can be told apart.
class NormalizeJsonObjectTest : public ::testing::TestWithParam<TextCase> { };

TEST_P(NormalizeJsonObjectTest, Normalises)
{
    EXPECT_EQ(normalizeJsonObjectText(GetParam().input), GetParam().expected);
}

// Members come out sorted by name at each level and without spacing, because QJsonObject keeps its
// keys in order. Arrays keep their own order. Valid JSON that isn't an object is refused just like
// broken text, and so is an object followed by anything but white space.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeJsonObjectTest,
    ::testing::Values(TextCase{"empty", QString(), QString()}, TextCase{"blank", "  \n", QString()},
                      TextCase{"emptyObject", " { } ", "{}"},
                      TextCase{"sortedCompact",
                               "{ \"b\" : 1,\n \"a\" : {\"y\": [1, 2], \"x\": null} }",
                               R"({"a":{"x":null,"y":[1,2]},"b":1})"},
                      TextCase{"array", "[1,2]", QString()}, TextCase{"scalar", "42", QString()},
                      TextCase{"string", "\"x\"", QString()},
                      TextCase{"malformed", "{\"a\":1", QString()},
                      TextCase{"trailingGarbage", "{\"a\":1} x", QString()},
                      TextCase{"unicode", QString::fromUtf8("{\"k\": \"ü") + kEmoji + "\"}",
                               QString::fromUtf8("{\"k\":\"ü") + kEmoji + "\"}"}));

// This property makes the normalised text usable for comparing two objects as plain strings.
TEST(NormalizeJsonObject, SameMembersInOtherOrderAndSpacingGiveSameText)
{
    const QString a = normalizeJsonObjectText(R"({"lat":1.5,"lng":2,"alt":"x"})");
    const QString b =
        normalizeJsonObjectText("{\n  \"alt\": \"x\",\n  \"lng\": 2,\n  \"lat\": 1.5\n}");
    // Refused input would give two equal empty strings, so equality alone would prove nothing.
    EXPECT_FALSE(a.isEmpty());
    EXPECT_EQ(a, b);
    // Only lng differs (3 instead of 2), which shows that values still count.
    EXPECT_NE(a, normalizeJsonObjectText(R"({"lat":1.5,"lng":3,"alt":"x"})"));
}

TEST(ParseJsonObject, StoresObjectOnlyOnSuccess)
{
    // Holds a member that none of the parsed texts has, so an overwritten object can be told from
    // an untouched one.
    QJsonObject sentinel{{"keep", 1}};

    QJsonObject object = sentinel;
    EXPECT_TRUE(parseJsonObjectText(R"( {"a":[1,"x"],"b":true} )", &object));
    EXPECT_EQ(object.value("a").toArray().size(), 2);
    EXPECT_TRUE(object.value("b").toBool());
    // The parsed object replaces the old content and isn't merged into it.
    EXPECT_FALSE(object.contains("keep"));

    for (const QString &bad : {QString(), QString("  "), QString("[]"), QString("{"),
                               QString("null"), QString("{\"a\":1}{")}) {
        // Reset for each input, so one that wrongly changed the object couldn't affect the checks
        // of the next.
        object = sentinel;
        EXPECT_FALSE(parseJsonObjectText(bad, &object)) << bad.toStdString();
        EXPECT_EQ(object, sentinel) << bad.toStdString();
    }

    // Without a destination the function just answers whether the text is a JSON object.
    EXPECT_TRUE(parseJsonObjectText("{}", nullptr));
    EXPECT_FALSE(parseJsonObjectText("[]", nullptr));
}

// ---------------------------------------------------------------------------
// Small formatting helpers
// ---------------------------------------------------------------------------

TEST(PercentEncodeExternalId, EncodesAllButUnreservedBytesInUpperCaseHex)
{
    // The encoding works on UTF-8 bytes, so ü turns into two escapes and the emoji into four. A
    // slash is encoded too, which keeps an id within one path segment. A blank becomes %20 and a
    // plus sign %2B, so neither can be mistaken for the other.
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {QString(), QString()},
        {"Az09-._~", "Az09-._~"},
        {"a b/c?d&e=f%g+h", "a%20b%2Fc%3Fd%26e%3Df%25g%2Bh"},
        {"'\"#:", "%27%22%23%3A"},
        {QString::fromUtf8("ü"), "%C3%BC"},
        {kEmoji, "%F0%9F%98%80"},
        {QString("\n"), "%0A"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(percentEncodeExternalId(c.input), c.expected) << c.input.toStdString();
}

TEST(IsoUtcWithMilliseconds, WritesUtcWithThreeDigitMillisecondsAndZ)
{
    // Single-digit parts show the zero padding: 6 milliseconds must appear as ".006", not ".6".
    EXPECT_EQ(isoUtcWithMilliseconds(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)),
              "2026-01-02T03:04:05.006Z");
    // The last millisecond of the year must not be rounded up into the next second.
    EXPECT_EQ(
        isoUtcWithMilliseconds(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)),
        "2026-12-31T23:59:59.999Z");
    // A time in another zone is converted, not relabelled.
    EXPECT_EQ(isoUtcWithMilliseconds(
                  QDateTime(QDate(2026, 6, 1), QTime(2, 0, 0, 120), Qt::OffsetFromUTC, 3 * 3600)),
              "2026-05-31T23:00:00.120Z");
    // An invalid time gives an empty string rather than a made-up date.
    EXPECT_EQ(isoUtcWithMilliseconds(QDateTime()), QString());
}

TEST(RegexLiteral, EscapesEverythingButAsciiWordCharacters)
{
    EXPECT_EQ(regexLiteral("vozarozavo_connector"), "vozarozavo_connector");
    EXPECT_EQ(regexLiteral("Ab9_"), "Ab9_");
    EXPECT_EQ(regexLiteral("a.b*c"), "a\\.b\\*c");
    EXPECT_EQ(regexLiteral("x y-z"), "x\\ y\\-z");
    EXPECT_EQ(regexLiteral("[a]|(b)$^\\"), "\\[a\\]\\|\\(b\\)\\$\\^\\\\");
    // Letters outside ASCII are escaped as well. A backslash before a character that isn't an
    // ASCII letter or digit just stands for that character, so the match is unchanged.
    EXPECT_EQ(regexLiteral(QString::fromUtf8("ü")), QString::fromUtf8("\\ü"));
    EXPECT_EQ(regexLiteral(QString()), QString());

    // The literal matches only the text itself.
    const QString nasty = QStringLiteral("a.b+(c)|d");
    // The anchors make the unescaped case fail visibly: with a bare "|" the pattern would split
    // into "^a.b+(c)" and "d$", and the text "d" alone would match. "aXb+(c)|d" would slip through
    // if the dot were left unescaped.
    const QRegularExpression re("^" + regexLiteral(nasty) + "$");
    EXPECT_TRUE(re.match(nasty).hasMatch());
    EXPECT_FALSE(re.match("aXb+(c)|d").hasMatch());
    EXPECT_FALSE(re.match("d").hasMatch());
}

// ---------------------------------------------------------------------------
// Identity paths, onboarding settings, broker decision
// ---------------------------------------------------------------------------

TEST(ConnectorProfileSuffix, CleansOrDefaults)
{
    // A missing or blank profile yields the default name, so the suffix is never empty.
    EXPECT_EQ(connectorProfileSuffix(QString()), "vozarozavo_connector");
    EXPECT_EQ(connectorProfileSuffix("   "), "vozarozavo_connector");
    EXPECT_EQ(connectorProfileSuffix("vozarozavo_connector"), "vozarozavo_connector");
    // Trimmed first, then each character other than a letter, number, underscore or dash becomes
    // an underscore. The inner blank and the slash change, the dash stays.
    EXPECT_EQ(connectorProfileSuffix(" my prof/ile-1 "), "my_prof_ile-1");
    EXPECT_EQ(connectorProfileSuffix(QString::fromUtf8("prüf.x")), QString::fromUtf8("prüf_x"));
    EXPECT_EQ(connectorProfileSuffix("a" + kEmoji), "a__");
}

TEST(ConnectorIdentityPaths, DefaultProfile)
{
    // The expected paths are written out in full instead of being assembled from constants, so a
    // change to a directory, prefix or file ending shows up here.
    const ConnectorIdentityPaths paths = connectorIdentityPaths("u-1", kDefaultProfile);
    EXPECT_EQ(
        paths.certificatePath,
        "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-u-1-vozarozavo_connector.pem");
    EXPECT_EQ(paths.keyPath,
              "/etc/tedge/device-certs/neb-connect-cumulocity-key-u-1-vozarozavo_connector.pem");
    // The onboarding mode and identity paths contain the profile but not the UUID, unlike the
    // certificate and key paths, so two UUIDs with the same profile share them.
    EXPECT_EQ(paths.onboardingModePath,
              "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-onboarding-mode");
    EXPECT_EQ(paths.identityPath,
              "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-identity.json");
    EXPECT_EQ(paths.bridgeConfigPath,
              "/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf");
}

TEST(ConnectorIdentityPaths, OddProfileUsesSuffixForFilesAndNameForBridge)
{
    // The blank and the slash would split or break a file name. The certificate, key, mode and
    // identity paths therefore take the cleaned suffix "my_prof_x", while the bridge path keeps
    // the raw profile name.
    const ConnectorIdentityPaths paths = connectorIdentityPaths("U", "my prof/x");
    EXPECT_EQ(
        paths.certificatePath,
        "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-U-my_prof_x.pem");
    EXPECT_EQ(paths.keyPath, "/etc/tedge/device-certs/neb-connect-cumulocity-key-U-my_prof_x.pem");
    EXPECT_EQ(paths.onboardingModePath,
              "/etc/tedge/device-certs/.cumulocity-my_prof_x-onboarding-mode");
    EXPECT_EQ(paths.identityPath, "/etc/tedge/device-certs/.cumulocity-my_prof_x-identity.json");
    EXPECT_EQ(paths.bridgeConfigPath, "/etc/tedge/mosquitto-conf/c8y@my prof/x-bridge.conf");

    // "%1" inside the profile is not expanded again.
    EXPECT_EQ(connectorIdentityPaths("U", "p%1").bridgeConfigPath,
              "/etc/tedge/mosquitto-conf/c8y@p%1-bridge.conf");
}

TEST(ConnectorIdentityPaths, EmptyUuidAndProfile)
{
    // An empty UUID leaves two dashes in a row. An empty profile is replaced by the default in the
    // file suffix, but the bridge path uses the name as given and so has nothing between "@" and
    // "-bridge".
    const ConnectorIdentityPaths paths = connectorIdentityPaths(QString(), QString());
    EXPECT_EQ(
        paths.certificatePath,
        "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate--vozarozavo_connector.pem");
    EXPECT_EQ(paths.keyPath,
              "/etc/tedge/device-certs/neb-connect-cumulocity-key--vozarozavo_connector.pem");
    EXPECT_EQ(paths.bridgeConfigPath, "/etc/tedge/mosquitto-conf/c8y@-bridge.conf");
}

TEST(ConnectorOnboardingMode, ReadsSetting)
{
    // The value is trimmed and compared without regard to case. Just "0" and "manual" select
    // manual mode. Everything else, including an absent key, "00" and "manually", falls back to
    // "otp".
    const struct {
        const char *value; // nullptr: key absent
        const char *expected;
    } cases[] = {
        {nullptr, "otp"},     {"", "otp"},     {"1", "otp"},
        {" OtP \n", "otp"},   {"0", "manual"}, {" MANUAL ", "manual"},
        {"Manual", "manual"}, {"2", "otp"},    {"manually", "otp"},
        {"00", "otp"},
    };
    for (const auto &c : cases) {
        // The unrelated key holds "0", a value that would mean manual, so a lookup under the wrong
        // key would be noticed.
        QMap<QString, QString> settings{{"other", "0"}};
        // Leaves the key out for nullptr, which keeps "absent" and "present but empty" as separate
        // cases.
        if (c.value)
            settings.insert("onboarding_mode", c.value);
        EXPECT_EQ(connectorOnboardingModeValue(settings), c.expected)
            << (c.value ? c.value : "<absent>");
    }
}

TEST(ConnectorOneTimePassword, DropsLineBreaksAnywhere)
{
    // Carriage returns and line feeds go wherever they stand, so a password broken over several
    // lines is joined: "ab\ncd\r\nef" gives "abcdef". White space at the ends is trimmed as well,
    // while inner blanks and tabs are kept as part of the password.
    const struct {
        const char *value;
        const char *expected;
    } cases[] = {
        {nullptr, ""},        {"", ""},     {" s3cr3t \r\n", "s3cr3t"}, {"ab\ncd\r\nef", "abcdef"},
        {"a b\tc", "a b\tc"}, {"\r\n", ""},
    };
    for (const auto &c : cases) {
        QMap<QString, QString> settings;
        if (c.value)
            settings.insert("one_time_password", c.value);
        EXPECT_EQ(connectorOneTimePasswordValue(settings), c.expected);
    }
}

TEST(MosquittoStartup, Decides)
{
    // The name of process 1 is trimmed and decides first. "systemd" selects systemd whether or not
    // a broker is running, and a blank name is refused even if one is. For other names the running
    // flag chooses between leaving the broker alone and starting it. The comparison is
    // case-sensitive, so "Systemd" counts as another name.
    const struct {
        const char *pid1;
        bool running;
        int expected;
    } cases[] = {
        {"systemd", false, MosquittoUseSystemd},     {" systemd\n", true, MosquittoUseSystemd},
        {"", true, MosquittoRefuseUnknownPid1},      {" \n", false, MosquittoRefuseUnknownPid1},
        {"bash", true, MosquittoAlreadyRunning},     {"tini", false, MosquittoStartUnmanaged},
        {"Systemd", false, MosquittoStartUnmanaged},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mosquittoStartup(c.pid1, c.running), c.expected) << c.pid1 << " " << c.running;
    // Pins the numbers themselves, so reordering the enumerators or inserting one between them
    // fails here.
    EXPECT_EQ(int(MosquittoUseSystemd), 0);
    EXPECT_EQ(int(MosquittoAlreadyRunning), 1);
    EXPECT_EQ(int(MosquittoStartUnmanaged), 2);
    EXPECT_EQ(int(MosquittoRefuseUnknownPid1), 3);
}

// ---------------------------------------------------------------------------
// Member forwarders
// ---------------------------------------------------------------------------

class TextForwarderTest : public testsupport::PluginFixture { };

TEST_F(TextForwarderTest, MembersForwardUnchanged)
{
    // Chosen so that each helper meets input it changes, refuses or leaves alone: blanks,
    // wildcards, addresses, numbers, quoted text, objects, a non-object and an emoji.
    const QStringList inputs = {
        QString(), "  a b/c ", "..x+#\t", "https://h.example:8443/p", "h.example//",
        " 21.50 ", "\"q\"",    "TRUE",    "{\"b\":1, \"a\":2}",       "[1]",
        kEmoji};
    for (const QString &in : inputs) {
        EXPECT_EQ(plugin->sanitizeTopicSegment(in), sanitizeTopicSegmentValue(in));
        EXPECT_EQ(plugin->sanitizeAlarmTypeSegment(in), sanitizeAlarmTypeSegmentValue(in));
        EXPECT_EQ(plugin->sanitizeMeasurementKey(in), sanitizeMeasurementKeyValue(in));
        EXPECT_EQ(plugin->normalizeTenant(in), normalizeTenantAddress(in));
        EXPECT_EQ(plugin->wrapValueAsJson("k", in), wrapValueAsJsonValue("k", in));
        EXPECT_EQ(plugin->normalizeJsonObject(in), normalizeJsonObjectText(in));
        // Two separate objects let the stored result be compared along with the return value. For
        // refused input both must still be empty.
        QJsonObject viaMember, viaFunction;
        EXPECT_EQ(plugin->isJsonObject(in, &viaMember), parseJsonObjectText(in, &viaFunction));
        EXPECT_EQ(viaMember, viaFunction);
    }
    // Spot checks so the comparison above is not trivially equal.
    EXPECT_EQ(plugin->sanitizeTopicSegment(" a b "), "a_b");
    EXPECT_EQ(plugin->normalizeTenant("https://h.example:8443/p"), "h.example:8443");
    EXPECT_EQ(plugin->wrapValueAsJson("k", "1"), R"({"k":1})");
    // Called without a destination, so this also covers the member's default argument.
    EXPECT_TRUE(plugin->isJsonObject("{}"));
    EXPECT_EQ(plugin->normalizeJsonObject("{\"b\":1, \"a\":2}"), R"({"a":2,"b":1})");
}

} // namespace
