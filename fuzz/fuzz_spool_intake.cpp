// Spool file intake: whatever bytes lie in a "cmd-*.json" file, the intake
// removes the file, never crashes, delivers at most one value, and a value it
// delivers is the file's "value" as text, for the item the target names, on
// the device the external id names.
//
// Writes the fixed spool directory: run only under edge/isolate.
#include "cumulocity.h"
#include "cumulocity_internal.h"
#include "cumulocity_operations.h"
#include "expected_commands.h"
#include "fuzz_support.h"
#include "host_records.h"
#include "scripted_backend.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QVariant>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using fuzzsupport::escaped;
using testsupport::kSpoolDir;
using testsupport::makeItem;
using testsupport::ScriptedBackend;

namespace {

// The plug-in's clock is fixed to this time, which makes delivery timestamps and the limit for
// future creation times exact and equal in each run.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);

// State that lives across inputs. The two maps of orders mirror what the plug-in remembers about
// earlier writes, so they must change in step with it, and the verdict on one file can depend on
// files run before it.
struct Harness {
    ScriptedBackend host;
    std::unique_ptr<Cumulocity> plugin;
    QList<DeviceInstancePlugin> devices;
    quint64 counter = 0;
    // Newest cloud order delivered per (device, item): creation time in ms
    // since the epoch and the id without leading zeros.
    QHash<QPair<int, int>, QPair<qint64, QString>> newest;
    // (device, item) whose last ordered write was dated too far ahead of the
    // clock to order by: said once until a usable time comes.
    QSet<QPair<int, int>> futureDated;
};

// The cloud order a file carries, read independently: both members present,
// the id all digits, the time an ISO 8601 instant.
bool cloudOrder(const QJsonObject &object, QPair<qint64, QString> *order)
{
    // toString() gives empty text for a member that is not a string, so an operation_id written as
    // a JSON number counts as no order at all.
    const QString id = object.value(QLatin1String("operation_id")).toString().trimmed();
    const QString time = object.value(QLatin1String("creation_time")).toString().trimmed();
    if (id.isEmpty() || time.isEmpty())
        return false;
    // The range test admits ASCII digits only; QChar::isDigit() would also take digits of other
    // scripts.
    for (const QChar c : id) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const QDateTime at = QDateTime::fromString(time, Qt::ISODateWithMs);
    if (!at.isValid())
        return false;
    // Leading zeros go so that equal numbers compare equal: "007" becomes "7". The size test keeps
    // one digit, so "000" becomes "0".
    QString digits = id;
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    *order = qMakePair(at.toMSecsSinceEpoch(), digits);
    return true;
}

// Orders by time first and by id second. The ids are compared as numbers of any length without
// converting them: with no leading zeros the shorter one is smaller, so "9" comes before "10",
// which a plain text comparison would reverse. Two equal orders give false either way round.
bool earlier(const QPair<qint64, QString> &a, const QPair<qint64, QString> &b)
{
    if (a.first != b.first)
        return a.first < b.first;
    if (a.second.size() != b.second.size())
        return a.second.size() < b.second.size();
    return a.second < b.second;
}

// Item ids follow from the device id, such as 105 on device 1 and 205 on device 2, and
// expectedItemId() relies on that arithmetic. Both devices share the uid "setpoint", so only the
// external id can tell their writes apart.
DeviceInstancePlugin makeDevice(int id, const QString &externalId)
{
    DeviceInstancePlugin device;
    device.id = id;
    device.name = QStringLiteral("Connector %1").arg(id);
    device.enabled = true;
    device.settings.insert(QStringLiteral("device_id"), externalId);
    // One target per way of naming it, and items that are never targets.
    device.items = {
        makeItem(id * 100 + 5, QStringLiteral("setpoint"), QStringLiteral("Setpoint"), 0),
        makeItem(id * 100 + 6, QStringLiteral("ro"), QStringLiteral("ReadOnly"), 2),
        makeItem(id * 100 + 7, QString(), QStringLiteral("Blank"), 1),
        makeItem(id * 100 + 8, QStringLiteral("%1_TELEMETRY").arg(id), QStringLiteral("Telemetry"),
                 0),
        makeItem(id * 100 + 9, QStringLiteral("off"), QStringLiteral("Off"), 0, false),
    };
    return device;
}

// Builds the state on the first call and keeps it for the life of the process. The object is not
// deleted, so no plug-in destructor runs at exit.
Harness &harness()
{
    static Harness *instance = [] {
        auto *h = new Harness;
        // This id is the 7 in the "neb:7:" targets that expectedItemId() accepts; the two must
        // change together.
        h->host.pluginIdValue = 7;
        h->devices = {makeDevice(1, QStringLiteral("dev-1")),
                      makeDevice(2, QStringLiteral("dev-2"))};
        h->host.devices = h->devices;
        // Backend and clock are installed before the plug-in is constructed, so that they are in
        // place when its constructor runs.
        neb::setBackend(&h->host);
        CumulocityInternal::setClockForTesting([] { return kNow; });
        h->plugin = std::make_unique<Cumulocity>();
        return h;
    }();
    return *instance;
}

// The item a target names on a device made by makeDevice, or -1.
int expectedItemId(int deviceId, const QString &rawTarget)
{
    // Comparisons are case-sensitive: "setpoint" is the uid and "Setpoint" the name, while
    // "SETPOINT" gives -1. The uid form allows blanks after the colon, as in "uid: setpoint".
    const QString target = rawTarget.trimmed();
    const bool uidForm = target.startsWith(QLatin1String("uid:"));
    if (target == QLatin1String("uid:setpoint") || target == QLatin1String("setpoint")
        || target == QLatin1String("Setpoint")
        || (uidForm && target.mid(4).trimmed() == QLatin1String("setpoint"))) {
        return deviceId * 100 + 5;
    }
    // The item with the blank uid is reached by its name or its full address. On device 2 that is
    // "neb:7:2:207"; "neb:7:1:107" names the other device and gives -1 here.
    if (target == QStringLiteral("neb:7:%1:%2").arg(deviceId).arg(deviceId * 100 + 7)
        || target == QLatin1String("Blank")) {
        return deviceId * 100 + 7;
    }
    return -1;
}

// A member that is absent and one that is not a string both read as empty text, so a numeric
// target is judged like a missing one.
QString memberText(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toString();
}

// Checks the delivered text of a JSON number: the number written out in
// decimal, integers whole and exact.
void checkNumberText(const QJsonValue &value, const QString &delivered, const QByteArray &detail)
{
    // A number held as a 64-bit integer arrives as LongLong. Comparing it as a double would hide
    // lost digits: 9007199254740993 and 9007199254740992 are the same double.
    const QVariant variant = value.toVariant();
    if (variant.userType() == QMetaType::LongLong) {
        FUZZ_CHECK(delivered == QString::number(variant.toLongLong()),
                   detail + "\n (integer not delivered exactly; expected "
                       + QByteArray::number(variant.toLongLong()) + ")");
        return;
    }
    const double number = value.toDouble();
    bool ok = false;
    // The conversion stands left of && because it sets ok, which is read only afterwards.
    FUZZ_CHECK(delivered.toDouble(&ok) == number && ok, detail + "\n (number does not read back)");
    static const QRegularExpression decimal(
        QStringLiteral("\\A-?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?\\z"));
    FUZZ_CHECK(decimal.match(delivered).hasMatch(), detail + "\n (number is not decimal text)");
}

void writeSpoolFile(const QByteArray &path, const uint8_t *data, size_t size)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, QByteArray("cannot create spool file ") + path);
    size_t written = 0;
    // write() may take only part of the bytes or be interrupted by a signal, so the loop goes on
    // from what was written. A count of zero is a failure, as it would otherwise loop for ever.
    // Empty input skips the loop and leaves an empty file, which is then expected to be malformed.
    while (written < size) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count < 0 && errno == EINTR)
            continue;
        FUZZ_CHECK(count > 0, QByteArray("cannot write spool file ") + path);
        written += size_t(count);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = harness();
    QDir().mkpath(kSpoolDir);

    // The counter gives each input a file name of its own: 1772359200000 first, then
    // 1772359200001. The zero-padded width of 13 makes the names sort in the order written.
    const QString name = QStringLiteral("cmd-%1-0123456789abcdef0123456789abcdef.json")
                             .arg(1772359200000ULL + h.counter++, 13, 10, QLatin1Char('0'));
    const QByteArray path = QFile::encodeName(kSpoolDir + QLatin1Char('/') + name);
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    writeSpoolFile(path, data, size);

    // One collection reads the spool directory, then each device is asked in turn, including those
    // the file does not address, so a value queued for the wrong device shows up as well.
    h.plugin->collectPendingWriteCommands();
    QList<LogList> lists;
    for (const DeviceInstancePlugin &device : h.devices) {
        LogList list;
        list.device = device;
        FUZZ_CHECK(h.plugin->dequeuePendingWriteCommands(&list),
                   QByteArray("delivery returned false"));
        lists.append(list);
    }
    // Both kinds of message are copied before the records are cleared; without the clearing, the
    // next input would be judged by this one's messages too.
    const QStringList warnings = h.host.logMessages(QStringLiteral("warning"));
    const QStringList infos = h.host.logMessages(QStringLiteral("info"));
    h.host.clearRecords();

    // Latin-1 maps each byte to one character, so the report can show content that is not valid
    // UTF-8.
    const QByteArray detail = "\n file:  " + escaped(QString::fromLatin1(content));
    struct stat status;
    // lstat() does not follow links, so a dangling link would still count as left behind. Asking
    // for ENOENT keeps other errors, such as a denied access, from passing as a removal.
    FUZZ_CHECK(::lstat(path.constData(), &status) != 0 && errno == ENOENT,
               "spool file left behind" + detail);
    // Only the plug-in's own records stay: its intake record and the writes
    // it delivered.
    QStringList left = QDir(kSpoolDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                 | QDir::Hidden | QDir::System);
    // removeAll() does nothing for a name that is not listed, so the two records may be there but
    // need not be.
    left.removeAll(CumulocityInternal::kIntakeRecordName);
    left.removeAll(CumulocityInternal::kDeliveredWritesRecordName);
    FUZZ_CHECK(left.isEmpty(), "spool directory not empty" + detail);
    {
        const QHash<int, Cumulocity::DeviceState> states = Cumulocity::deviceStatesSnapshot();
        for (const DeviceInstancePlugin &device : h.devices) {
            // value() gives a default state for a device that has no entry, so a device the
            // plug-in holds no state for passes.
            FUZZ_CHECK(states.value(device.id).pendingWriteCommands.isEmpty(),
                       "command still queued after delivery" + detail);
        }
    }

    // What the file asks for, read independently, and the one warning a
    // command that is dropped gets.
    int expectedDevice = -1;
    // An item of -1 stands for a command that must be dropped with one warning. The branches below
    // that drop a command leave it at -1 or set it back.
    int expectedItem = -1;
    QJsonValue value;
    QString target;
    QString expectedWarning;
    QJsonParseError error;
    // Parsed from the input bytes, as the file itself is gone by now.
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        expectedWarning =
            QStringLiteral("Discarding malformed Cumulocity write command file: ") + name;
    } else {
        const QJsonObject object = document.object();
        const QString externalId = memberText(object, "device_external_id").trimmed();
        target = memberText(object, "target").trimmed();
        value = object.value(QLatin1String("value"));
        for (const DeviceInstancePlugin &device : h.devices) {
            if (externalId == device.settings.value(QStringLiteral("device_id"))) {
                expectedDevice = device.id;
                expectedItem = expectedItemId(device.id, target);
            }
        }
        // The order of these tests decides which single warning is due: a file with no target and
        // an unknown device is reported as missing, not as unknown.
        if (externalId.isEmpty() || target.isEmpty()) {
            expectedDevice = -1;
            expectedItem = -1;
            expectedWarning =
                QStringLiteral(
                    "Discarding Cumulocity write command missing device or target. File: ")
                + name;
        } else if (expectedDevice < 0) {
            expectedWarning =
                QStringLiteral(
                    "Discarding Cumulocity write command for unknown device external ID: ")
                + externalId;
        } else if (expectedItem < 0) {
            expectedWarning =
                QStringLiteral("Discarding Cumulocity write command for unknown target: ") + target;
        } else {
            // Not newer than the last write delivered to that item: dropped.
            QPair<qint64, QString> order;
            const auto key = qMakePair(expectedDevice, expectedItem);
            const qint64 latest = kNow.toMSecsSinceEpoch()
                + qint64(CumulocityInternal::kMaxCreationTimeLeadSeconds) * 1000;
            // A time exactly at the limit still takes part in the ordering. One beyond it is
            // neither compared nor stored in newest, because as the newest order it would make
            // later writes with correct times look old and be dropped.
            if (cloudOrder(object, &order) && order.first > latest) {
                // Delivered in arrival order, the time not used.
                if (!h.futureDated.contains(key)) {
                    h.futureDated.insert(key);
                    expectedWarning =
                        QStringLiteral("Ignoring future creation time of Cumulocity write "
                                       "command for target: ")
                        + target + QStringLiteral(", operation: ")
                        + object.value(QLatin1String("operation_id")).toString().trimmed();
                }
            } else if (cloudOrder(object, &order)) {
                // A usable time ends the silence even if this write is then dropped as old, so the
                // next time too far ahead is warned about again. A file without a cloud order
                // changes neither map.
                h.futureDated.remove(key);
                const auto last = h.newest.constFind(key);
                // Not earlier covers equal and later. With 10 delivered last, another 10 of the
                // same creation time is a repeat, 9 is older, and 11 passes and becomes the
                // newest.
                if (last != h.newest.constEnd() && !earlier(last.value(), order)) {
                    // The same operation again, or one the cloud created before.
                    expectedWarning =
                        (last.value() == order
                             ? QStringLiteral("Discarding Cumulocity write command delivered "
                                              "before for target: ")
                             : QStringLiteral("Discarding Cumulocity write command older than "
                                              "the last delivered one for target: "))
                        + target + QStringLiteral(", operation: ")
                        + object.value(QLatin1String("operation_id")).toString().trimmed();
                    // Resetting the item turns the expectation from delivery to a drop; the checks
                    // below go by it.
                    expectedItem = -1;
                    expectedDevice = -1;
                } else {
                    h.newest.insert(key, order);
                }
            }
        }
    }
    if (expectedItem < 0) {
        FUZZ_CHECK(warnings == QStringList{expectedWarning} && infos.isEmpty(),
                   "dropped command not logged as expected" + detail
                       + "\n expected: " + escaped(expectedWarning)
                       + "\n warnings: " + escaped(warnings.join(QLatin1Char('|'))));
    } else {
        // An accepted command can still carry one warning, the one about a future creation time.
        const QStringList expectedWarnings =
            expectedWarning.isEmpty() ? QStringList() : QStringList{expectedWarning};
        // Only the start of the info line is compared; the value itself is checked on the
        // delivered item below.
        FUZZ_CHECK(warnings == expectedWarnings && infos.size() == 1
                       && infos.first().startsWith(
                           QStringLiteral("Accepted Cumulocity write command for target ") + target
                           + QStringLiteral(" value: ")),
                   "accepted command not logged as expected" + detail
                       + "\n infos: " + escaped(infos.join(QLatin1Char('|')))
                       + "\n warnings: " + escaped(warnings.join(QLatin1Char('|'))));
    }

    int delivered = 0;
    for (const LogList &list : lists) {
        delivered += list.dataItems.size();
        if (list.dataItems.isEmpty())
            continue;
        // With exactly one item in the list, first() is all there is to check.
        FUZZ_CHECK(list.dataItems.size() == 1, "more than one value from one file" + detail);
        const DataItem &item = list.dataItems.first();
        const QString deliveredValue = item.values.value(QStringLiteral("value"));
        const QByteArray itemDetail = detail + "\n value: " + escaped(deliveredValue)
            + "\n target: " + escaped(item.values.value(QStringLiteral("c8y_target")))
            + "\n item:  " + QByteArray::number(item.item.id) + " on device "
            + QByteArray::number(list.device.id);
        // For a dropped command the expected device or item is -1, which no device or item here
        // has, so a value delivered all the same fails at one of these two checks.
        FUZZ_CHECK(list.device.id == expectedDevice,
                   "value delivered to the wrong device" + itemDetail);
        FUZZ_CHECK(item.item.id == expectedItem, "value delivered to the wrong item" + itemDetail);
        FUZZ_CHECK(item.values.size() == 2, "data item holds other values" + itemDetail);
        FUZZ_CHECK(item.values.value(QStringLiteral("c8y_target")) == target,
                   "target text changed" + itemDetail);
        FUZZ_CHECK(item.timestamp == kNow, "timestamp is not the intake time" + itemDetail);
        // The expected text depends on the JSON type. A string must arrive untouched, blanks
        // included, although device and target were trimmed above.
        switch (value.type()) {
        case QJsonValue::String:
            FUZZ_CHECK(deliveredValue == value.toString(), "string value changed" + itemDetail);
            break;
        case QJsonValue::Bool:
            FUZZ_CHECK(deliveredValue == QLatin1String(value.toBool() ? "true" : "false"),
                       "boolean value not delivered as true/false" + itemDetail);
            break;
        case QJsonValue::Double:
            checkNumberText(value, deliveredValue, itemDetail);
            break;
        default:
            // A file without a "value" member lands here too: its type is Undefined, and the
            // command is still delivered, with empty text.
            FUZZ_CHECK(deliveredValue.isEmpty(),
                       "null, array or object value not empty" + itemDetail);
            break;
        }
    }
    FUZZ_CHECK(delivered <= 1, "more than one value from one file" + detail);
    // The loop above says nothing when no list holds an item, so the count is what catches an
    // accepted command that never arrived.
    FUZZ_CHECK(delivered == (expectedItem >= 0 ? 1 : 0), "accepted command not delivered" + detail);
    return 0;
}
