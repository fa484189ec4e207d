// Quoting values into command lines: the exact form, and, as a property over
// many generated strings, that bash hands the quoted word back byte for byte.
#include "plugin_fixture.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

namespace {

// Checks shellQuote from two sides. Fixed cases pin the exact text it returns, while the other
// tests send the quoted word through a real bash and compare the bytes that come back.
// printThroughBash runs the command and collects the result, and expectRoundTrip judges it, so a
// new value needs only a call to the latter.
class ShellQuoteTest : public testsupport::PluginFixture {
protected:
    // Runs `bash -c "printf %s <quoted>"` and returns what it printed.
    struct Run {
        QByteArray out;
        QByteArray err;
        bool finished = false;
    };

    Run printThroughBash(const QString &value)
    {
        QProcess process;
        // Arguments go to bash as a list, so the string is parsed by one shell only. The value is
        // an argument to a fixed %s, so percent signs and leading dashes in it stay plain text.
        process.start("bash", {"-c", "printf %s " + plugin->shellQuote(value)});
        Run run;
        run.finished = process.waitForFinished(20000);
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    void expectRoundTrip(const QString &value, const std::string &label)
    {
        const Run run = printThroughBash(value);
        // A failed ASSERT leaves only this helper, not the calling test, so callers that want to
        // stop early must check HasFailure.
        ASSERT_TRUE(run.finished) << label;
        EXPECT_EQ(run.err, QByteArray()) << label;
        // Compared as bytes and reported in hex, because control characters would be unreadable in
        // the failure message.
        EXPECT_TRUE(run.out == value.toUtf8())
            << label << "\n  value: " << value.toUtf8().toHex().constData()
            << "\n  got:   " << run.out.toHex().constData();
    }
};

TEST_F(ShellQuoteTest, ExactForm)
{
    const struct {
        QString value;
        QString quoted;
    } cases[] = {
        {QString(), "''"},          {"'", "''\"'\"''"},
        {"abc", "'abc'"},           {"it's", "'it'\"'\"'s'"},
        {"''", "''\"'\"''\"'\"''"}, {"a b\n$x `y` \\ \"z\"", "'a b\n$x `y` \\ \"z\"'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin->shellQuote(c.value), c.quoted) << c.value.toStdString();
    EXPECT_EQ(plugin->shellQuote("'").size(), 7);
}

TEST_F(ShellQuoteTest, HandPickedHostileValuesRoundTrip)
{
    const QString nasty[] = {
        QString(),
        "'",
        "''''",
        "\"",
        "\\",
        "\\'",
        "'\\''",
        "$(touch /tmp/pwned)",
        "`touch /tmp/pwned`",
        "${HOME} $HOME $0 $@ $$",
        "a; touch /tmp/pwned; b",
        "x' ; touch /tmp/pwned ; echo '",
        "x\"; touch /tmp/pwned; echo \"",
        "line1\nline2\n",
        "\n",
        "a\rb\tc\x01\x1b[31m\x7f",
        "-n",
        "--",
        "%s %d %%",
        "!! !$ ^a^b",
        "*?[a-z]{1,2}~",
        "<in >out 2>&1 | cat &",
        "#comment",
        QString::fromUtf8("Grüße € 日本語 ") + QChar(0xD83D) + QChar(0xDE00),
        QString(20000, QChar('\'')), // quotes to 100002 characters, within one argument's limit
        QString(50000, QChar('a')) + "'$(x)'" + QString(50000, QChar('\\')),
    };
    for (const QString &value : nasty)
        expectRoundTrip(value, value.left(40).toStdString());
    EXPECT_FALSE(QFile::exists("/tmp/pwned"));
}

TEST_F(ShellQuoteTest, GeneratedStringsRoundTrip)
{
    // Characters the shell treats specially, control characters (all but
    // NUL), and text beyond ASCII, mixed with plain letters.
    QList<QString> alphabet;
    for (const char c : std::string("'\"\\$`(){}[]<>|&;!*?~#%^=, -_.:/+@aZ09"))
        alphabet.append(QString(QChar(c)));
    for (ushort c = 1; c < 0x20; ++c)
        alphabet.append(QString(QChar(c)));
    alphabet.append(QString(QChar(0x7f)));
    alphabet.append(QString(QChar(0x85)));
    alphabet.append(QString::fromUtf8("ü"));
    alphabet.append(QString::fromUtf8("€"));
    alphabet.append(QString::fromUtf8("語"));
    // Appended as a pair, since half a surrogate has no UTF-8 form and could not round-trip.
    alphabet.append(QString(QChar(0xD83D)) + QChar(0xDE00)); // one character, two code units
    alphabet.append("$(");
    alphabet.append("'\"'\"'");

    // The fixed seed makes a failing number repeatable with the same standard library.
    std::mt19937 random(20260101u);
    // Both bounds are inclusive, and the alphabet must be complete by now.
    std::uniform_int_distribution<int> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> shortLength(0, 24);
    for (int i = 0; i < 400; ++i) {
        // Every fiftieth string is long: i = 49 gives 5490 picks, i = 399 gives 8990. The rest
        // have 0 to 24, so empty strings can occur.
        const int length = (i % 50 == 49) ? 5000 + i * 10 : shortLength(random);
        QString value;
        for (int k = 0; k < length; ++k)
            value += alphabet.at(pick(random));
        expectRoundTrip(value, "generated #" + std::to_string(i));
        if (HasFailure())
            break; // one counterexample is enough
    }
    EXPECT_FALSE(QFile::exists("/tmp/pwned"));
}

} // namespace
