// Cleaning and judging of command output: the bytes a command printed (colour
// codes, carriage-return progress bars, any encoding) must clean to plain,
// trimmed lines, and the judgements must follow from the cleaned text alone.
#include "cumulocity_internal.h"
#include "fuzz_support.h"

#include <QRegularExpression>
#include <QStringList>

using namespace CumulocityInternal;
using fuzzsupport::decode;
using fuzzsupport::escaped;

namespace {

const QString kKeypairFailure = QStringLiteral("Failed to retrieve tenant keypair");
const QString kHintStart = QStringLiteral("Cumulocity tenant CA/keypair is missing.");
const QString kHint = QStringLiteral(
    "Cumulocity tenant CA/keypair is missing. Generate the tenant CA in Cumulocity and retry onboarding.");

const QRegularExpression &csiSequence()
{
    static const QRegularExpression pattern(QStringLiteral("\x1b\\[[0-9;?]*[ -/]*[@-~]"));
    return pattern;
}

QByteArray report(const char *what, const QString &input, const QString &output)
{
    return QByteArray(what) + "\n input:  " + escaped(input) + "\n output: " + escaped(output);
}

bool containsAny(const QString &text, const char *first, const char *second)
{
    return text.contains(QLatin1String(first), Qt::CaseInsensitive)
        || text.contains(QLatin1String(second), Qt::CaseInsensitive);
}

void checkOne(const QString &raw)
{
    const QString cleaned = sanitizeCommandOutput(raw);

    FUZZ_CHECK(cleaned == cleaned.trimmed(), report("cleaned text is not trimmed", raw, cleaned));
    FUZZ_CHECK(!cleaned.contains(QLatin1Char('\r')),
               report("cleaned text holds a CR", raw, cleaned));
    if (!cleaned.isEmpty()) {
        const QStringList lines = cleaned.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            FUZZ_CHECK(!line.isEmpty(), report("cleaned text holds an empty line", raw, cleaned));
            FUZZ_CHECK(line == line.trimmed(), report("cleaned line is not trimmed", raw, cleaned));
            // Without escape sequences nothing is removed inside a piece, so
            // every line is a piece of the input as printed (checked on short
            // inputs only: the search is quadratic).
            if (raw.size() <= 512 && !raw.contains(QChar(0x1b)))
                FUZZ_CHECK(raw.contains(line),
                           report("cleaned line is not part of the input", raw, cleaned));
        }
    }
    FUZZ_CHECK(!cleaned.contains(csiSequence()),
               report("cleaned text still holds a control sequence", raw, cleaned));
    const QString again = sanitizeCommandOutput(cleaned);
    FUZZ_CHECK(again == cleaned,
               report("cleaning is not idempotent", raw, cleaned) + "\n again:  " + escaped(again));

    // The hint goes in front exactly when the failure is named and the hint
    // is not already there; a second formatting adds nothing.
    const QString formatted = formatCommandOutput(raw);
    const bool wantsHint = cleaned.contains(kKeypairFailure, Qt::CaseInsensitive)
        && !cleaned.startsWith(kHintStart, Qt::CaseInsensitive);
    const QString expected = wantsHint ? kHint + QLatin1Char('\n') + cleaned : cleaned;
    FUZZ_CHECK(formatted == expected, report("formatted output is wrong", raw, formatted));
    if (wantsHint) {
        const QString reformatted = formatCommandOutput(formatted);
        FUZZ_CHECK(reformatted == formatted,
                   report("formatting twice changes the text", raw, formatted)
                       + "\n again:  " + escaped(reformatted));
    }

    // Judgements read the cleaned text, case-insensitively.
    const bool hasError = commandHasError(raw);
    FUZZ_CHECK(hasError == containsAny(cleaned, "Error:", "failed"),
               report("commandHasError disagrees with the cleaned text", raw, cleaned));
    const bool connected = isAlreadyConnectedOutput(raw);
    FUZZ_CHECK(
        connected == containsAny(cleaned, "Connection is already established", "already connected"),
        report("isAlreadyConnectedOutput disagrees with the cleaned text", raw, cleaned));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    QList<QString> checked;
    for (const fuzzsupport::Decoding decoding : fuzzsupport::kAllDecodings) {
        const QString raw = decode(bytes, size, decoding);
        // The local codec often decodes like one of the others.
        if (checked.contains(raw))
            continue;
        checkOne(raw);
        checked.append(raw);
    }
    return 0;
}
