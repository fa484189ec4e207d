// Shared pieces of the fuzz targets: turning raw bytes into QStrings the ways
// outside text reaches the plug-in, and reporting a broken invariant so that
// libFuzzer keeps the input as a crash artifact.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzsupport {

enum class Decoding : uint8_t {
    Local8Bit, // command output as the runners decode it
    Utf8, // files, JSON and host texts
    Latin1, // every byte value becomes one character (CR, ESC, NUL, ...)
    Utf16, // raw code units, lone surrogates included
};

constexpr Decoding kAllDecodings[] = {Decoding::Local8Bit, Decoding::Utf8, Decoding::Latin1,
                                      Decoding::Utf16};

inline const char *decodingName(Decoding decoding)
{
    switch (decoding) {
    case Decoding::Local8Bit:
        return "local8bit";
    case Decoding::Utf8:
        return "utf8";
    case Decoding::Latin1:
        return "latin1";
    case Decoding::Utf16:
        return "utf16";
    }
    return "?";
}

inline QString decode(const char *data, size_t size, Decoding decoding)
{
    const int length = int(size);
    switch (decoding) {
    case Decoding::Local8Bit:
        return QString::fromLocal8Bit(data, length);
    case Decoding::Utf8:
        return QString::fromUtf8(data, length);
    case Decoding::Latin1:
        return QString::fromLatin1(data, length);
    case Decoding::Utf16: {
        // Copied, not cast: the input buffer has no 2-byte alignment.
        QString text(length / 2, Qt::Uninitialized);
        if (length >= 2)
            std::memcpy(text.data(), data, size_t(length / 2) * 2);
        return text;
    }
    }
    return QString();
}

inline QString decode(const QByteArray &bytes, Decoding decoding)
{
    return decode(bytes.constData(), size_t(bytes.size()), decoding);
}

// The text with every code unit outside printable ASCII written as \uXXXX, so
// a report shows exactly what went in and came out.
inline QByteArray escaped(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out.append('"');
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x20 && u < 0x7f && u != '"' && u != '\\') {
            out.append(char(u));
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(u));
            out.append(buffer);
        }
    }
    out.append('"');
    return out;
}

[[noreturn]] inline void fail(const char *file, int line, const char *condition,
                              const QByteArray &detail)
{
    std::fprintf(stderr, "\n==FUZZ INVARIANT BROKEN== %s:%d: %s\n%s\n", file, line, condition,
                 detail.constData());
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzsupport

// Checks an invariant; the detail expression (a QByteArray) is only built on
// failure.
#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzzsupport::fail(__FILE__, __LINE__, #condition, QByteArray(detail));               \
    } while (0)
