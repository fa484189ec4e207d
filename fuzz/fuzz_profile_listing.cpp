// Reading one value out of a "tedge config list" listing: arbitrary listing
// text and keys must never crash the reader, and a value it returns is always
// trimmed text taken from the listing. A line the target writes itself must
// read back as the value it wrote: the expected value follows from how the
// line was written (bare, or inside a pair of quotes the target added), not
// from a second copy of the reader's unquoting, which would agree with the
// reader's faults.
#include "cumulocity_profile.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QStringList>

using CumulocityProfileListing::configurationValue;
using fuzzsupport::decode;
using fuzzsupport::escaped;

namespace {

QByteArray report(const char *what, const QString &listing, const QString &key,
                  const QString &value)
{
    return QByteArray(what) + "\n key:     " + escaped(key) + "\n listing: " + escaped(listing)
        + "\n value:   " + escaped(value);
}

QString decodeString(const std::string &bytes, fuzzsupport::Decoding decoding)
{
    return decode(bytes.data(), bytes.size(), decoding);
}

// Whether the text, trimmed, begins and ends with the same quote character:
// written bare, it is itself a quoted value.
bool looksQuoted(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() < 2)
        return false;
    const QChar first = trimmed.front();
    return (first == QLatin1Char('"') || first == QLatin1Char('\'')) && trimmed.back() == first;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto decoding = fuzzsupport::Decoding(input.ConsumeIntegralInRange<uint8_t>(0, 3));
    const QString key = decodeString(input.ConsumeRandomLengthString(96), decoding);
    const QString lineValue = decodeString(input.ConsumeRandomLengthString(96), decoding);
    const QString listing = decodeString(input.ConsumeRemainingBytesAsString(), decoding);

    const QString value = configurationValue(listing, key);
    FUZZ_CHECK(value == value.trimmed(), report("value is not trimmed", listing, key, value));
    FUZZ_CHECK(!value.contains(QLatin1Char('\n')),
               report("value spans lines", listing, key, value));
    FUZZ_CHECK(value.isEmpty() || listing.contains(value),
               report("value is not part of the listing", listing, key, value));

    // Only a line that starts with the key can give a value.
    const QStringList lines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList otherLines;
    for (const QString &line : lines) {
        if (!line.trimmed().startsWith(key))
            otherLines.append(line);
    }
    if (otherLines.size() == lines.size())
        FUZZ_CHECK(value.isEmpty(),
                   report("value without a line of that key", listing, key, value));

    // A key written with "=", " = " or ": " after the lines of other keys,
    // its value bare or inside double or single quotes, reads back as the
    // value written, trimmed; only the one pair of quotes written goes.
    if (key.isEmpty() || key != key.trimmed() || key.contains(QLatin1Char('\n'))
        || lineValue.contains(QLatin1Char('\n'))) {
        return 0;
    }
    const QString expected = lineValue.trimmed();
    const QString separators[] = {QStringLiteral("="), QStringLiteral(" = "), QStringLiteral(": ")};
    const QString quotes[] = {QString(), QStringLiteral("\""), QStringLiteral("'")};
    for (const QString &separator : separators) {
        for (const QString &quote : quotes) {
            if (quote.isEmpty() && looksQuoted(lineValue))
                continue; // bare, it is read as quoted: written with quotes below
            QStringList written = otherLines;
            written.append(key + separator + quote + lineValue + quote);
            const QString writtenListing = written.join(QLatin1Char('\n'));
            const QString read = configurationValue(writtenListing, key);
            FUZZ_CHECK(read == expected,
                       report("written value does not read back", writtenListing, key, read)
                           + "\n expected: " + escaped(expected));
        }
    }
    return 0;
}
