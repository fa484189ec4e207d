// Tenant address, topic/alarm/measurement sanitisers and the JSON text
// functions on arbitrary text: no crash, and each result keeps the shape the
// topics, payloads and profile comparison rely on.
#include "cumulocity_internal.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

using namespace CumulocityInternal;
using fuzzsupport::decode;
using fuzzsupport::escaped;

namespace {

// Formats the text of a failed check with input and output on lines of their own; callers append
// further lines, such as the result of a second pass.
QByteArray report(const char *what, const QString &input, const QString &output)
{
    return QByteArray(what) + "\n input:  " + escaped(input) + "\n output: " + escaped(output);
}

// Lone surrogates do not survive UTF-8, and Qt's decoder drops a leading
// U+FEFF of every string; only texts that survive can be compared after a trip
// through JSON.
bool survivesUtf8(const QString &text)
{
    // The round trip is itself the test, so no list of troublesome characters has to be kept here.
    return QString::fromUtf8(text.toUtf8()) == text;
}

bool isMqttSpecial(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#');
}

// Checks one normalisation, then feeds the result back in as a new address. A non-blank address
// may still give an empty tenant; only the reverse, a tenant out of blank text, is refused.
void checkTenantAddress(const QString &text)
{
    const QString tenant = normalizeTenantAddress(text);
    if (text.trimmed().isEmpty())
        FUZZ_CHECK(tenant.isEmpty(), report("blank address gives a tenant", text, tenant));
    FUZZ_CHECK(!tenant.endsWith(QLatin1Char('/')),
               report("tenant ends with a slash", text, tenant));
    // The profile holds the normalised tenant and compares it, normalised
    // again, with the wanted one: a second pass must not change it. That is
    // asked of addresses a user can type into the device's address field;
    // control characters, blanks and backslashes inside give the URL parser
    // text it may read differently the second time.
    for (const QChar c : tenant) {
        // The characters tested are those of the tenant, not of the raw text, so blanks that the
        // first pass removed do not end the check. Returning here skips only the second pass; the
        // two checks above have already run.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            return;
    }
    const QString again = normalizeTenantAddress(tenant);
    FUZZ_CHECK(again == tenant,
               report("normalising the tenant twice changes it", text, tenant)
                   + "\n again:  " + escaped(again));
}

void checkSanitisers(const QString &text)
{
    const QString trimmed = text.trimmed();

    const QString segment = sanitizeTopicSegmentValue(text);
    // The equal length is also what keeps trimmed.at(i) in range in the loop below.
    FUZZ_CHECK(segment.size() == trimmed.size(),
               report("topic segment changed length", text, segment));
    for (int i = 0; i < segment.size(); ++i) {
        // The comparison goes by UTF-16 unit. A character stored as a surrogate pair is two units,
        // neither a letter nor a number, so it must come out as two underscores; "a/b" must come
        // out as "a_b".
        const QChar c = segment.at(i);
        FUZZ_CHECK(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'),
                   report("topic segment keeps an unsafe character", text, segment));
        FUZZ_CHECK(
            c == trimmed.at(i) || c == QLatin1Char('_'),
            report("topic segment changed a character to something else than _", text, segment));
    }

    const QString alarmType = sanitizeAlarmTypeSegmentValue(text);
    FUZZ_CHECK(alarmType.size() == trimmed.size(),
               report("alarm type changed length", text, alarmType));
    for (int i = 0; i < alarmType.size(); ++i) {
        const QChar c = alarmType.at(i);
        // This rule is looser than the one for topic segments: blanks, dots and other punctuation
        // may stay, so "a b/c" may become "a b_c".
        FUZZ_CHECK(!isMqttSpecial(c) && !c.isNull() && c.category() != QChar::Other_Control,
                   report("alarm type keeps an unsafe character", text, alarmType));
        FUZZ_CHECK(
            c == trimmed.at(i) || c == QLatin1Char('_'),
            report("alarm type changed a character to something else than _", text, alarmType));
    }

    const QString key = sanitizeMeasurementKeyValue(text);
    // Unlike the two results above, a key must exist even for blank text and may not begin with an
    // underscore. Its length can therefore differ from the input's, and no position-by-position
    // comparison is made.
    FUZZ_CHECK(!key.isEmpty(), report("measurement key is empty", text, key));
    FUZZ_CHECK(!key.startsWith(QLatin1Char('_')),
               report("measurement key starts with _", text, key));
    for (const QChar c : key) {
        FUZZ_CHECK(c.isLetterOrNumber() || c == QLatin1Char('_'),
                   report("measurement key keeps an unsafe character", text, key));
    }
}

void checkJsonObjectText(const QString &text)
{
    const QString normalized = normalizeJsonObjectText(text);

    QJsonObject untouched;
    // The marker member makes it visible if a rejected text clears or overwrites the caller's
    // object; starting from an empty object would hide a clearing.
    untouched.insert(QStringLiteral("sentinel"), 1);
    QJsonObject parsed = untouched;
    const bool isObject = parseJsonObjectText(text, &parsed);
    // Callers may pass a null pointer to ask for the verdict alone, and it must be the same
    // verdict.
    FUZZ_CHECK(parseJsonObjectText(text, nullptr) == isObject,
               report("null object pointer changes the verdict", text, normalized));
    // An empty normal form means rejection. The empty object is no exception, since its compact
    // text "{}" is not empty.
    FUZZ_CHECK(isObject == !normalized.isEmpty(),
               report("verdict and normal form disagree", text, normalized));
    if (!isObject) {
        FUZZ_CHECK(parsed == untouched,
                   report("rejected text changed the object", text, normalized));
        return;
    }
    // QJsonObject keeps its members sorted by key, so the compact text does not depend on the
    // order or spacing of the input: {"b":1, "a":2} gives {"a":2,"b":1}.
    FUZZ_CHECK(QString::fromUtf8(QJsonDocument(parsed).toJson(QJsonDocument::Compact))
                   == normalized,
               report("stored object is not the normalised one", text, normalized));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(normalized.toUtf8(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject(),
               report("normal form is not a JSON object", text, normalized));
    const QString again = normalizeJsonObjectText(normalized);
    FUZZ_CHECK(again == normalized,
               report("normalising twice changes the text", text, normalized)
                   + "\n again:  " + escaped(again));
}

// The branches run from blank through quoted, boolean, integer and finite number to plain text,
// and each returns. Their order is part of the rule: 42 is a number, but "42" in quotes is caught
// earlier and must stay a string.
void checkWrappedValue(const QString &name, const QString &raw)
{
    const QString wrapped = wrapValueAsJsonValue(name, raw);
    const QByteArray detail = report("wrapped value", raw, wrapped) + "\n name:   " + escaped(name);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped.toUtf8(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && document.isObject(),
               detail + "\n (not a JSON object)");
    const QJsonObject object = document.object();
    // Exactly one member also makes the two constBegin() reads below valid.
    FUZZ_CHECK(object.size() == 1, detail + "\n (not exactly one member)");
    const QString member = object.constBegin().key();
    const QJsonValue value = object.constBegin().value();
    if (survivesUtf8(name))
        FUZZ_CHECK(member == name, detail + "\n (member name changed)");
    FUZZ_CHECK(!value.isNull() && !value.isUndefined(), detail + "\n (value lost)");
    // The wrapped text is known to be an object, so the accepting half of checkJsonObjectText runs
    // even when the raw input is no JSON.
    checkJsonObjectText(wrapped);

    const QString trimmed = raw.trimmed();
    bool ok = false;
    if (trimmed.isEmpty()) {
        FUZZ_CHECK(value.isString() && value.toString().isEmpty(),
                   detail + "\n (blank is not \"\")");
        return;
    }
    // A lone quote both starts and ends with a quote but is no pair; the size test sends it on to
    // the plain text case. Inside a pair nothing is trimmed, so " 5 " in quotes keeps its blanks.
    if (trimmed.size() >= 2 && trimmed.startsWith(QLatin1Char('"'))
        && trimmed.endsWith(QLatin1Char('"'))) {
        const QString inner = trimmed.mid(1, trimmed.size() - 2);
        FUZZ_CHECK(value.isString(), detail + "\n (quoted text is not a string)");
        if (survivesUtf8(inner))
            FUZZ_CHECK(value.toString() == inner, detail + "\n (quoted text changed)");
        return;
    }
    // Case does not matter, so TRUE and False are booleans too, and the first letter tells which.
    if (trimmed.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || trimmed.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        FUZZ_CHECK(value.isBool()
                       && value.toBool() == (trimmed.at(0).toLower() == QLatin1Char('t')),
                   detail + "\n (not the boolean)");
        return;
    }
    const qint64 integer = trimmed.toLongLong(&ok, 10);
    if (ok) {
        // Integers are written out whole, no fraction and no exponent.
        FUZZ_CHECK(
            value.isDouble()
                && wrapped.endsWith(QLatin1Char(':') + QString::number(integer) + QLatin1Char('}')),
            detail + "\n (integer not written as " + QByteArray::number(integer) + ")");
        return;
    }
    const double number = trimmed.toDouble(&ok);
    if (ok && std::isfinite(number)) {
        FUZZ_CHECK(value.isDouble() && value.toDouble() == number, detail + "\n (not the number)");
        return;
    }
    FUZZ_CHECK(value.isString(), detail + "\n (text is not a string)");
    if (survivesUtf8(trimmed))
        FUZZ_CHECK(value.toString() == trimmed, detail + "\n (text changed)");
}

QString decodeString(const std::string &bytes, fuzzsupport::Decoding decoding)
{
    return decode(bytes.data(), bytes.size(), decoding);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // FuzzedDataProvider takes integers from the end of the data and strings from the front.
    // Changing the order or kind of these calls gives stored corpus inputs another meaning, and
    // the call that takes the remaining bytes has to stay last.
    const auto decoding = fuzzsupport::Decoding(input.ConsumeIntegralInRange<uint8_t>(0, 3));
    const QString name = decodeString(input.ConsumeRandomLengthString(48), decoding);
    const QString text = decodeString(input.ConsumeRemainingBytesAsString(), decoding);

    checkTenantAddress(text);
    checkSanitisers(text);
    checkSanitisers(name);
    checkWrappedValue(name, text);
    checkJsonObjectText(text);
    return 0;
}
