// Helpers for the tests of topics, payloads, publishing and child devices: a
// fixture that also forgets the process-wide publisher choice, data item
// builders, and the expected command lines written out independently of the
// plug-in.
#pragma once

#include "cumulocity_publish_testing.h"
#include "plugin_fixture.h"
#include "proxy_helpers.h"

namespace testsupport {

// The value as one single-quoted shell word, written independently of
// Cumulocity::shellQuote so the tests check it rather than reuse it.
inline QString quoted(const QString &value)
{
    QString text = value;
    text.replace(QStringLiteral("'"), QStringLiteral("'\"'\"'"));
    return QStringLiteral("'") + text + QStringLiteral("'");
}

inline QString mosquittoPubLine(const QString &topic, const QString &payload, bool retain = false)
{
    return QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 ") + (retain ? QStringLiteral("-r ") : QString())
        + QStringLiteral("-t ") + quoted(topic) + QStringLiteral(" -m ") + quoted(payload)
        + QStringLiteral(" 2>&1");
}

inline QString tedgePubLine(const QString &topic, const QString &payload, bool retain = false)
{
    return QStringLiteral("tedge mqtt pub ") + (retain ? QStringLiteral("-r ") : QString()) + quoted(topic)
        + QStringLiteral(" ") + quoted(payload) + QStringLiteral(" 2>&1");
}

const QString kMosquittoPubProbe = QStringLiteral("command -v mosquitto_pub 2>/dev/null");
const QString kTedgeProbe = QStringLiteral("command -v tedge 2>/dev/null");

// Proxy requests of the identity and inventory interfaces.
inline QString identityStatusLine(const QString &encodedId)
{
    return QStringLiteral("curl -s -o /dev/null -w '%{http_code}' "
                          "http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/")
        + encodedId + kProxyLimits + QStringLiteral(" 2>/dev/null");
}

inline QString managedObjectIdLine(const QString &encodedId)
{
    return QStringLiteral("sh -lc ")
        + quoted(QStringLiteral("body=$(curl -sf http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/")
                 + encodedId + kProxyLimits
                 + QStringLiteral(" 2>/dev/null) && printf '%s' \"$body\" | python3 -c 'import sys,json; "
                                  "print(json.load(sys.stdin)[\"managedObject\"][\"id\"])'"));
}

inline QString availabilityLine(const QString &managedObjectId)
{
    return QStringLiteral("sh -lc ")
        + quoted(QStringLiteral("body=$(curl -sf http://127.0.0.1:18001/c8y/inventory/managedObjects/")
                 + quoted(managedObjectId)
                 + QStringLiteral("?select=c8y_RequiredAvailability") + kProxyLimits
                 + QStringLiteral(" 2>/dev/null) && printf '%s' \"$body\" | "
                                  "python3 -c 'import sys,json; data=json.load(sys.stdin); print(\"1\" if "
                                  "\"c8y_RequiredAvailability\" in data else \"0\")'"));
}

inline QString positionLine(const QString &managedObjectId)
{
    return QStringLiteral("sh -lc ")
        + quoted(QStringLiteral("body=$(curl -sf http://127.0.0.1:18001/c8y/inventory/managedObjects/")
                 + quoted(managedObjectId)
                 + QStringLiteral("?select=c8y_Position") + kProxyLimits
                 + QStringLiteral(" 2>/dev/null) && printf '%s' \"$body\" | python3 -c "
                                  "'import sys,json; data=json.load(sys.stdin); pos=data.get(\"c8y_Position\"); "
                                  "print(json.dumps(pos, separators=(\",\", \":\")) if pos else \"\")'"));
}

inline QString inventoryPutLine(const QString &managedObjectId, const QString &body)
{
    return QStringLiteral("curl -s -o /dev/null -w '%{http_code}' -X PUT "
                          "http://127.0.0.1:18001/c8y/inventory/managedObjects/")
        + quoted(managedObjectId) + QStringLiteral(" -H 'Content-Type: application/json' --data ")
        + quoted(body) + kProxyLimits + QStringLiteral(" 2>/dev/null");
}

class PublishFixture : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        CumulocityInternal::resetMqttPublisherForTesting();
    }

    void TearDown() override
    {
        CumulocityInternal::resetMqttPublisherForTesting();
        PluginFixture::TearDown();
    }

    void useMosquittoPub() { host.onCommand(kMosquittoPubProbe, QStringLiteral("/usr/bin/mosquitto_pub\n")); }
    void useTedgePublisher() { host.onCommand(kTedgeProbe, QStringLiteral("/usr/bin/tedge\n")); }

    // A value on the device's item `itemUid`, coming from `sourceDevice`.
    static DataItem makeValue(const QString &itemUid, const QString &itemName, const QString &value,
                              const QString &sourceDevice = QString(),
                              const QString &sourcePlugin = QString())
    {
        DataItem dataItem;
        dataItem.item.uid = itemUid;
        dataItem.item.name = itemName;
        dataItem.values.insert(QStringLiteral("value"), value);
        dataItem.sourceDevice.name = sourceDevice;
        dataItem.sourcePlugin.pluginName = sourcePlugin;
        return dataItem;
    }

    QStringList commandsOtherThan(const QStringList &ignored) const
    {
        QStringList lines;
        for (const QString &line : host.commands()) {
            if (!ignored.contains(line))
                lines.append(line);
        }
        return lines;
    }
};

} // namespace testsupport
