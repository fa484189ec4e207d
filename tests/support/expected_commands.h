// What the connector is expected to run and where it keeps its files, written
// out independently of the plug-in so the tests check its texts rather than
// reuse them: shell quoting, publish lines, tool probes, the local proxy's
// requests, the profile and the fixed paths and topics. Every other support
// header takes these from here.
#pragma once

#include "proxy_helpers.h"

#include <QString>

namespace testsupport {

inline const QString kProfile = QStringLiteral("vozarozavo_connector");
inline const QString kQuotedProfile = QStringLiteral("'vozarozavo_connector'");
inline const QString kBridgeConfigPath =
    QStringLiteral("/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf");
inline const QString kWritableItemsPath = QStringLiteral("/tmp/cumulocity_writable_items.json");
inline const QString kSpoolDir = QStringLiteral("/var/tmp/cumulocity_write_commands");
// Where earlier versions kept the spool directory.
inline const QString kEarlierSpoolDir = QStringLiteral("/tmp/cumulocity_write_commands");
inline const QString kLocationTopic = QStringLiteral("te/device/main///e/c8y_LocationUpdate");
inline const QString kTwinTopic = QStringLiteral("te/device/main///twin/c8y_Position");
inline const QString kMapperSyncTopic =
    QStringLiteral("te/device/main/service/tedge-mapper-c8y_vozarozavo_connector/signal/sync");

// The profile's settings and connection as thin-edge.io's tool is asked about them.
inline const QString kCertPathQuery = QStringLiteral(
    "tedge config get c8y.device.cert_path --profile 'vozarozavo_connector' 2>/dev/null");
inline const QString kKeyPathQuery = QStringLiteral(
    "tedge config get c8y.device.key_path --profile 'vozarozavo_connector' 2>/dev/null");
// The installed thin-edge.io's version, and what a current one prints.
inline const QString kThinEdgeVersionCommand = QStringLiteral("tedge --version 2>&1");
inline const QString kCurrentThinEdgeVersionOutput = QStringLiteral("tedge 2.0.1\n");
inline const QString kDisconnectCommand =
    QStringLiteral("tedge disconnect c8y --profile 'vozarozavo_connector' 2>&1");
// The certificate download: its usage (does it take --max-timeout?), and the line
// the login shell runs, the one-time password read from standard input into the
// environment and kept by sudo, never on a command line.
inline const QString kDownloadHelpCommand = QStringLiteral("tedge cert download c8y --help 2>&1");
inline const QString kReadOneTimePassword =
    QStringLiteral("IFS= read -r DEVICE_ONE_TIME_PASSWORD && export DEVICE_ONE_TIME_PASSWORD && ");
inline const QString kSudoKeepingOneTimePassword =
    QStringLiteral("sudo --preserve-env=DEVICE_ONE_TIME_PASSWORD ");

// The value as one single-quoted shell word.
inline QString quoted(const QString &value)
{
    QString text = value;
    text.replace(QStringLiteral("'"), QStringLiteral("'\"'\"'"));
    return QStringLiteral("'") + text + QStringLiteral("'");
}

// How the connector asks whether a tool is installed.
inline QString toolProbe(const QString &tool)
{
    return QStringLiteral("command -v ") + tool + QStringLiteral(" 2>/dev/null");
}

inline const QString kTedgeProbe = toolProbe(QStringLiteral("tedge"));
inline const QString kMosquittoPubProbe = toolProbe(QStringLiteral("mosquitto_pub"));

// What a publish reports when the broker refuses the connection, as
// mosquitto_pub says "Error: Connection refused".
const QString kBrokerRefused = QStringLiteral(
    "The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused the connection: it is "
    "not running or not listening there. Error: Connection refused");

inline QString mosquittoPubLine(const QString &topic, const QString &payload, bool retain = false)
{
    return QStringLiteral("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 ")
        + (retain ? QStringLiteral("-r ") : QString()) + QStringLiteral("-t ") + quoted(topic)
        + QStringLiteral(" -m ") + quoted(payload) + QStringLiteral(" 2>&1");
}

inline QString tedgePubLine(const QString &topic, const QString &payload, bool retain = false)
{
    return QStringLiteral("tedge mqtt pub -q 1 ") + (retain ? QStringLiteral("-r ") : QString())
        + quoted(topic) + QStringLiteral(" ") + quoted(payload) + QStringLiteral(" 2>&1");
}

// ---------------------------------------------------------------------------
// Requests to the local Cumulocity proxy
// ---------------------------------------------------------------------------

inline const QString kProxyUrl = QStringLiteral("http://127.0.0.1:18001/c8y/");

// The status of a request; the body is thrown away.
inline QString proxyStatusLine(const QString &requestOptions)
{
    return QStringLiteral("curl -s -o /dev/null -w '%{http_code}' ") + requestOptions + kProxyLimits
        + QStringLiteral(" 2>/dev/null");
}

// A GET whose body a python3 program turns into one line of output.
inline QString proxyLookupLine(const QString &path, const QString &program)
{
    return QStringLiteral("sh -lc ")
        + quoted(QStringLiteral("body=$(curl -sf ") + kProxyUrl + path + kProxyLimits
                 + QStringLiteral(" 2>/dev/null) && printf '%s' \"$body\" | python3 -c ")
                 + program);
}

inline QString identityStatusLine(const QString &encodedId)
{
    return proxyStatusLine(kProxyUrl + QStringLiteral("identity/externalIds/c8y_Serial/")
                           + encodedId);
}

inline QString managedObjectIdLine(const QString &encodedId)
{
    return proxyLookupLine(
        QStringLiteral("identity/externalIds/c8y_Serial/") + encodedId,
        QStringLiteral("'import sys,json; "
                       "print(json.load(sys.stdin)[\"managedObject\"][\"id\"])'"));
}

inline QString availabilityLine(const QString &managedObjectId)
{
    return proxyLookupLine(
        QStringLiteral("inventory/managedObjects/") + quoted(managedObjectId)
            + QStringLiteral("?select=c8y_RequiredAvailability"),
        QStringLiteral("'import sys,json; data=json.load(sys.stdin); print(\"1\" if "
                       "\"c8y_RequiredAvailability\" in data else \"0\")'"));
}

inline QString positionLine(const QString &managedObjectId)
{
    return proxyLookupLine(QStringLiteral("inventory/managedObjects/") + quoted(managedObjectId)
                               + QStringLiteral("?select=c8y_Position"),
                           QStringLiteral("'import sys,json; data=json.load(sys.stdin); "
                                          "pos=data.get(\"c8y_Position\"); print(json.dumps(pos, "
                                          "separators=(\",\", \":\")) if pos else \"\")'"));
}

inline QString inventoryPutLine(const QString &managedObjectId, const QString &body)
{
    return proxyStatusLine(QStringLiteral("-X PUT ") + kProxyUrl
                           + QStringLiteral("inventory/managedObjects/") + quoted(managedObjectId)
                           + QStringLiteral(" -H 'Content-Type: application/json' --data ")
                           + quoted(body));
}

} // namespace testsupport
