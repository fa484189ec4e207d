#include "script_ops.h"

#include "json_fields.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>

#include <limits>

namespace runner {

namespace {

// Turns absence into an error of its own before a reader looks at the value. The text holds the
// bare key without a path, so this suits members at the top level of an op.
bool requireMember(const QJsonObject &object, const QString &key, QString *error)
{
    if (object.contains(key))
        return true;
    if (error)
        *error = QStringLiteral("member \"%1\" is missing").arg(key);
    return false;
}

bool parseSourceObject(const QJsonObject &object, const QString &key, const QString &base,
                       const QStringList &allowed, QJsonObject *out, QString *error)
{
    if (!object.contains(key))
        return true;
    const QString path = memberPath(base, key);
    return readObject(object.value(key), path, out, error)
        && rejectUnknownMembers(*out, path, allowed, error);
}

bool parseWriteItem(const QJsonValue &value, const QString &path, WriteItemRequest *request,
                    QString *error)
{
    QJsonObject object;
    if (!readObject(value, path, &object, error))
        return false;
    if (!rejectUnknownMembers(object, path,
                              {QStringLiteral("item"), QStringLiteral("value"),
                               QStringLiteral("sourceDevice"), QStringLiteral("sourceItem"),
                               QStringLiteral("sourcePlugin"), QStringLiteral("mappingId"),
                               QStringLiteral("mappingSelector")},
                              error)) {
        return false;
    }

    const QString itemPath = memberPath(path, QStringLiteral("item"));
    const QJsonValue item = object.value(QStringLiteral("item"));
    if (item.isString()) {
        request->uid = item.toString();
    } else if (isWholeNumberInRange(item, std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::max())) {
        request->byId = true;
        request->itemId = static_cast<int>(item.toDouble());
    } else {
        if (error) {
            *error = item.isUndefined()
                ? QStringLiteral("member \"%1\" is missing").arg(itemPath)
                : QStringLiteral("member \"%1\": expected an item uid (text) or an "
                                 "item id (whole number)")
                      .arg(itemPath);
        }
        return false;
    }

    DataItem &data = request->data;
    if (object.contains(QStringLiteral("value"))) {
        QString text;
        if (!valueText(object.value(QStringLiteral("value")), &text)) {
            if (error) {
                *error = QStringLiteral("member \"%1\": expected a text or a number")
                             .arg(memberPath(path, QStringLiteral("value")));
            }
            return false;
        }
        data.values.insert(QStringLiteral("value"), text);
    }

    QJsonObject sourceDevice;
    QJsonObject sourceItem;
    QJsonObject sourcePlugin;
    if (!parseSourceObject(object, QStringLiteral("sourceDevice"), path,
                           {QStringLiteral("name"), QStringLiteral("address")}, &sourceDevice,
                           error)
        || !readText(sourceDevice, QStringLiteral("name"),
                     memberPath(path, QStringLiteral("sourceDevice")), &data.sourceDevice.name,
                     error)
        || !readText(sourceDevice, QStringLiteral("address"),
                     memberPath(path, QStringLiteral("sourceDevice")), &data.sourceDevice.address,
                     error)
        || !parseSourceObject(object, QStringLiteral("sourceItem"), path, {QStringLiteral("name")},
                              &sourceItem, error)
        || !readText(sourceItem, QStringLiteral("name"),
                     memberPath(path, QStringLiteral("sourceItem")), &data.sourceItem.name, error)
        || !parseSourceObject(object, QStringLiteral("sourcePlugin"), path,
                              {QStringLiteral("pluginName")}, &sourcePlugin, error)
        || !readText(sourcePlugin, QStringLiteral("pluginName"),
                     memberPath(path, QStringLiteral("sourcePlugin")),
                     &data.sourcePlugin.pluginName, error)
        || !readInt(object, QStringLiteral("mappingId"), path, &data.mappingId, error)) {
        return false;
    }
    qint64 selector = 0;
    if (!readIntInRange(object, QStringLiteral("mappingSelector"), path, 0,
                        std::numeric_limits<quint16>::max(), &selector, error)) {
        return false;
    }
    data.mappingSelector = static_cast<quint16>(selector);
    return true;
}

bool parseDeviceId(const QJsonObject &object, int *device, QString *error)
{
    return requireMember(object, QStringLiteral("device"), error)
        && readInt(object, QStringLiteral("device"), QString(), device, error);
}

bool parseParallelScripts(const QJsonValue &value, std::vector<std::vector<ScriptOp>> *scripts,
                          QString *error)
{
    // At least one list is required, but a list itself may be empty: [[]] passes and gives one
    // list without ops.
    if (!value.isArray() || value.toArray().isEmpty()) {
        if (error)
            *error = QStringLiteral("member \"scripts\": expected a non-empty array of op lists");
        return false;
    }
    const QJsonArray lists = value.toArray();
    for (int i = 0; i < lists.size(); ++i) {
        const QString listPath = indexPath(QStringLiteral("scripts"), i);
        if (!lists.at(i).isArray()) {
            if (error)
                *error = QStringLiteral("member \"%1\": expected an array of ops").arg(listPath);
            return false;
        }
        const QJsonArray ops = lists.at(i).toArray();
        std::vector<ScriptOp> parsedOps;
        for (int j = 0; j < ops.size(); ++j) {
            const QString opPath = indexPath(listPath, j);
            QJsonObject object;
            // The nested parser knows nothing of its position in the outer array, so its message
            // is collected apart and then prefixed with the path of this op.
            QString detail;
            ScriptOp parsed;
            if (!readObject(ops.at(j), opPath, &object, error))
                return false;
            if (!parseScriptObject(object, &parsed, &detail)) {
                if (error)
                    *error = opPath + QStringLiteral(": ") + detail;
                return false;
            }
            // The plug-in object and the list of threads must outlive every
            // list, so neither may change inside one.
            if (parsed.kind == ScriptOp::Kind::Parallel || parsed.kind == ScriptOp::Kind::Unload) {
                if (error) {
                    *error = QStringLiteral("member \"%1.op\": \"%2\" cannot run inside parallel")
                                 .arg(opPath, parsed.name);
                }
                return false;
            }
            // Reached only by ops that are allowed in a list. A nested parallel op is parsed in
            // full before its kind is refused, so a fault inside it is reported ahead of the
            // refusal.
            parsedOps.push_back(parsed);
        }
        scripts->push_back(parsedOps);
    }
    return true;
}

} // namespace

// Gives the text form for strings and numbers only; for booleans, null, arrays and objects it
// returns false and leaves *text alone. The number form keeps just the digits needed to read the
// same double back, so 21.50 in a script becomes "21.5", while the string "21.50" keeps its zero.
bool valueText(const QJsonValue &value, QString *text)
{
    if (value.isString()) {
        *text = value.toString();
        return true;
    }
    if (value.isDouble()) {
        *text = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        return true;
    }
    return false;
}

bool parseScriptLine(const QByteArray &line, ScriptOp *op, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    // The parser's offset counts from 0 and the message counts columns from 1, so a fault at the
    // very first byte is reported as column 1.
    if (parseError.error != QJsonParseError::NoError) {
        if (error) {
            *error = QStringLiteral("malformed JSON at column %1: %2")
                         .arg(parseError.offset + 1)
                         .arg(parseError.errorString());
        }
        return false;
    }
    // An array is also a valid JSON document, so a line such as [] gets past the syntax check and
    // has to be stopped here.
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("a script line must be one JSON object");
        return false;
    }
    return parseScriptObject(document.object(), op, error);
}

bool parseScriptObject(const QJsonObject &object, ScriptOp *op, QString *error)
{
    if (!requireMember(object, QStringLiteral("op"), error))
        return false;
    QString name;
    if (!readText(object, QStringLiteral("op"), QString(), &name, error))
        return false;

    ScriptOp parsed;
    parsed.name = name;
    QStringList allowed = {QStringLiteral("op")};
    if (name == QLatin1String("init")) {
        parsed.kind = ScriptOp::Kind::Init;
    } else if (name == QLatin1String("stop")) {
        parsed.kind = ScriptOp::Kind::Stop;
    } else if (name == QLatin1String("drain")) {
        parsed.kind = ScriptOp::Kind::Drain;
    } else if (name == QLatin1String("unload")) {
        parsed.kind = ScriptOp::Kind::Unload;
    } else if (name == QLatin1String("read")) {
        parsed.kind = ScriptOp::Kind::Read;
        allowed << QStringLiteral("device");
        if (!parseDeviceId(object, &parsed.device, error))
            return false;
    } else if (name == QLatin1String("write")) {
        parsed.kind = ScriptOp::Kind::Write;
        allowed << QStringLiteral("device") << QStringLiteral("items");
        if (!parseDeviceId(object, &parsed.device, error))
            return false;
        const QJsonValue items = object.value(QStringLiteral("items"));
        if (!items.isUndefined() && !items.isArray()) {
            if (error)
                *error = QStringLiteral("member \"items\": expected an array");
            return false;
        }
        const QJsonArray array = items.toArray();
        for (int i = 0; i < array.size(); ++i) {
            WriteItemRequest request;
            if (!parseWriteItem(array.at(i), indexPath(QStringLiteral("items"), i), &request,
                                error))
                return false;
            parsed.items.append(request);
        }
    } else if (name == QLatin1String("sleep")) {
        parsed.kind = ScriptOp::Kind::Sleep;
        allowed << QStringLiteral("ms");
        qint64 ms = 0;
        if (!requireMember(object, QStringLiteral("ms"), error)
            || !readIntInRange(object, QStringLiteral("ms"), QString(), 0,
                               std::numeric_limits<int>::max(), &ms, error)) {
            return false;
        }
        parsed.sleepMs = static_cast<int>(ms);
    } else if (name == QLatin1String("configure")) {
        parsed.kind = ScriptOp::Kind::Configure;
        allowed << QStringLiteral("device");
        if (!requireMember(object, QStringLiteral("device"), error)
            || !readObject(object.value(QStringLiteral("device")), QStringLiteral("device"),
                           &parsed.deviceMembers, error)) {
            return false;
        }
    } else if (name == QLatin1String("parallel")) {
        parsed.kind = ScriptOp::Kind::Parallel;
        allowed << QStringLiteral("scripts");
        if (!requireMember(object, QStringLiteral("scripts"), error)
            || !parseParallelScripts(object.value(QStringLiteral("scripts")), &parsed.scripts,
                                     error)) {
            return false;
        }
    } else {
        if (error)
            *error = QStringLiteral("member \"op\": unknown op \"%1\"").arg(name);
        return false;
    }
    if (!rejectUnknownMembers(object, QString(), allowed, error))
        return false;
    *op = parsed;
    return true;
}

} // namespace runner
