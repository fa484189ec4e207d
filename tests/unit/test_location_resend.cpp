// Location resend: what is sent, what is skipped and what is remembered.
#include "operations_helpers.h"

using namespace testsupport;

namespace {

const QString kSettingKey = QStringLiteral("cumulocity_location_sync_payload_1");
const QString kPosition = QStringLiteral(R"({"alt":519.5,"lat":48.5,"lng":11.25})");
const QString kEvent = QStringLiteral(
    R"({"alt":519.5,"c8y_Position":{"alt":519.5,"lat":48.5,"lng":11.25},"lat":48.5,"lng":11.25,)"
    R"("text":"Location update","time":"2026-03-01T10:00:00.123Z"})");
const QString kInventoryBody =
    QStringLiteral(R"({"c8y_Position":{"alt":519.5,"lat":48.5,"lng":11.25}})");

class ResendLocation : public EdgeFixture {
protected:
    // Prepares the plain first sync: valid settings, a managed object without a position and an
    // inventory PUT answered with 200. A test changes one of these replies by registering the same
    // command again.
    void SetUp() override
    {
        EdgeFixture::SetUp();
        device.settings.insert(QStringLiteral("location_lat"), QStringLiteral("48.5"));
        device.settings.insert(QStringLiteral("location_lng"), QStringLiteral("11.25"));
        device.settings.insert(QStringLiteral("location_alt"), QStringLiteral("519.5"));
        // An empty reply means that the cloud holds no position, which lets the resend go on to
        // publish.
        host.onCommand(positionLine(kManagedObjectId), QString());
        host.onCommand(inventoryPutLine(kManagedObjectId, kInventoryBody), QStringLiteral("200"));
    }

    // These helpers build the exact command lines. They serve both to script a reply and to check
    // what was run, so the two cannot drift apart.
    QString eventLine() const { return mosquittoPubLine(kLocationTopic, kEvent); }
    QString twinLine() const { return mosquittoPubLine(kTwinTopic, kPosition); }
    QString putLine() const { return inventoryPutLine(kManagedObjectId, kInventoryBody); }

    // Publishes and proxy requests for the position, in order.
    QStringList positionTraffic() const
    {
        // Picks out the two publishes, the query for the cloud position and the PUT. Profile and
        // health check commands are left out, so tests on the order of position work do not depend
        // on them.
        return host.commandsMatching(QStringLiteral(
            "^mosquitto_pub .*(c8y_LocationUpdate|c8y_Position)|select=c8y_Position|-X PUT"));
    }

    // Reads the in-memory record of device 1, which is empty until a sync has been recorded and is
    // lost on restart.
    QString lastLocationPayload() { return deviceState(1).lastLocationPayload; }

    // What reached the cloud of the position: the topics of both publishes
    // and the inventory update, in order.
    QStringList sentPosition() const
    {
        QStringList sent;
        for (
            const QString &line : host.commandsMatching(QStringLiteral(
                "^mosquitto_pub .*(c8y_LocationUpdate|twin/c8y_Position).*|.*-X PUT.*c8y_Position.*"))) {
            if (line.startsWith(QStringLiteral("curl ")))
                sent.append(line);
            else
                sent.append(line.contains(kLocationTopic) ? kLocationTopic : kTwinTopic);
        }
        return sent;
    }

    // A fresh plug-in object with an empty state table, as after a restart.
    void restartPlugin()
    {
        // The old object goes before the class state is reset, and the new one is built after it,
        // so nothing held in memory carries over. The host keeps its settings, and with them the
        // stored sync payload; clearRecords drops just what was recorded so far.
        plugin.reset();
        resetClassState();
        CumulocityInternal::resetMqttPublisherForTesting();
        plugin = std::make_unique<Cumulocity>();
        host.clearRecords();
    }
};

TEST_F(ResendLocation, NullDeviceDoesNothing)
{
    plugin->resendLocation(nullptr);
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.logs().isEmpty());
    EXPECT_TRUE(host.calls().isEmpty());
}

TEST_F(ResendLocation, InvalidPositionOnlyWarns)
{
    device.settings.insert(QStringLiteral("location_lat"), QStringLiteral("91"));
    plugin->resendLocation(&device);
    EXPECT_EQ(host.logMessages(QStringLiteral("warning")),
              QStringList{QStringLiteral(
                  "Location update skipped: location_lat must be in range [-90, 90].")});
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.calls().isEmpty()); // not even the sync setting is read
}

TEST_F(ResendLocation, FirstSyncWithoutCloudPositionSendsEventTwinAndInventory)
{
    plugin->resendLocation(&device);

    EXPECT_EQ(positionTraffic(),
              (QStringList{positionLine(kManagedObjectId), eventLine(), twinLine(), putLine()}));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("debug"),
                    QStringLiteral("Unable to compare current Cumulocity location before resend: "
                                   "Current c8y_Position is empty or unavailable on the main "
                                   "managed object.")));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Resent location event on init. Topic: "
                                           "te/device/main///e/c8y_LocationUpdate Payload: ")
                                + kEvent));
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Resent c8y_Position fragment on init. Topic: "
                                           "te/device/main///twin/c8y_Position Payload: ")
                                + kPosition));
    EXPECT_EQ(host.settingsWritten.value(kSettingKey), kPosition);
    EXPECT_EQ(lastLocationPayload(), kPosition);
    // Publishes are not retained.
    for (const QString &line : positionTraffic())
        EXPECT_FALSE(line.contains(QStringLiteral(" -r ")));
}

TEST_F(ResendLocation, SecondRunInTheSameProcessSendsNothing)
{
    plugin->resendLocation(&device);
    host.clearRecords();

    plugin->resendLocation(&device);
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(host.hasLog(
        QStringLiteral("debug"),
        QStringLiteral("Skipping location resend: location is unchanged for device id 1")));
    EXPECT_FALSE(host.calls().contains(QStringLiteral("getSetting ") + kSettingKey));
}

TEST_F(ResendLocation, RestartWithUnchangedPositionSendsNothing)
{
    plugin->resendLocation(&device);
    restartPlugin();

    plugin->resendLocation(&device);
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("debug"),
                    QStringLiteral("Skipping location resend: NEB location is unchanged since "
                                   "last sync for device id 1")));
    EXPECT_EQ(lastLocationPayload(), kPosition);
}

TEST_F(ResendLocation, StoredSettingIsComparedTrimmed)
{
    // The two spaces in front and the newline behind must not count as a change; otherwise the
    // position would be sent again.
    host.settings.insert(kSettingKey, QStringLiteral("  ") + kPosition + QStringLiteral("\n"));
    plugin->resendLocation(&device);
    EXPECT_TRUE(host.commands().isEmpty());
    EXPECT_EQ(lastLocationPayload(), kPosition);
}

TEST_F(ResendLocation, ChangedPositionIsSentWithoutAskingTheCloud)
{
    // A stored payload that differs from the configured one means that this device was
    // synchronised before and its settings have changed since. That is enough to send, so the
    // query is missing from the expected traffic.
    host.settings.insert(kSettingKey, QStringLiteral(R"({"lat":1,"lng":2})"));
    // Whatever the cloud holds does not matter once a position was synchronised.
    host.onCommand(positionLine(kManagedObjectId), QStringLiteral(R"({"lat":1,"lng":2})"));

    plugin->resendLocation(&device);
    EXPECT_EQ(positionTraffic(), (QStringList{eventLine(), twinLine(), putLine()}));
    EXPECT_EQ(host.settings.value(kSettingKey), kPosition);
}

TEST_F(ResendLocation, CloudAlreadyHoldingTheSamePositionIsRecordedOnly)
{
    host.onCommand(positionLine(kManagedObjectId), kPosition + QLatin1Char('\n'));
    plugin->resendLocation(&device);

    EXPECT_EQ(positionTraffic(), QStringList{positionLine(kManagedObjectId)});
    EXPECT_EQ(host.settingsWritten.value(kSettingKey), kPosition);
    EXPECT_EQ(lastLocationPayload(), kPosition);
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("debug"),
                    QStringLiteral("Skipping location resend: Cumulocity already matches NEB "
                                   "location for device id 1")));
}

TEST_F(ResendLocation, DifferentCloudPositionIsPreservedUntilTheSettingsChange)
{
    // Same numbers in another member order count as different.
    host.onCommand(positionLine(kManagedObjectId),
                   QStringLiteral(R"({"lng":11.25,"lat":48.5,"alt":519.5})"));
    plugin->resendLocation(&device);

    EXPECT_EQ(positionTraffic(), QStringList{positionLine(kManagedObjectId)});
    EXPECT_EQ(host.settingsWritten.value(kSettingKey), kPosition);
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("info"),
                    QStringLiteral("Skipping location resend: preserving Cumulocity location "
                                   "until NEB location changes again for device id 1")));

    // After a restart the preserved position is still left alone ...
    restartPlugin();
    plugin->resendLocation(&device);
    EXPECT_TRUE(positionTraffic().isEmpty());

    // ... until the configured position changes.
    device.settings.insert(QStringLiteral("location_alt"), QStringLiteral("520"));
    const QString changed = QStringLiteral(R"({"alt":520,"lat":48.5,"lng":11.25})");
    host.onCommand(
        inventoryPutLine(kManagedObjectId,
                         QStringLiteral(R"({"c8y_Position":)") + changed + QLatin1Char('}')),
        QStringLiteral("204"));
    plugin->resendLocation(&device);
    EXPECT_EQ(host.commandsMatching(QStringLiteral("select=c8y_Position")).size(), 0);
    EXPECT_EQ(host.commandsMatching(QStringLiteral("^mosquitto_pub .*c8y_Position")).size(), 2);
    EXPECT_EQ(host.settings.value(kSettingKey), changed);
}

TEST_F(ResendLocation, UnreachableManagedObjectCountsAsNoCloudPosition)
{
    host.onCommand(managedObjectIdLine(kDeviceId), QString());
    plugin->resendLocation(&device);

    EXPECT_TRUE(
        host.hasLog(QStringLiteral("debug"),
                    QStringLiteral("Unable to compare current Cumulocity location before resend: "
                                   "Failed to resolve main managed object ID.")));
    EXPECT_EQ(host.commandsMatching(
                  QStringLiteral("^mosquitto_pub .*(c8y_LocationUpdate|twin/c8y_Position)")),
              (QStringList{eventLine(), twinLine()}));
    // The inventory update fails too, and is only a warning.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("-X PUT")).isEmpty());
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("Failed to resolve main managed object ID.")));
    EXPECT_EQ(host.settings.value(kSettingKey), kPosition);
    EXPECT_EQ(lastLocationPayload(), kPosition);
}

TEST_F(ResendLocation, FailedInventoryUpdateStillRecordsTheSync)
{
    host.onCommand(putLine(), QStringLiteral("500"));
    plugin->resendLocation(&device);

    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral("Failed to update c8y_Position on main managed object. HTTP status: 500")));
    EXPECT_EQ(host.settings.value(kSettingKey), kPosition);
    EXPECT_EQ(lastLocationPayload(), kPosition);
}

TEST_F(ResendLocation, FailedEventPublishChangesNothingAndIsRetried)
{
    host.onCommand(eventLine(), QStringLiteral("Error: Connection refused"));
    plugin->resendLocation(&device);

    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"),
                            QStringLiteral("tedge mqtt pub output (c8y_LocationUpdate): ")
                                + kBrokerRefused));
    EXPECT_EQ(host.countCommands(twinLine()), 0);
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("-X PUT")).isEmpty());
    EXPECT_FALSE(host.settingsWritten.contains(kSettingKey));
    EXPECT_TRUE(lastLocationPayload().isEmpty());

    // The broker is back: the next run sends the event again.
    host.onCommand(eventLine(), QString());
    host.clearRecords();
    plugin->resendLocation(&device);
    EXPECT_EQ(positionTraffic(),
              (QStringList{positionLine(kManagedObjectId), eventLine(), twinLine(), putLine()}));
    EXPECT_EQ(host.settings.value(kSettingKey), kPosition);
}

TEST_F(ResendLocation, FailedTwinPublishChangesNothing)
{
    host.onCommand(twinLine(), QStringLiteral("Error: broker went away"));
    plugin->resendLocation(&device);

    EXPECT_TRUE(host.hasLog(
        QStringLiteral("warning"),
        QStringLiteral("tedge mqtt pub output (c8y_Position): Error: broker went away")));
    EXPECT_EQ(host.countCommands(eventLine()), 1);
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("-X PUT")).isEmpty());
    EXPECT_FALSE(host.settingsWritten.contains(kSettingKey));
    EXPECT_TRUE(lastLocationPayload().isEmpty());
}

TEST_F(ResendLocation, MissingThinEdgeStopsBeforeAnyCloudWork)
{
    host.onCommand(kTedgeProbe, QString()); // no tedge and no install script
    plugin->resendLocation(&device);

    EXPECT_TRUE(positionTraffic().isEmpty());
    // Neither a tedge command nor a login shell command may be started once the probe has found
    // nothing.
    EXPECT_TRUE(host.commandsMatching(QStringLiteral("^tedge |^sh -lc ")).isEmpty());
    EXPECT_FALSE(host.settingsWritten.contains(kSettingKey));
    EXPECT_TRUE(lastLocationPayload().isEmpty());
}

TEST_F(ResendLocation, ProfileFailureStopsBeforeTheHealthCheck)
{
    device.address = QString(); // no tenant: the profile cannot be configured
    plugin->resendLocation(&device);

    EXPECT_TRUE(positionTraffic().isEmpty());
    // The identity status request is the health check. A count of zero shows that the profile is
    // set up before it.
    EXPECT_EQ(host.countCommands(identityStatusLine(kDeviceId)), 0);
    EXPECT_FALSE(host.settingsWritten.contains(kSettingKey));
}

TEST_F(ResendLocation, UnhealthyConnectionStopsBeforeTheCloudIsAsked)
{
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("500"));
    plugin->resendLocation(&device);

    // The filter includes the query for the cloud position, so an empty list rules out that
    // request as well as the publishes.
    EXPECT_TRUE(positionTraffic().isEmpty());
    EXPECT_FALSE(host.settingsWritten.contains(kSettingKey));
    EXPECT_TRUE(lastLocationPayload().isEmpty());
}

// Onboarding that recovers without a restart: the resend that found no
// connection at start-up is not done; the first connection check that passes
// queues it again (here without an event loop, so it runs at once), and only
// that once.
TEST_F(ResendLocation, ResendThatFoundNoConnectionRunsOnceTheConnectionWorks)
{
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("500"));
    plugin->resendLocation(&device);
    EXPECT_TRUE(sentPosition().isEmpty());
    EXPECT_TRUE(host.hasLog(QStringLiteral("info"),
                            QStringLiteral("Location resend waits for a working Cumulocity "
                                           "connection for device id 1")));

    // Still no connection: nothing is queued, nothing sent.
    LogList check;
    check.device = device;
    EXPECT_FALSE(plugin->readData(&check));
    EXPECT_TRUE(sentPosition().isEmpty());

    // The connection works (its cached verdict is due again).
    host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("200"));
    setNow(now.addSecs(120));
    host.clearRecords();
    check.device = device;
    EXPECT_TRUE(plugin->readData(&check));
    EXPECT_EQ(sentPosition(), (QStringList{kLocationTopic, kTwinTopic, putLine()}));
    EXPECT_EQ(host.settingsWritten.value(kSettingKey), kPosition);

    host.clearRecords();
    check.device = device;
    EXPECT_TRUE(plugin->readData(&check));
    EXPECT_TRUE(sentPosition().isEmpty());
}

TEST_F(ResendLocation, DevicesAreRememberedSeparately)
{
    plugin->resendLocation(&device);

    DeviceInstancePlugin second = device;
    second.id = 2;
    host.clearRecords();
    plugin->resendLocation(&second);
    // Device 2 was never synchronised: it asks the cloud and sends.
    EXPECT_EQ(host.countCommands(eventLine()), 1);
    EXPECT_EQ(host.settingsWritten.value(QStringLiteral("cumulocity_location_sync_payload_2")),
              kPosition);
}

} // namespace
