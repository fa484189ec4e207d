// A thread-safe writer of JSON lines: one compact object per line, flushed
// at once so a reader sees every line as soon as it is complete.
#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <cstdio>

namespace runner {

class LineSink {
public:
    // Writes to the stream given; the sink does not own it.
    explicit LineSink(FILE *stream = nullptr);
    ~LineSink();
    LineSink(const LineSink &) = delete;
    LineSink &operator=(const LineSink &) = delete;

    // Opens (and truncates) a file the sink owns from then on.
    bool open(const QString &path, QString *error);
    bool isOpen() const { return m_stream != nullptr; }
    void write(const QJsonObject &line);

private:
    QMutex m_mutex;
    FILE *m_stream = nullptr;
    bool m_owned = false;
};

} // namespace runner
