// Helpers for the tests of topics, payloads, publishing and child devices: a
// fixture that also forgets the process-wide publisher choice and data item
// builders.
#pragma once

#include "cumulocity_publish_testing.h"
#include "expected_commands.h"
#include "plugin_fixture.h"

namespace testsupport {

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

    void useMosquittoPub()
    {
        host.onCommand(kMosquittoPubProbe, QStringLiteral("/usr/bin/mosquitto_pub\n"));
    }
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
