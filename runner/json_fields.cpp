#include "json_fields.h"

#include <cmath>
#include <limits>

namespace runner {

namespace {

QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a text");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    // QJsonObject::value gives Undefined for a missing key, so an absent object that is required
    // is reported as "got nothing".
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// Returns false in every case, so a reader can end with "return fail(...)"; a null error pointer
// only drops the text. For example, enabled given as 1 in items[0] yields: member
// "items[0].enabled": expected true or false, got a number.
bool fail(QString *error, const QString &path, const QString &expected, const QJsonValue &value)
{
    // The three-argument arg() fills all markers in one pass, so a key that itself contains %2 is
    // printed as it stands.
    if (error) {
        *error = QStringLiteral("member %1: expected %2, got %3")
                     .arg(quoted(path), expected, typeName(value));
    }
    return false;
}

} // namespace

QString memberPath(const QString &base, const QString &key)
{
    return base.isEmpty() ? key : base + QLatin1Char('.') + key;
}

QString indexPath(const QString &base, int index)
{
    return base + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

bool rejectUnknownMembers(const QJsonObject &object, const QString &path,
                          const QStringList &allowed, QString *error)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!allowed.contains(it.key())) {
            if (error)
                *error =
                    QStringLiteral("unknown member %1").arg(quoted(memberPath(path, it.key())));
            return false;
        }
    }
    return true;
}

bool readObject(const QJsonValue &value, const QString &path, QJsonObject *out, QString *error)
{
    // Takes the value rather than a key, so array elements can be checked too. An absent member
    // arrives as Undefined and fails here, unlike in the key-based readers.
    if (!value.isObject())
        return fail(error, path, QStringLiteral("an object"), value);
    *out = value.toObject();
    return true;
}

bool readText(const QJsonObject &object, const QString &key, const QString &base, QString *out,
              QString *error)
{
    // Absent and null differ: a missing key succeeds and keeps the caller's preset, while an
    // explicit null goes on and fails as "got null".
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return fail(error, memberPath(base, key), QStringLiteral("a text"), value);
    *out = value.toString();
    return true;
}

bool isWholeNumberInRange(const QJsonValue &value, qint64 minimum, qint64 maximum)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Judged by value, not by notation: 3.0 passes as 3, while 3.5 fails because its floor is 3.
    if (!std::isfinite(number) || std::floor(number) != number)
        return false;
    // Both ends are inclusive. Limits within 2^53 of zero convert to double exactly, which covers
    // the int limits that readInt passes.
    return number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum);
}

bool readIntInRange(const QJsonObject &object, const QString &key, const QString &base,
                    qint64 minimum, qint64 maximum, qint64 *out, QString *error)
{
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    if (!isWholeNumberInRange(value, minimum, maximum)) {
        return fail(error, memberPath(base, key),
                    QStringLiteral("a whole number from %1 to %2").arg(minimum).arg(maximum),
                    value);
    }
    *out = static_cast<qint64>(value.toDouble());
    return true;
}

bool readInt(const QJsonObject &object, const QString &key, const QString &base, int *out,
             QString *error)
{
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    // Must come before the cast below, since converting a double outside int's range is undefined
    // behaviour; 2147483648 is refused here.
    if (!isWholeNumberInRange(value, std::numeric_limits<int>::min(),
                              std::numeric_limits<int>::max())) {
        return fail(error, memberPath(base, key), QStringLiteral("a whole number"), value);
    }
    *out = static_cast<int>(value.toDouble());
    return true;
}

bool readBool(const QJsonObject &object, const QString &key, const QString &base, bool *out,
              QString *error)
{
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return fail(error, memberPath(base, key), QStringLiteral("true or false"), value);
    *out = value.toBool();
    return true;
}

bool readTextMap(const QJsonObject &object, const QString &key, const QString &base,
                 QMap<QString, QString> *out, QString *error)
{
    if (!object.contains(key))
        return true;
    const QString path = memberPath(base, key);
    QJsonObject members;
    if (!readObject(object.value(key), path, &members, error))
        return false;
    // Collected apart and assigned once every member has passed, so one bad entry leaves the
    // caller's map whole. Success replaces the map instead of merging: presets for keys not given
    // are gone, and {} empties it.
    QMap<QString, QString> result;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        if (!it.value().isString())
            return fail(error, memberPath(path, it.key()), QStringLiteral("a text"), it.value());
        result.insert(it.key(), it.value().toString());
    }
    *out = result;
    return true;
}

QJsonObject textMapToJson(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace runner
