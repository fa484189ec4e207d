// Child device registration: identity lookup, SmartREST registration, managed
// object id, availability fragment and metadata, driven by the clock seam.
#include "publish_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

using namespace testsupport;

namespace {

// The external ID gw-1:device:Boiler_1 with its colons percent-encoded as %3A. Identity lookups
// are matched in this form, while the SmartREST message and the broker registration carry the ID
// unencoded.
const QString kEncoded = QStringLiteral("gw-1%3Adevice%3ABoiler_1");
const QString kSmartRestTopic = QStringLiteral("c8y_vozarozavo_connector/s/us");
const QString kRegistration = QStringLiteral("101,gw-1:device:Boiler_1,Boiler 1,modbus,false");
// Fake command rules match on the exact command text, so the key order matters here: the keys
// stand in sorted order, the way QJsonObject serializes them. This is the body that carries the
// availability fragment as well as name and type.
const QString kFullBody = QStringLiteral(
    "{\"c8y_RequiredAvailability\":{\"responseInterval\":60},\"name\":\"Boiler 1\",\"type\":\"modbus\"}");
const QString kPlainBody = QStringLiteral("{\"name\":\"Boiler 1\",\"type\":\"modbus\"}");

// Drives ensureChildDeviceRegistered against a fake host. A test scripts replies per command line,
// sets the clock, calls ensure() and then compares the recorded commands and the cached
// ChildState. Exact command lists matter as much as the return value, because a superfluous
// request or a wrong order is a failure too.
class ChildRegistrationTest : public PublishFixture {
protected:
    void SetUp() override
    {
        PublishFixture::SetUp();
        t0 = QDateTime(QDate(2026, 1, 10), QTime(12, 0, 0), Qt::UTC);
        // The clock has to be pinned before a call is made: verifiedAt and registeredAt are
        // compared with t0 exactly, and the time windows are tested by moving on from it.
        setNow(t0);
        useMosquittoPub();
        device = makeDevice(5);
        device.settings.insert(QStringLiteral("device_id"), QStringLiteral("gw-1"));
        // The blanks around modbus are deliberate. The expected messages, bodies and signatures
        // contain the bare word, so the tests that reach them also check that the type is trimmed.
        value =
            makeValue(QStringLiteral("5_TELEMETRY"), QStringLiteral("Temp"), QStringLiteral("1"),
                      QStringLiteral("Boiler 1"), QStringLiteral(" modbus "));
    }

    bool ensure(QString *error = nullptr)
    {
        return plugin->ensureChildDeviceRegistered(device, value, error);
    }

    // Reads the cached entry by child key, which is the device name with the blank turned into an
    // underscore. A key without an entry yields a default-constructed state, so a test can check
    // for an invalid registeredAt without first asking whether an entry exists.
    Cumulocity::ChildState child(const QString &key = QStringLiteral("Boiler_1"))
    {
        return deviceState(device.id).childStates.value(key);
    }

    // Overwrites the whole entry instead of merging into it, so fields the caller left unset go
    // back to their defaults. ClockSetBackCountsAsRecent relies on this to drop the managed object
    // ID between its two halves.
    void setChild(const Cumulocity::ChildState &state,
                  const QString &key = QStringLiteral("Boiler_1"))
    {
        Cumulocity::withChildState(device.id, key,
                                   [&state](Cumulocity::ChildState &entry) { entry = state; });
    }

    // An entry with nothing left to do: known ID, fragment present, and a signature equal to the
    // fixture's name and type joined by a line break. If the signature differed from the fixture's
    // value, the trust window would not apply and a metadata update would follow. registeredAt
    // stays invalid, so no recent registration holds back a new one.
    static Cumulocity::ChildState complete(const QDateTime &verifiedAt)
    {
        Cumulocity::ChildState state;
        state.managedObjectId = QStringLiteral("4711");
        state.metadataSignature = QStringLiteral("Boiler 1\nmodbus");
        state.verifiedAt = verifiedAt;
        state.availabilityChecked = true;
        state.availabilityPresent = true;
        return state;
    }

    // Commands other than the one-time publisher probe.
    QStringList work() const { return commandsOtherThan({kMosquittoPubProbe}); }

    QDateTime t0;
    DeviceInstancePlugin device;
    DataItem value;
};

// Covers two ways for a value to belong to the main device: child devices switched off in the
// settings, or switched on with a source device that has no name. Both succeed without running a
// command, and the caller's error text is left as it was.
TEST_F(ChildRegistrationTest, MainDeviceNeedsNoQuery)
{
    device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("0"));
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(ensure(&error));
    value.sourceDevice.name.clear();
    device.settings.insert(QStringLiteral("use_child_devices"), QStringLiteral("1"));
    EXPECT_TRUE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_TRUE(host.commands().isEmpty());
}

TEST_F(ChildRegistrationTest, VisibleChildGetsIdFragmentAndMetadata)
{
    // The replies end in line breaks here and lack them in other tests, so both forms have to be
    // understood. The cached ID is compared without the break further down.
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200\n"));
    host.onCommand(managedObjectIdLine(kEncoded), QStringLiteral("4711\n"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("0\n"));
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), QStringLiteral("200"));

    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(ensure(&error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_EQ(host.commands(),
              (QStringList{identityStatusLine(kEncoded), managedObjectIdLine(kEncoded),
                           availabilityLine(QStringLiteral("4711")),
                           inventoryPutLine(QStringLiteral("4711"), kFullBody)}));
    for (const CommandCall &call : host.commandCalls())
        EXPECT_TRUE(call.flag) << call.command.toStdString();

    const Cumulocity::ChildState state = child();
    EXPECT_EQ(state.managedObjectId, QStringLiteral("4711"));
    EXPECT_EQ(state.metadataSignature, QStringLiteral("Boiler 1\nmodbus"));
    EXPECT_EQ(state.verifiedAt, t0);
    // A 200 from the identity lookup means nothing was published, so no registration time may be
    // recorded.
    EXPECT_FALSE(state.registeredAt.isValid());
    EXPECT_TRUE(state.availabilityChecked);
    // The check answered 0, yet the entry says present: the accepted update has just written the
    // fragment.
    EXPECT_TRUE(state.availabilityPresent);
}

TEST_F(ChildRegistrationTest, MissingChildIsRegisteredAndCompletedWhenVisibleAtOnce)
{
    // onCommandSequence takes a regular expression, hence the escaping of the literal command
    // line. The first lookup answers 404 and triggers the registration, the second one, made in
    // the same call, answers 200 and lets the remaining steps run at once.
    host.onCommandSequence(QRegularExpression::escape(identityStatusLine(kEncoded)),
                           {QStringLiteral("404"), QStringLiteral("200")});
    host.onCommand(managedObjectIdLine(kEncoded), QStringLiteral("4711"));
    // Present already, but a registration of this call always writes it.
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("1"));
    // Answers 204 where the other tests use 200; both count as a successful update.
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), QStringLiteral("204"));

    EXPECT_TRUE(ensure());
    // work() leaves out the publisher probe, which runs only when something has to be published.
    // The second identity lookup must come after the publish, since it decides whether the call
    // can go on to the ID and the metadata.
    EXPECT_EQ(
        work(),
        (QStringList{identityStatusLine(kEncoded), mosquittoPubLine(kSmartRestTopic, kRegistration),
                     identityStatusLine(kEncoded), managedObjectIdLine(kEncoded),
                     availabilityLine(QStringLiteral("4711")),
                     inventoryPutLine(QStringLiteral("4711"), kFullBody)}));
    EXPECT_TRUE(
        host.hasLog(QStringLiteral("debug"),
                    QStringLiteral("Child device missing in Cumulocity. Re-registering external ID "
                                   "gw-1:device:Boiler_1 using SmartREST.")));
    const Cumulocity::ChildState state = child();
    EXPECT_EQ(state.registeredAt, t0);
    EXPECT_EQ(state.managedObjectId, QStringLiteral("4711"));
    EXPECT_EQ(state.metadataSignature, QStringLiteral("Boiler 1\nmodbus"));
    EXPECT_TRUE(state.availabilityPresent);
}

TEST_F(ChildRegistrationTest, RegistrationIdIsNotTakenFromTheCacheAfterReRegistering)
{
    // The child was deleted in the cloud: its old id must not be reused.
    Cumulocity::ChildState stale = complete(t0.addSecs(-600));
    // At 600 seconds the entry is well past the 30 second trust window, so the identity is asked
    // again and the 404 comes to light. A fresher entry would be trusted and the deletion would go
    // unnoticed in this call.
    setChild(stale);
    host.onCommandSequence(QRegularExpression::escape(identityStatusLine(kEncoded)),
                           {QStringLiteral("404"), QStringLiteral("200")});
    host.onCommand(managedObjectIdLine(kEncoded), QStringLiteral("9001"));
    host.onCommand(availabilityLine(QStringLiteral("9001")), QStringLiteral("1"));
    host.onCommand(inventoryPutLine(QStringLiteral("9001"), kFullBody), QStringLiteral("200"));

    EXPECT_TRUE(ensure());
    // One lookup of the ID proves that the cached 4711 was dropped. The rules for availability and
    // update exist only for 9001, so requests for the old ID would not get these replies.
    EXPECT_EQ(host.countCommands(managedObjectIdLine(kEncoded)), 1);
    EXPECT_EQ(host.countCommands(inventoryPutLine(QStringLiteral("9001"), kFullBody)), 1);
    EXPECT_EQ(child().managedObjectId, QStringLiteral("9001"));
}

TEST_F(ChildRegistrationTest, RegistrationWaitsFourSecondsBeforeRepeating)
{
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("404"));
    const QString registration = mosquittoPubLine(kSmartRestTopic, kRegistration);

    // Still invisible after the publish is not an error: the call returns true and leaves the
    // completion to a later one. The entry gets both times but no managed object ID.
    EXPECT_TRUE(ensure());
    EXPECT_EQ(
        work(),
        (QStringList{identityStatusLine(kEncoded), registration, identityStatusLine(kEncoded)}));
    Cumulocity::ChildState state = child();
    EXPECT_EQ(state.registeredAt, t0);
    EXPECT_EQ(state.verifiedAt, t0);
    EXPECT_TRUE(state.managedObjectId.isEmpty());
    EXPECT_FALSE(state.availabilityChecked);

    setNow(t0.addMSecs(4999)); // four whole seconds
    host.clearRecords();
    EXPECT_TRUE(ensure());
    // verifiedAt is only 4.999 seconds old, far inside the trust window, but an entry without a
    // managed object ID is not trusted. The identity is therefore asked again; only the publish is
    // held back.
    EXPECT_EQ(work(), QStringList{identityStatusLine(kEncoded)});

    // The boundary: 4999 ms after the registration still counts as waiting, 5000 ms does not. The
    // repeated registration also moves registeredAt, so the next wait is counted from t0 plus 5
    // seconds.
    setNow(t0.addSecs(5));
    host.clearRecords();
    EXPECT_TRUE(ensure());
    EXPECT_EQ(host.countCommands(registration), 1);
    EXPECT_EQ(child().registeredAt, t0.addSecs(5));
}

// The child was registered two seconds ago by an earlier call that never reached the metadata
// step, so its signature is empty. The update then carries the fragment even though the check
// answers 1, just as if the registration had happened in this call.
TEST_F(ChildRegistrationTest, EarlierRegistrationWithoutMetadataOwesTheFragment)
{
    Cumulocity::ChildState registered;
    registered.registeredAt = t0.addSecs(-2);
    registered.verifiedAt = t0.addSecs(-2);
    setChild(registered);
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200"));
    host.onCommand(managedObjectIdLine(kEncoded), QStringLiteral("4711"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("1"));
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), QStringLiteral("200"));

    EXPECT_TRUE(ensure());
    EXPECT_EQ(host.commands().last(), inventoryPutLine(QStringLiteral("4711"), kFullBody));
    EXPECT_EQ(child().registeredAt, t0.addSecs(-2));
}

// Pins both edges of the trust window: 29.999 seconds after verification no command runs, at 30
// seconds the identity and the fragment are checked again. That check renews verifiedAt, so at t0
// plus 59 the entry is only 29 seconds old and trusted once more.
TEST_F(ChildRegistrationTest, CompleteEntryIsTrustedFor29Seconds)
{
    setChild(complete(t0));
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("1"));

    setNow(t0.addMSecs(29999));
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(host.commands().isEmpty());

    // At 30 seconds the identity is asked again; the id is cached and nothing
    // changed, so there is no lookup and no update.
    setNow(t0.addSecs(30));
    EXPECT_TRUE(ensure());
    EXPECT_EQ(
        host.commands(),
        (QStringList{identityStatusLine(kEncoded), availabilityLine(QStringLiteral("4711"))}));
    EXPECT_EQ(child().verifiedAt, t0.addSecs(30));

    host.clearRecords();
    setNow(t0.addSecs(59));
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(host.commands().isEmpty());
}

// With the clock an hour back, the ages come out negative. They count as recent both for the trust
// window and for the registration wait, so a clock correction causes neither extra requests nor a
// repeated registration.
TEST_F(ChildRegistrationTest, ClockSetBackCountsAsRecent)
{
    setChild(complete(t0));
    setNow(t0.addSecs(-3600));
    EXPECT_TRUE(ensure());
    EXPECT_TRUE(host.commands().isEmpty());

    Cumulocity::ChildState registered;
    registered.registeredAt = t0;
    setChild(registered);
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("404"));
    // The entry has no ID, so the identity is asked in spite of its age. The 404 would normally
    // lead to a publish, but the registration time in the future holds it back, and without a
    // publish there is no second lookup either.
    EXPECT_TRUE(ensure());
    EXPECT_EQ(work(), QStringList{identityStatusLine(kEncoded)});
}

// Ten seconds is inside the trust window, but the signature no longer matches the type, which
// overrides it. The ID still comes from the cache, and because the fragment is present and nothing
// was registered, the body holds only name and type.
TEST_F(ChildRegistrationTest, ChangedTypeForcesAnUpdateWithinTheTrustWindow)
{
    setChild(complete(t0));
    setNow(t0.addSecs(10));
    value.sourcePlugin.pluginName = QStringLiteral("opcua");
    const QString body = QStringLiteral("{\"name\":\"Boiler 1\",\"type\":\"opcua\"}");
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("1"));
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), body), QStringLiteral("200"));

    EXPECT_TRUE(ensure());
    EXPECT_EQ(host.commands(),
              (QStringList{identityStatusLine(kEncoded), availabilityLine(QStringLiteral("4711")),
                           inventoryPutLine(QStringLiteral("4711"), body)}));
    EXPECT_EQ(child().metadataSignature, QStringLiteral("Boiler 1\nopcua"));
    EXPECT_EQ(child().verifiedAt, t0.addSecs(10));
}

// One reply of the availability check and whether an update has to follow it.
struct AvailabilityCase {
    const char *label;
    QString output;
    bool update;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, a failing row would be printed as raw bytes instead of its label.
void PrintTo(const AvailabilityCase &row, std::ostream *os)
{
    *os << row.label;
}

class AvailabilityTest : public ChildRegistrationTest,
                         public ::testing::WithParamInterface<AvailabilityCase> { };

TEST_P(AvailabilityTest, AddsTheFragmentWhenAbsent)
{
    const AvailabilityCase &row = GetParam();
    // The entry is 100 seconds old, so the check runs again, and it starts out as present with a
    // matching signature. An update can therefore only be caused by the reply of the row.
    setChild(complete(t0.addSecs(-100)));
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), row.output);
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), QStringLiteral("200"));

    EXPECT_TRUE(ensure());
    EXPECT_EQ(host.countCommands(inventoryPutLine(QStringLiteral("4711"), kFullBody)),
              row.update ? 1 : 0);
    // Counting PUT requests with whatever body complements the exact match above: in the row
    // without an update it rules out one with a different body, in the others a second one.
    EXPECT_EQ(host.commandsMatching(QStringLiteral("-X PUT")).size(), row.update ? 1 : 0);
    EXPECT_TRUE(child().availabilityPresent);
    EXPECT_TRUE(child().availabilityChecked);
}

// Only the answer 1, with or without a line break, counts as present. An empty reply is treated
// like 0, so a failed check leads to writing the fragment once more rather than to leaving it out.
// The 11 row shows that the whole reply is compared, not just its first character.
INSTANTIATE_TEST_SUITE_P(Outputs, AvailabilityTest,
                         ::testing::Values(AvailabilityCase{"Present", QStringLiteral("1\n"),
                                                            false},
                                           AvailabilityCase{"Absent", QStringLiteral("0"), true},
                                           AvailabilityCase{"RequestFailed", QString(), true},
                                           AvailabilityCase{"Garbage", QStringLiteral("11"), true}),
                         [](const ::testing::TestParamInfo<AvailabilityCase> &info) {
                             // The label becomes the last part of the test name, so labels must be
                             // unique within the suite and consist of letters, digits and
                             // underscores.
                             return std::string(info.param.label);
                         });

TEST_F(ChildRegistrationTest, FailedFragmentCheckIsRememberedAsAbsentWhenTheUpdateFails)
{
    setChild(complete(t0.addSecs(-100)));
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("200"));
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("0"));
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), QStringLiteral("503"));

    EXPECT_FALSE(ensure());
    // The outcome of the check is stored even though the update after it failed. An entry marked
    // as lacking the fragment is not complete, so it gets no trust window.
    EXPECT_TRUE(child().availabilityChecked);
    EXPECT_FALSE(child().availabilityPresent);

    // So the next call, even right away, goes to the proxy again.
    host.clearRecords();
    EXPECT_FALSE(ensure());
    EXPECT_EQ(host.commands().first(), identityStatusLine(kEncoded));
}

// Replies for the steps in the order they run, and the error expected from them. Rows that fail
// early leave the later replies empty because those steps are not reached.
struct FailureCase {
    const char *label;
    QString identity;
    QString managedObjectId;
    QString putStatus;
    QString expected;
};

void PrintTo(const FailureCase &row, std::ostream *os)
{
    *os << row.label;
}

class ChildFailureTest : public ChildRegistrationTest,
                         public ::testing::WithParamInterface<FailureCase> { };

TEST_P(ChildFailureTest, ReportsTheError)
{
    const FailureCase &row = GetParam();
    host.onCommand(identityStatusLine(kEncoded), row.identity);
    host.onCommand(managedObjectIdLine(kEncoded), row.managedObjectId);
    host.onCommand(availabilityLine(QStringLiteral("4711")), QStringLiteral("0"));
    host.onCommand(inventoryPutLine(QStringLiteral("4711"), kFullBody), row.putStatus);

    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error, row.expected);
    // The same failure once more without an error string: callers may pass null, and the result
    // must still be false.
    EXPECT_FALSE(ensure(nullptr));
}

// One or two rows for each step that can fail. A status other than 200 or 404 ends the call with
// an error, and the status text goes into the message as received, even when it is empty or 000.
// An ID reply of nothing but white space counts as no ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildFailureTest,
    ::testing::Values(
        FailureCase{
            "IdentityServerError", QStringLiteral("500"), QString(), QString(),
            QStringLiteral(
                "Child device 'Boiler 1' is not visible in the Cumulocity identity proxy. HTTP "
                "status: 500")},
        FailureCase{
            "IdentityNoAnswer", QString(), QString(), QString(),
            QStringLiteral(
                "Child device 'Boiler 1' is not visible in the Cumulocity identity proxy. HTTP "
                "status: ")},
        FailureCase{
            "NoManagedObjectId", QStringLiteral("200"), QStringLiteral("  \n"), QString(),
            QStringLiteral("Failed to resolve managed object ID for child device 'Boiler 1'.")},
        FailureCase{"MetadataRejected", QStringLiteral("200"), QStringLiteral("4711"),
                    QStringLiteral("422"),
                    QStringLiteral(
                        "Failed to update child device metadata for 'Boiler 1'. HTTP status: 422")},
        FailureCase{
            "MetadataNoAnswer", QStringLiteral("200"), QStringLiteral("4711"),
            QStringLiteral("000"),
            QStringLiteral(
                "Failed to update child device metadata for 'Boiler 1'. HTTP status: 000")}),
    [](const ::testing::TestParamInfo<FailureCase> &info) {
        return std::string(info.param.label);
    });

TEST_F(ChildRegistrationTest, FailedRegistrationPublishIsReported)
{
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("404"));
    // The publish is judged by what the publisher prints: this error text turns the registration
    // into a failure.
    host.onCommand(mosquittoPubLine(kSmartRestTopic, kRegistration),
                   QStringLiteral("Error: Connection refused\n"));

    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(error,
              QStringLiteral("Failed to register child device 'Boiler 1'. ") + kBrokerRefused);
    // Without a recorded time the four second wait does not start, so the next call can publish
    // again right away.
    EXPECT_FALSE(child().registeredAt.isValid());
}

TEST_F(ChildRegistrationTest, RegistrationWithoutPublisherIsReported)
{
    // Removes the publisher that SetUp put in place. This has to happen before the identity rule
    // is added, or that rule would be wiped as well.
    host.clearCommandRules();
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("404"));
    QString error;
    EXPECT_FALSE(ensure(&error));
    EXPECT_EQ(
        error,
        QStringLiteral(
            "Failed to register child device 'Boiler 1'. No MQTT publish command is available."));
}

// A comma separates SmartREST fields and a line break separates messages, so neither may appear in
// a name or type there. The trimmed name Pump, 1\r\n%3 becomes Pump_ 1  %3, with one blank for
// each of the two break characters. In the child key the comma, blank, both breaks and percent
// sign each become an underscore, giving Pump__1___3. The JSON body escapes the breaks and keeps
// the original text.
TEST_F(ChildRegistrationTest, RegistrationTextReplacesCommasAndLineBreaksButMetadataKeepsThem)
{
    value.sourceDevice.name = QStringLiteral(" Pump, 1\r\n%3 ");
    value.sourcePlugin.pluginName = QStringLiteral("mod,bus");
    const QString encoded = QStringLiteral("gw-1%3Adevice%3APump__1___3");
    const QString body = QStringLiteral("{\"c8y_RequiredAvailability\":{\"responseInterval\":60},"
                                        "\"name\":\"Pump, 1\\r\\n%3\",\"type\":\"mod,bus\"}");
    host.onCommandSequence(QRegularExpression::escape(identityStatusLine(encoded)),
                           {QStringLiteral("404"), QStringLiteral("200")});
    host.onCommand(managedObjectIdLine(encoded), QStringLiteral("77"));
    host.onCommand(inventoryPutLine(QStringLiteral("77"), body), QStringLiteral("200"));

    QString error;
    EXPECT_TRUE(ensure(&error)) << error.toStdString();
    EXPECT_EQ(host.countCommands(mosquittoPubLine(
                  kSmartRestTopic,
                  QStringLiteral("101,gw-1:device:Pump__1___3,Pump_ 1  %3,mod_bus,false"))),
              1);
    EXPECT_EQ(host.countCommands(inventoryPutLine(QStringLiteral("77"), body)), 1);
    EXPECT_EQ(child(QStringLiteral("Pump__1___3")).metadataSignature,
              QStringLiteral("Pump, 1\r\n%3\nmod,bus"));
}

TEST_F(ChildRegistrationTest, NamesAndTypeFallBackToTheChildKeyAndTheDefaultType)
{
    value.sourceDevice.name.clear();
    value.sourceDevice.address = QStringLiteral("10.0.0.5");
    value.sourcePlugin.pluginName = QStringLiteral("  ");
    device.settings.insert(QStringLiteral("device_id"), QStringLiteral("my gw"));
    const QString encoded = QStringLiteral("my%20gw%3Adevice%3A10_0_0_5");
    host.onCommand(identityStatusLine(encoded), QStringLiteral("404"));

    EXPECT_TRUE(ensure());
    EXPECT_EQ(host.countCommands(mosquittoPubLine(
                  kSmartRestTopic,
                  QStringLiteral("101,my gw:device:10_0_0_5,10_0_0_5,thin-edge.io-child,false"))),
              1);
}

// Both instances have the same settings and so the same external ID, but the cache is separated by
// instance ID. Device 5 is answered from its complete entry, device 6 has none and has to ask; the
// single recorded command is its lookup.
TEST_F(ChildRegistrationTest, ChildrenAreCachedPerDevice)
{
    setChild(complete(t0));
    DeviceInstancePlugin other = device;
    other.id = 6;
    host.onCommand(identityStatusLine(kEncoded), QStringLiteral("500"));
    EXPECT_TRUE(ensure());
    EXPECT_FALSE(plugin->ensureChildDeviceRegistered(other, value, nullptr));
    EXPECT_EQ(host.commands(), QStringList{identityStatusLine(kEncoded)});
}

} // namespace

// ---------------------------------------------------------------------------
// Child registrations on the broker, remembered across processes
// ---------------------------------------------------------------------------

namespace {

// An absolute path on the real file system rather than a temporary one, so the tests need write
// access to that directory.
const QString kRegistryPath = QStringLiteral(
    "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-child-registrations.json");
const QString kChildTopic = QStringLiteral("te/device/Boiler_1//");
const QString kChildRegistration = QStringLiteral(
    "{\"@id\":\"gw-1:device:Boiler_1\",\"@type\":\"child-device\",\"name\":\"Boiler 1\",\"type\":\"modbus\"}");

// Adds the registry file to the fixture. It outlives the process-wide state, so it is removed
// before and after each test; otherwise entries left by one test would cause extra clears in the
// next.
class RememberedRegistrationTest : public ChildRegistrationTest {
protected:
    void SetUp() override
    {
        ChildRegistrationTest::SetUp();
        QDir().mkpath(QFileInfo(kRegistryPath).path());
        QFile::remove(kRegistryPath);
    }
    void TearDown() override
    {
        QFile::remove(kRegistryPath);
        ChildRegistrationTest::TearDown();
    }
    // Returns void because ASSERT_TRUE requires it. The file object is closed on return, so the
    // plug-in finds the complete content.
    static void remember(const QByteArray &registry)
    {
        QFile file(kRegistryPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(registry);
    }
    // A missing or unreadable file gives an empty object. Comparing parsed objects keeps the tests
    // independent of the spacing and key order in the file.
    static QJsonObject remembered()
    {
        QFile file(kRegistryPath);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }
    QStringList publishes() const
    {
        return host.commandsMatching(QStringLiteral("^mosquitto_pub "));
    }
};

// Three children registered under another gateway ID: Boiler_1 and Pump belong to device 5, the
// fixture's device, and Fan to device 6.
const QByteArray kEarlierIds = R"({"Boiler_1":{"@id":"old-gw:device:Boiler_1","device":5},)"
                               R"("Pump":{"@id":"old-gw:device:Pump","device":5},)"
                               R"("Fan":{"@id":"old-gw:device:Fan","device":6}})";

} // namespace

TEST_F(RememberedRegistrationTest, RegistrationIsRememberedAndOnesUnderAnEarlierIdAreClearedFirst)
{
    remember(kEarlierIds);
    EXPECT_TRUE(plugin->publishChildRegistration(device, value, nullptr));
    // Only this device's; the one of another instance stays.
    EXPECT_EQ(publishes(),
              (QStringList{mosquittoPubLine(kChildTopic, QString(), true),
                           mosquittoPubLine(QStringLiteral("te/device/Pump//"), QString(), true),
                           mosquittoPubLine(kChildTopic, kChildRegistration, true)}));
    EXPECT_EQ(remembered(),
              QJsonDocument::fromJson(R"({"Boiler_1":{"@id":"gw-1:device:Boiler_1","device":5},)"
                                      R"("Fan":{"@id":"old-gw:device:Fan","device":6}})")
                  .object());

    // A new process (empty state) under the same id clears nothing.
    Cumulocity::clearDeviceStates();
    host.clearRecords();
    EXPECT_TRUE(plugin->publishChildRegistration(device, value, nullptr));
    EXPECT_EQ(publishes(), QStringList{mosquittoPubLine(kChildTopic, kChildRegistration, true)});
}

TEST_F(RememberedRegistrationTest, FailedClearKeepsTheRegistrationBackAndIsTriedAgain)
{
    remember(R"({"Boiler_1":{"@id":"old-gw:device:Boiler_1","device":5}})");
    // The first clear is refused, the second goes through, so the two calls below see a broker
    // that comes back in between.
    host.onCommandSequence(
        QRegularExpression::escape(mosquittoPubLine(kChildTopic, QString(), true)),
        {QStringLiteral("Error: Connection refused"), QString()});
    QString error;
    EXPECT_FALSE(plugin->publishChildRegistration(device, value, &error));
    EXPECT_EQ(error,
              QStringLiteral(
                  "Failed to register child device 'Boiler 1'. The local MQTT broker (Mosquitto, "
                  "127.0.0.1:1883) refused the connection: it is not running or not listening "
                  "there. Error: Connection refused"));
    // Only the clear was attempted. The registry keeps the old ID, which is what makes the next
    // call try the clear again; had the new ID been stored, the old registration would have been
    // forgotten.
    EXPECT_EQ(publishes(), QStringList{mosquittoPubLine(kChildTopic, QString(), true)});
    EXPECT_EQ(
        remembered().value(QStringLiteral("Boiler_1")).toObject().value(QStringLiteral("@id")),
        QStringLiteral("old-gw:device:Boiler_1"));

    host.clearRecords();
    EXPECT_TRUE(plugin->publishChildRegistration(device, value, nullptr));
    EXPECT_EQ(publishes(),
              (QStringList{mosquittoPubLine(kChildTopic, QString(), true),
                           mosquittoPubLine(kChildTopic, kChildRegistration, true)}));
}

TEST_F(RememberedRegistrationTest, IdentityResetClearsWhatAnEarlierProcessRegistered)
{
    remember(kEarlierIds);
    host.onCommandSequence(QRegularExpression::escape(mosquittoPubLine(
                               QStringLiteral("te/device/Pump//"), QString(), true)),
                           {QStringLiteral("Error: Connection refused"), QString()});
    // Works from the file alone, as no child was registered in this test before. Boiler_1 is
    // cleared and forgotten, Pump is refused and kept, and Fan is not touched because it belongs
    // to device 6.
    plugin->clearChildRegistrations(device.id);
    EXPECT_EQ(publishes(),
              (QStringList{mosquittoPubLine(kChildTopic, QString(), true),
                           mosquittoPubLine(QStringLiteral("te/device/Pump//"), QString(), true)}));
    // The failed clear stays remembered; the next registration of the device tries it again.
    EXPECT_EQ(remembered().keys(), (QStringList{QStringLiteral("Fan"), QStringLiteral("Pump")}));
    host.clearRecords();
    EXPECT_TRUE(plugin->publishChildRegistration(device, value, nullptr));
    // Boiler_1 needs no second clear since its entry is gone; only Pump is still owed one,
    // although the child being registered is another.
    EXPECT_EQ(publishes(),
              (QStringList{mosquittoPubLine(QStringLiteral("te/device/Pump//"), QString(), true),
                           mosquittoPubLine(kChildTopic, kChildRegistration, true)}));
    EXPECT_EQ(remembered().keys(),
              (QStringList{QStringLiteral("Boiler_1"), QStringLiteral("Fan")}));
}

// The certificate directory may be thin-edge.io's user's: a link planted at the
// file's name is not read (its target's entries are not cleared) nor written
// through (its target keeps its bytes); the file ends the plug-in's own.
TEST_F(RememberedRegistrationTest, ALinkAtTheFileIsNeitherReadNorWrittenThrough)
{
    // The inner block closes the planted file before the plug-in runs, so its bytes are on disk
    // and can be compared afterwards.
    const QString target = QFileInfo(kRegistryPath).path() + QStringLiteral("/planted.json");
    {
        QFile planted(target);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write(kEarlierIds);
    }
    ASSERT_TRUE(QFile::link(target, kRegistryPath));
    EXPECT_TRUE(plugin->publishChildRegistration(device, value, nullptr));
    // A single publish proves that the link was not followed for reading: with the target's
    // entries, clears for Boiler_1 and Pump would have come first.
    EXPECT_EQ(publishes(), QStringList{mosquittoPubLine(kChildTopic, kChildRegistration, true)});
    QFile planted(target);
    ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
    EXPECT_EQ(planted.readAll(), kEarlierIds);
    const QFileInfo info(kRegistryPath);
    // isFile() follows links and would be true for a link to the target as well, so isSymLink() is
    // needed to show that the link itself was replaced.
    EXPECT_FALSE(info.isSymLink());
    EXPECT_TRUE(info.isFile());
    EXPECT_EQ(remembered().keys(), QStringList{QStringLiteral("Boiler_1")});
    // TearDown removes only the registry file, so the target has to be deleted here.
    QFile::remove(target);
}
