// Typed reading of JSON members with error texts that name the member by its
// path (for example devices[1].items[0].enabled). Every reader leaves the
// target untouched when the member is absent, so callers preset defaults.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>

namespace runner {

// "devices[1]" + "items" -> "devices[1].items"; an empty base gives the key.
QString memberPath(const QString &base, const QString &key);
QString indexPath(const QString &base, int index);

// Fails on any member of `object` whose key is not in `allowed`.
bool rejectUnknownMembers(const QJsonObject &object, const QString &path,
                          const QStringList &allowed, QString *error);

bool readObject(const QJsonValue &value, const QString &path, QJsonObject *out, QString *error);

bool readText(const QJsonObject &object, const QString &key, const QString &base, QString *out,
              QString *error);
bool readInt(const QJsonObject &object, const QString &key, const QString &base, int *out,
             QString *error);
// An integer in [minimum, maximum].
bool readIntInRange(const QJsonObject &object, const QString &key, const QString &base,
                    qint64 minimum, qint64 maximum, qint64 *out, QString *error);
bool readBool(const QJsonObject &object, const QString &key, const QString &base, bool *out,
              QString *error);
// An object whose every member is a text.
bool readTextMap(const QJsonObject &object, const QString &key, const QString &base,
                 QMap<QString, QString> *out, QString *error);

// Whole-number check shared by the readers: a JSON number without fraction
// inside the given range.
bool isWholeNumberInRange(const QJsonValue &value, qint64 minimum, qint64 maximum);

QJsonObject textMapToJson(const QMap<QString, QString> &map);

} // namespace runner
