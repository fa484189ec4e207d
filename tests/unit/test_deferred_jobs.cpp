// test-labels: concurrency
// The per-device jobs that init queues on the application's event loop, or
// runs at once when there is no application object.
#include "plugin_fixture.h"
#include "profile_helpers.h"

#include <QCoreApplication>
#include <QTimer>

using namespace testsupport;

namespace {

// The start of the warning; the device's error text follows it.
const QString kBootstrapWarning = QStringLiteral("Cumulocity connection bootstrap failed: ");
const QString kPid1Failure =
    QStringLiteral("Cannot determine PID 1, refusing to start an unmanaged Mosquitto broker.");

// The fixture creates no application object. The tests that need the queue build their own,
// because its presence when init runs decides between queueing and running inline.
class DeferredJobs : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        setNow(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC));
        // Two devices, so that the order between devices can be checked as well as the order of
        // one device's jobs.
        for (int id : {1, 2}) {
            DeviceInstancePlugin device = makeDevice(id, kTenant);
            device.settings.insert(QStringLiteral("device_id"), kDeviceId);
            host.devices.append(device);
        }
    }

    // Runs the application's event loop until everything queued so far has
    // run (the quit is queued behind it), with a safety limit.
    static void drainEventLoop(QCoreApplication &app)
    {
        QTimer::singleShot(0, &app, [&app]() { app.quit(); });
        QTimer safety;
        safety.setSingleShot(true);
        // Leaves with 1 where the normal quit gives 0, so the check below can tell a timeout from
        // a drained queue.
        QObject::connect(&safety, &QTimer::timeout, &app, [&app]() { app.exit(1); });
        safety.start(30000);
        // A failed assertion returns from this helper alone; the calling test goes on with its own
        // checks.
        ASSERT_EQ(app.exec(), 0) << "event loop did not drain";
    }

    // Messages of any level, kept in log order, so a list comparison also checks the sequence.
    QStringList messagesStartingWith(const QString &prefix) const
    {
        QStringList found;
        for (const QString &message : host.logMessages()) {
            if (message.startsWith(prefix))
                found.append(message);
        }
        return found;
    }

    bool hasWarningStartingWith(const QString &prefix) const
    {
        for (const QString &message : host.logMessages(QStringLiteral("warning"))) {
            if (message.startsWith(prefix))
                return true;
        }
        return false;
    }

    // thin-edge.io installed, but process 1 unreadable: the bootstrap fails
    // with the broker's message in the device's error text.
    void scriptFailingBootstrap()
    {
        // The tool is found and its version is the current one, which lets the bootstrap get as
        // far as the broker.
        host.onCommand(kTedgeProbe, QStringLiteral("/usr/bin/tedge\n"));
        host.onCommand(kThinEdgeVersionCommand, kCurrentThinEdgeVersionOutput);
        host.onCommand(kPid1Command, QString());
    }

    // Device 1's profile is ready and its positive verdict fresh, so the
    // bootstrap only checks the inventory, which answers 200.
    void scriptHealthyBootstrap()
    {
        scriptRunningMachine(host);
        host.onCommand(identityStatusLine(kDeviceId), QStringLiteral("200"));
        for (int id : {1, 2}) {
            // Stamped with the test clock's time, so the verdict counts as fresh when init runs.
            Cumulocity::withDeviceState(id, [this](Cumulocity::DeviceState &state) {
                state.profileReady = true;
                state.lastConnectionTestOk = true;
                state.lastConnectionTestAt = now;
            });
        }
    }

    // QCoreApplication takes argc by reference and needs argc and argv for its whole life. As
    // members they outlive the application object, which is local to the test.
    int argc = 1;
    char arg0[16] = "test_deferred";
    char *argv[2] = {arg0, nullptr};
};

TEST_F(DeferredJobs, QueuedJobsRunAfterInitInQueueOrder)
{
    QCoreApplication app(argc, argv);
    scriptFailingBootstrap();

    ASSERT_TRUE(plugin->init());

    // init has returned, nothing has run yet.
    EXPECT_TRUE(messagesStartingWith(QStringLiteral("Executing async")).isEmpty());
    EXPECT_TRUE(host.deviceErrors.isEmpty());
    EXPECT_EQ(
        messagesStartingWith(QStringLiteral("Scheduling async")),
        (QStringList{
            QStringLiteral("Scheduling async Cumulocity connection bootstrap for device id 1"),
            QStringLiteral("Scheduling async location resend for device id 1"),
            QStringLiteral("Scheduling async Cumulocity connection bootstrap for device id 2"),
            QStringLiteral("Scheduling async location resend for device id 2"),
        }));

    drainEventLoop(app);

    EXPECT_EQ(messagesStartingWith(QStringLiteral("Executing async")),
              (QStringList{
                  QStringLiteral("Executing async Cumulocity connection bootstrap for device id 1"),
                  QStringLiteral("Executing async location resend for device id 1"),
                  QStringLiteral("Executing async Cumulocity connection bootstrap for device id 2"),
                  QStringLiteral("Executing async location resend for device id 2"),
              }));
    // A queued bootstrap reports its failure and persists the error text.
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), kBootstrapWarning + kPid1Failure));
    ASSERT_GE(host.deviceErrors.size(), 2);
    EXPECT_EQ(host.deviceErrors.at(0), qMakePair(1, kPid1Failure));
    EXPECT_EQ(host.deviceErrors.at(1), qMakePair(2, kPid1Failure));
}

TEST_F(DeferredJobs, WithoutApplicationJobsRunInlineWithTwoWarningsPerDevice)
{
    // The other tests' application objects are local to them, so none may be left here; with one,
    // the jobs would be queued instead.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    scriptFailingBootstrap();

    // The jobs run within this call, so their results can be checked right after it without an
    // event loop.
    ASSERT_TRUE(plugin->init());

    const QString onboarding = QStringLiteral("QCoreApplication instance is unavailable. Running "
                                              "connector onboarding synchronously.");
    const QString location = QStringLiteral("QCoreApplication instance is unavailable. Running "
                                            "location resend synchronously.");
    QStringList unavailable;
    for (const QString &message : host.logMessages(QStringLiteral("warning"))) {
        if (message.startsWith(QStringLiteral("QCoreApplication instance is unavailable.")))
            unavailable.append(message);
    }
    // The order shows that the two jobs alternate device by device, just as they do when queued.
    EXPECT_EQ(unavailable, (QStringList{onboarding, location, onboarding, location}));
    EXPECT_TRUE(messagesStartingWith(QStringLiteral("Scheduling async")).isEmpty());
    EXPECT_TRUE(messagesStartingWith(QStringLiteral("Executing async")).isEmpty());
    // The bootstrap failed with an error text, yet inline runs never log it.
    EXPECT_FALSE(hasWarningStartingWith(kBootstrapWarning));
    // The log differs from a queued run, but the error text is persisted in the same way and
    // order.
    ASSERT_GE(host.deviceErrors.size(), 2);
    EXPECT_EQ(host.deviceErrors.at(0), qMakePair(1, kPid1Failure));
    EXPECT_EQ(host.deviceErrors.at(1), qMakePair(2, kPid1Failure));
}

TEST_F(DeferredJobs, SuccessfulBootstrapPersistsTheEmptyErrorText)
{
    QCoreApplication app(argc, argv);
    scriptHealthyBootstrap();
    // A leftover error that a successful bootstrap has to replace.
    host.devices[0].lastError = QStringLiteral("old failure shown by the host");
    // Leaves device 1 alone, so the first persisted entry is certain to be its own.
    host.devices.removeLast();

    ASSERT_TRUE(plugin->init());
    drainEventLoop(app);

    ASSERT_FALSE(host.deviceErrors.isEmpty());
    // Success is written out as an empty text; skipping the call would leave the old failure
    // showing at the host.
    EXPECT_EQ(host.deviceErrors.first(), qMakePair(1, QString()));
    EXPECT_FALSE(hasWarningStartingWith(kBootstrapWarning));
}

TEST_F(DeferredJobs, BootstrapThatCannotInstallPersistsItsReason)
{
    QCoreApplication app(argc, argv);
    // tedge missing and no install script: the reason is logged once and is
    // also the device's error text, which the host keeps.
    const QString missing = QStringLiteral(
        "thin-edge install script not found at /opt/NEB/scripts/thinedge_install.sh");
    host.onCommand(kTedgeProbe, QString());
    host.devices.removeLast();

    ASSERT_TRUE(plugin->init());
    drainEventLoop(app);

    EXPECT_TRUE(host.hasLog(QStringLiteral("error"), missing));
    EXPECT_TRUE(host.hasLog(QStringLiteral("warning"), kBootstrapWarning + missing));
    ASSERT_FALSE(host.deviceErrors.isEmpty());
    EXPECT_EQ(host.deviceErrors.first(), qMakePair(1, missing));
}

TEST_F(DeferredJobs, RefusedPersistIsReported)
{
    QCoreApplication app(argc, argv);
    scriptFailingBootstrap();
    host.setDeviceErrorResult = false;
    host.devices.removeLast();

    ASSERT_TRUE(plugin->init());
    drainEventLoop(app);

    EXPECT_TRUE(
        host.hasLog(QStringLiteral("warning"),
                    QStringLiteral("Failed to persist Cumulocity connection status to device "
                                   "last_error for device id 1")));
}

TEST_F(DeferredJobs, JobsOfADestroyedPluginDoNothing)
{
    QCoreApplication app(argc, argv);
    scriptFailingBootstrap();

    ASSERT_TRUE(plugin->init());
    // Destroys the plugin while its jobs are still queued, so they come up in the event loop
    // without their owner.
    plugin.reset();
    // Counted after the reset, so whatever the plugin does while being destroyed is not put down
    // to the jobs.
    const int commandsBefore = host.commands().size();
    const int logsBefore = host.logs().size();

    drainEventLoop(app);

    // Equal counts mean that the jobs ended before running a command or writing a log line, the
    // "Executing async" message included.
    EXPECT_EQ(host.commands().size(), commandsBefore);
    EXPECT_EQ(host.logs().size(), logsBefore);
    EXPECT_TRUE(host.deviceErrors.isEmpty());
}

} // namespace
