#include "line_sink.h"

#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>

namespace runner {

LineSink::LineSink(FILE *stream)
    : m_stream(stream)
{
}

LineSink::~LineSink()
{
    if (m_owned && m_stream)
        fclose(m_stream);
}

bool LineSink::open(const QString &path, QString *error)
{
    FILE *stream = fopen(QFile::encodeName(path).constData(), "we");
    if (!stream) {
        if (error)
            *error = path + QStringLiteral(": cannot open for writing: ")
                + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    QMutexLocker lock(&m_mutex);
    if (m_owned && m_stream)
        fclose(m_stream);
    m_stream = stream;
    m_owned = true;
    return true;
}

void LineSink::write(const QJsonObject &line)
{
    // Serialized before locking, so threads wait only for the output itself.
    QByteArray data = QJsonDocument(line).toJson(QJsonDocument::Compact);
    data.append('\n');
    QMutexLocker lock(&m_mutex);
    if (!m_stream)
        return;
    fwrite(data.constData(), 1, static_cast<size_t>(data.size()), m_stream);
    fflush(m_stream);
}

} // namespace runner
