// Cloud-to-device writes: the writable item catalogue, the custom operation
// and its handler program, and the intake of write commands. Holds the locks
// of the spool intake and of the writable-items state file, the spool entries
// already settled, the spool directory's last verdict and the intake record's
// memory (cumulocity_operations.h); the queue itself is in each device's state.
#include "cumulocity.h"

#include "cumulocity_internal.h"
#include "cumulocity_operations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QVariant>

#include <algorithm>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CumulocityInternal;

namespace {

const QString kDefinitionResource = QStringLiteral(":/cumulocity/") + kSetValueOperationName;
const QString kHandlerResource = QStringLiteral(":/cumulocity/neb_set_value.py");

// Spool files come from outside; anything larger is not a command.
constexpr qint64 kMaxSpoolFileBytes = 1024 * 1024;
// The state file holds every device's targets; a bigger file is not ours.
constexpr qint64 kMaxStateFileBytes = 64 * 1024 * 1024;

// Serialises spool intake: two threads must never both take the same file.
QMutex spoolIntakeMutex;
// Serialises the read-change-write of the shared writable-items state file.
QMutex writableStateFileMutex;

enum class ReadOutcome {
    Ok,
    Missing, // vanished, or cannot be opened: leave it for the next pass
    NotRegular, // symlink, directory, fifo, socket, device
    TooLarge,
};

// Reads what an open (with O_NOFOLLOW | O_NONBLOCK) gave, and closes it: a
// regular file of at most maxBytes.
ReadOutcome readOpenedFile(int fd, qint64 maxBytes, QByteArray *content, struct stat *opened)
{
    if (fd < 0)
        return errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Missing;

    // The entry may have been swapped between its check and the open.
    struct stat openStatus;
    if (::fstat(fd, &openStatus) != 0 || !S_ISREG(openStatus.st_mode)) {
        ::close(fd);
        return ReadOutcome::NotRegular;
    }
    if (opened)
        *opened = openStatus;

    const bool fits = readOpenFile(fd, maxBytes, content);
    ::close(fd);
    return fits ? ReadOutcome::Ok : ReadOutcome::TooLarge;
}

// Reads a regular file without following a symlink and without ever blocking
// on a fifo; at most maxBytes are accepted.
ReadOutcome readRegularFile(const QByteArray &native, qint64 maxBytes, QByteArray *content,
                            struct stat *opened = nullptr)
{
    struct stat linkStatus;
    if (::lstat(native.constData(), &linkStatus) != 0)
        return ReadOutcome::Missing;
    if (!S_ISREG(linkStatus.st_mode))
        return ReadOutcome::NotRegular;
    return readOpenedFile(
        ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), maxBytes,
        content, opened);
}

// Closes a descriptor when it goes out of scope.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~ScopedDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ScopedDescriptor(const ScopedDescriptor &) = delete;
    ScopedDescriptor &operator=(const ScopedDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Removes a spool entry of any type, by its name in the opened directory; a
// directory only when it is empty, so a hostile tree is never walked.
bool removeSpoolEntry(int directory, const QByteArray &name)
{
    struct stat status;
    if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    const int result =
        ::unlinkat(directory, name.constData(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0);
    return result == 0 || errno == ENOENT;
}

// Raw names of the "cmd-*.json" entries of the opened spool directory, in
// name order. Names stay bytes, so a name that is not valid UTF-8 is still
// reachable.
QList<QByteArray> spoolEntryNames(int directory)
{
    QList<QByteArray> names;
    // The stream owns and closes its own copy of the descriptor.
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR *stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!stream) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    ::rewinddir(stream);
    while (struct dirent *entry = ::readdir(stream)) {
        const QByteArray name(entry->d_name);
        if (name.size() >= 9 && name.startsWith("cmd-") && name.endsWith(".json"))
            names.append(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// Spool entries already dealt with that are still there (they could not be
// removed), by raw name with their device and inode, per directory read: a
// command is taken in at most once, and an untrusted file is warned about
// once. Guarded by spoolIntakeMutex.
using SettledEntries = QHash<QByteArray, QPair<quint64, quint64>>;
SettledEntries settledSpoolEntries;
SettledEntries settledEarlierSpoolEntries;

// The spool directory's last verdict, so that each change is logged once and
// not at every read.
QMutex directoryVerdictMutex;
SpoolDirectoryTrust lastDirectoryVerdict = SpoolDirectoryTrust::Trusted;
uint lastDirectoryOwner = 0;

// A warning text when the spool directory's verdict turned to untrusted (or
// to another untrusted form) since the last call, else empty.
QString spoolDirectoryWarning(SpoolDirectoryTrust verdict, uint owner)
{
    QMutexLocker lock(&directoryVerdictMutex);
    const bool changed = verdict != lastDirectoryVerdict
        || (verdict == SpoolDirectoryTrust::UntrustedOwner && owner != lastDirectoryOwner);
    lastDirectoryVerdict = verdict;
    lastDirectoryOwner = owner;
    if (!changed)
        return QString();
    const QString prefix =
        QStringLiteral("Not using Cumulocity write command directory ") + kPendingWriteCommandDir;
    switch (verdict) {
    case SpoolDirectoryTrust::SymLink:
        return prefix + QStringLiteral(": it is a symbolic link");
    case SpoolDirectoryTrust::NotDirectory:
        return prefix + QStringLiteral(": it is not a directory");
    case SpoolDirectoryTrust::UntrustedOwner:
        return prefix + QStringLiteral(": it is owned by untrusted user id ")
            + QString::number(owner);
    case SpoolDirectoryTrust::Trusted:
    case SpoolDirectoryTrust::Missing:
        break;
    }
    return QString();
}

// The intake record's last write by this process and the last value
// published, both in UTC. Guarded by intakeRecordMutex.
QMutex intakeRecordMutex;
QDateTime intakeRecordWrittenAt;
QDateTime lastValuePublishedAt;

// Records this pass in the opened spool directory for the handler program and
// the diagnostics command: at most once a minute, and at once when the record
// is gone (a new directory, or one emptied by hand) or is not this process's
// user's. A record that cannot be
// written is tried again at the next pass; the handler then refuses writes,
// which is what an unreadable spool deserves.
void recordSpoolPass(const Cumulocity &plugin, int directory)
{
    QMutexLocker lock(&intakeRecordMutex);
    const QDateTime now = currentUtc();
    // Only a record of this process's user with one name is kept: anything
    // else under the name (put there by another account that may create files
    // in the directory) is replaced at once.
    // A directory there would stop every rename, so what is not the record is
    // removed first, through the directory judged.
    const ForeignEntry found = removeForeignEntryAt(directory, kIntakeRecordName);
    if (found == ForeignEntry::Removed)
        plugin.logWarning(kForeignEntryRemovedMessage + kPendingWriteCommandDir + QLatin1Char('/')
                          + kIntakeRecordName);
    struct stat status;
    const bool present = found == ForeignEntry::None
        && ::fstatat(directory, QFile::encodeName(kIntakeRecordName).constData(), &status,
                     AT_SYMLINK_NOFOLLOW)
            == 0;
    if (present && intakeRecordWrittenAt.isValid() && intakeRecordWrittenAt <= now
        && intakeRecordWrittenAt.secsTo(now) < kIntakeRecordIntervalSeconds)
        return;
    QJsonObject record;
    record.insert(QStringLiteral("read_at"), isoUtcWithMilliseconds(now));
    record.insert(QStringLiteral("stale_after_seconds"), kIntakeRecordStaleSeconds);
    if (lastValuePublishedAt.isValid())
        record.insert(QStringLiteral("published_at"), isoUtcWithMilliseconds(lastValuePublishedAt));
    record.insert(QStringLiteral("pid"), qint64(::getpid()));
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (writeWholeFileAt(directory, kIntakeRecordName,
                         QJsonDocument(record).toJson(QJsonDocument::Compact), mode))
        intakeRecordWrittenAt = now;
}

// Opens the spool directory for one pass and gives it its owner, group and
// mode: the descriptor, which the caller closes, or -1 when it is missing or
// not to be trusted (said once per change). Whatever the path turns into
// after the check, the change and every read go to the directory judged.
int openSpoolDirectoryForPass(const Cumulocity &plugin)
{
    int directory = -1;
    uint owner = 0;
    const SpoolDirectoryTrust verdict =
        openSpoolDirectory(kPendingWriteCommandDir, &directory, &owner);
    const QString warning = spoolDirectoryWarning(verdict, owner);
    if (!warning.isEmpty())
        plugin.logWarning(warning);
    if (directory < 0)
        return -1;
    passCheckMoment("spool-directory");
    applySpoolDirectoryAccess(directory);
    recordSpoolPass(plugin, directory);
    return directory;
}

// The newest delivered write per (device id, item id), as kept in the spool
// directory's record of delivered writes.
using DeliveredWrites = QHash<QPair<int, int>, Cumulocity::WriteOrder>;

// The record holds one entry per writable item ever written; anything larger
// is not the plug-in's.
constexpr qint64 kMaxDeliveredRecordBytes = 4 * 1024 * 1024;

// The record in the opened spool directory; empty when there is none or what
// stands at its name is not this process's user's regular file of one name
// (tedge may create entries there). Entries that do not read as an order are
// left out.
DeliveredWrites readDeliveredWrites(int directory)
{
    DeliveredWrites writes;
    QByteArray content;
    struct stat status;
    const ReadOutcome outcome = readOpenedFile(
        ::openat(directory, QFile::encodeName(kDeliveredWritesRecordName).constData(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
        kMaxDeliveredRecordBytes, &content, &status);
    if (outcome != ReadOutcome::Ok || status.st_uid != ::geteuid() || status.st_nlink != 1)
        return writes;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QJsonObject devices =
        QJsonDocument::fromJson(content).object().value(QStringLiteral("devices")).toObject();
    for (auto device = devices.constBegin(); device != devices.constEnd(); ++device) {
        bool deviceOk = false;
        const int deviceId = device.key().toInt(&deviceOk);
        const QJsonObject items = device.value().toObject();
        for (auto item = items.constBegin(); deviceOk && item != items.constEnd(); ++item) {
            bool itemOk = false;
            const int itemId = item.key().toInt(&itemOk);
            const QJsonObject entry = item.value().toObject();
            Cumulocity::WriteOrder order;
            order.operationId = entry.value(QStringLiteral("operation_id")).toString();
            order.createdAt =
                QDateTime::fromString(entry.value(QStringLiteral("creation_time")).toString(),
                                      Qt::ISODateWithMs)
                    .toUTC();
            if (itemOk && order.isValid() && digits.match(order.operationId).hasMatch())
                writes.insert(qMakePair(deviceId, itemId), order);
        }
    }
    return writes;
}

// Writes the record whole into the opened spool directory, as this process's
// own file, whatever stood at its name (said through the plug-in when one is
// given). False when it cannot be written.
bool storeDeliveredWrites(const Cumulocity *plugin, int directory, const DeliveredWrites &writes)
{
    QJsonObject devices;
    for (auto it = writes.constBegin(); it != writes.constEnd(); ++it) {
        const QString deviceKey = QString::number(it.key().first);
        QJsonObject items = devices.value(deviceKey).toObject();
        QJsonObject entry;
        entry.insert(QStringLiteral("operation_id"), it.value().operationId);
        entry.insert(QStringLiteral("creation_time"), isoUtcWithMilliseconds(it.value().createdAt));
        items.insert(QString::number(it.key().second), entry);
        devices.insert(deviceKey, items);
    }
    QJsonObject record;
    record.insert(QStringLiteral("devices"), devices);
    if (removeForeignEntryAt(directory, kDeliveredWritesRecordName) == ForeignEntry::Removed
        && plugin)
        plugin->logWarning(kForeignEntryRemovedMessage + kPendingWriteCommandDir + QLatin1Char('/')
                           + kDeliveredWritesRecordName);
    return writeWholeFileAt(directory, kDeliveredWritesRecordName,
                            QJsonDocument(record).toJson(QJsonDocument::Compact),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Changes the record of delivered writes in the trusted spool directory under
// spoolIntakeMutex, so that no intake reads it half-way: change(writes) says
// whether anything changed. Without a trusted directory nothing is kept.
template <typename Change> void changeDeliveredWrites(const Cumulocity *plugin, Change &&change)
{
    QMutexLocker intakeLock(&spoolIntakeMutex);
    int opened = -1;
    if (openSpoolDirectory(kPendingWriteCommandDir, &opened) != SpoolDirectoryTrust::Trusted)
        return;
    const ScopedDescriptor directory(opened);
    DeliveredWrites writes = readDeliveredWrites(directory.get());
    if (change(writes))
        storeDeliveredWrites(plugin, directory.get(), writes);
}

// Keeps each newly delivered write in the record where it is newer than what
// the record holds for its item.
void recordDeliveredWrites(const Cumulocity &plugin, const DeliveredWrites &delivered)
{
    changeDeliveredWrites(&plugin, [&delivered](DeliveredWrites &writes) {
        bool changed = false;
        for (auto it = delivered.constBegin(); it != delivered.constEnd(); ++it) {
            const Cumulocity::WriteOrder kept = writes.value(it.key());
            if (kept.isValid() && !kept.precedes(it.value()))
                continue;
            writes.insert(it.key(), it.value());
            changed = true;
        }
        return changed;
    });
}

QPair<quint64, quint64> entryIdentity(const struct stat &status)
{
    return qMakePair(quint64(status.st_dev), quint64(status.st_ino));
}

// The cloud's order of a spooled write; not valid unless the file carries
// both a creation time and a numeric operation id. A creation time too far
// ahead of the clock is left out (the id stays, to be named), and *future set.
Cumulocity::WriteOrder spooledWriteOrder(const QJsonObject &object, bool *future)
{
    *future = false;
    Cumulocity::WriteOrder order;
    const QString id = object.value(QStringLiteral("operation_id")).toString().trimmed();
    const QString created = object.value(QStringLiteral("creation_time")).toString().trimmed();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (id.isEmpty() || created.isEmpty() || !digits.match(id).hasMatch())
        return order;
    const QDateTime createdAt = QDateTime::fromString(created, Qt::ISODateWithMs);
    if (!createdAt.isValid())
        return order;
    order.operationId = id;
    if (createdAt > currentUtc().addSecs(kMaxCreationTimeLeadSeconds)) {
        *future = true;
        return order;
    }
    order.createdAt = createdAt.toUTC();
    return order;
}

// Keeps each item's ordered writes in the cloud's order inside the queue;
// writes without an order keep their place of arrival. False, and nothing
// queued, when the same operation of the item is queued already.
bool enqueueInCloudOrder(QList<Cumulocity::PendingWriteCommand> *queue,
                         const Cumulocity::PendingWriteCommand &command)
{
    int position = queue->size();
    if (command.order.isValid()) {
        for (int i = queue->size() - 1; i >= 0; --i) {
            const Cumulocity::PendingWriteCommand &queued = queue->at(i);
            if (queued.itemId != command.itemId || !queued.order.isValid())
                continue;
            if (command.order.precedes(queued.order))
                position = i;
            else if (!queued.order.precedes(command.order))
                return false; // neither earlier nor later: the same operation
        }
    }
    queue->insert(position, command);
    return true;
}

QString resourceText(const QString &resource)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The operation files are small; a larger file at their path is not one of
// them.
constexpr qint64 kMaxOperationFileBytes = 1024 * 1024;

// Stores the text only when the file does not already hold it; a write gives
// the file its directory's owner and group. The directories belong to
// thin-edge.io's user on a real gateway, who may put a symlink or a second name
// of any file at the path at any moment: the file is judged and its mode given
// back through one descriptor of it, and only a regular file with one name
// counts as in place.
bool storeFileWhenDifferent(const QString &path, const QString &expected,
                            QFileDevice::Permissions permissions)
{
    const QByteArray text = expected.toUtf8();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status;
        QByteArray current;
        const bool inPlace = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
            && status.st_nlink == 1 && readOpenFile(fd, kMaxOperationFileBytes, &current)
            && current == text;
        if (inPlace) {
            passCheckMoment("file-mode");
            ::fchmod(fd, mode_t(permissionBits(permissions)));
        }
        ::close(fd);
        if (inPlace)
            return true;
    }
    return writeWholeFile(path, text, permissions, WholeFileOwner::Directory);
}

// Target lookup over a device's writable items, built once per device and
// pass, so each command resolves in constant time.
struct WritableTargetIndex {
    QHash<QString, int> byTargetId; // first item per target id
    QHash<QString, int> byUid; // first item per trimmed, non-empty uid
    QHash<QString, QPair<int, int>> byName; // trimmed name -> (first id, count)

    int resolve(const QString &rawTarget) const
    {
        const QString target = rawTarget.trimmed();
        if (target.isEmpty())
            return -1;
        const auto targetIdMatch = byTargetId.constFind(target);
        if (targetIdMatch != byTargetId.constEnd())
            return targetIdMatch.value();

        const QString uid =
            target.startsWith(QLatin1String("uid:")) ? target.mid(4).trimmed() : target;
        if (!uid.isEmpty()) {
            const auto uidMatch = byUid.constFind(uid);
            if (uidMatch != byUid.constEnd())
                return uidMatch.value();
        }

        // A name counts only when exactly one writable item carries it.
        const auto nameMatch = byName.constFind(target);
        if (nameMatch != byName.constEnd() && nameMatch.value().second == 1)
            return nameMatch.value().first;
        return -1;
    }
};

WritableTargetIndex buildTargetIndex(const Cumulocity &plugin, const DeviceInstancePlugin &device)
{
    WritableTargetIndex index;
    const QList<ItemInstancePlugin> items = plugin.getWritableCommandItems(device);
    for (const ItemInstancePlugin &item : items) {
        const QString targetId = plugin.buildWritableTargetId(device, item);
        if (!index.byTargetId.contains(targetId))
            index.byTargetId.insert(targetId, item.id);
        const QString uid = item.uid.trimmed();
        if (!uid.isEmpty() && !index.byUid.contains(uid))
            index.byUid.insert(uid, item.id);
        const QString name = item.name.trimmed();
        auto nameEntry = index.byName.find(name);
        if (nameEntry == index.byName.end())
            index.byName.insert(name, qMakePair(item.id, 1));
        else
            ++nameEntry.value().second;
    }
    return index;
}

} // namespace

void CumulocityInternal::noteValuePublished()
{
    QMutexLocker lock(&intakeRecordMutex);
    lastValuePublishedAt = currentUtc();
}

void CumulocityInternal::forgetIntakeRecord()
{
    QMutexLocker lock(&intakeRecordMutex);
    intakeRecordWrittenAt = QDateTime();
    lastValuePublishedAt = QDateTime();
}

void CumulocityInternal::forgetDeliveredWrites(int deviceId)
{
    changeDeliveredWrites(nullptr, [deviceId](DeliveredWrites &writes) {
        bool changed = false;
        for (auto it = writes.begin(); it != writes.end();) {
            if (deviceId < 0 || it.key().first == deviceId) {
                it = writes.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return changed;
    });
}

// ---------------------------------------------------------------------------
// Writable item catalogue
// ---------------------------------------------------------------------------

QList<ItemInstancePlugin>
Cumulocity::getWritableCommandItems(const DeviceInstancePlugin &device) const
{
    QList<ItemInstancePlugin> writable;
    for (const ItemInstancePlugin &item : device.items) {
        if (item.enabled && item.accessMode != 2 && !isInternalDefaultItem(item, device.id))
            writable.append(item);
    }
    return writable;
}

QString Cumulocity::buildWritableTargetId(const DeviceInstancePlugin &device,
                                          const ItemInstancePlugin &item) const
{
    const QString uid = item.uid.trimmed();
    if (!uid.isEmpty())
        return QStringLiteral("uid:") + uid;
    return QStringLiteral("neb:%1:%2:%3")
        .arg(QString::number(m_host.pluginId), QString::number(device.id),
             QString::number(item.id));
}

QString Cumulocity::buildWritableItemsFingerprint(const DeviceInstancePlugin &device) const
{
    QStringList lines;
    for (const ItemInstancePlugin &item : getWritableCommandItems(device)) {
        lines.append(buildWritableTargetId(device, item) + QLatin1Char('|') + item.name.trimmed()
                     + QLatin1Char('|') + QString::number(item.accessMode));
    }
    std::sort(lines.begin(), lines.end());
    return lines.join(QLatin1Char('\n'));
}

namespace {

// A device's writable items as the cloud fragment lists them, and for the
// handler program the targets by id and how many items carry each name.
struct WritableCatalogue {
    QJsonArray items;
    QJsonObject targets;
    QJsonObject names;
};

WritableCatalogue buildWritableCatalogue(const Cumulocity &plugin,
                                         const DeviceInstancePlugin &device,
                                         const QList<ItemInstancePlugin> &items)
{
    WritableCatalogue catalogue;
    for (const ItemInstancePlugin &item : items) {
        const QString targetId = plugin.buildWritableTargetId(device, item);
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), targetId);
        entry.insert(QStringLiteral("name"), item.name);
        entry.insert(QStringLiteral("mode"),
                     item.accessMode == 0 ? QStringLiteral("readwrite") : QStringLiteral("write"));
        const QString unit = item.unit.trimmed();
        if (!unit.isEmpty())
            entry.insert(QStringLiteral("unit"), unit);
        catalogue.items.append(entry);

        QJsonObject target;
        target.insert(QStringLiteral("name"), item.name);
        target.insert(QStringLiteral("item_id"), item.id);
        target.insert(QStringLiteral("device_id"), device.id);
        target.insert(QStringLiteral("uid"), item.uid.trimmed());
        catalogue.targets.insert(targetId, target);
        // Counted over every writable item, also one whose target id a later
        // item took over, so the handler judges names as the intake does.
        const QString name = item.name.trimmed();
        catalogue.names.insert(name, catalogue.names.value(name).toInt() + 1);
    }
    return catalogue;
}

QString writableItemsFragmentText(const QJsonArray &items)
{
    QJsonObject fragment;
    fragment.insert(QStringLiteral("items"), items);
    fragment.insert(QStringLiteral("updatedAt"), isoUtcWithMilliseconds(currentUtc()));
    QJsonObject document;
    document.insert(QStringLiteral("nebWritableItems"), fragment);
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

// Replaces the device's entry in the state file the handler program reads.
bool storeWritableTargets(const QString &profileDeviceId, const QString &fingerprint,
                          const WritableCatalogue &catalogue, QString *error)
{
    // Other devices' entries are carried over, so the rewrite of the one
    // shared file must not interleave.
    QMutexLocker fileLock(&writableStateFileMutex);

    QJsonObject root;
    QJsonObject devices;
    QByteArray existing;
    struct stat opened;
    // Not followed through a symlink nor opened when it is a fifo: the
    // file lies in /tmp, and its other members are carried over. While it is
    // absent anyone may create it, so only a file of root or of this process's
    // user counts: only the plug-in writes it, so this is narrower than the
    // spool's writers on purpose (thin-edge.io's user is not one of them).
    // A file with a second name is kept elsewhere too: not the plug-in's.
    if (readRegularFile(QFile::encodeName(kWritableItemsStatePath), kMaxStateFileBytes, &existing,
                        &opened)
            == ReadOutcome::Ok
        && (opened.st_uid == 0 || opened.st_uid == spoolHostUid()) && opened.st_nlink == 1) {
        QJsonParseError parseError;
        const QJsonDocument parsed = QJsonDocument::fromJson(existing, &parseError);
        if (parseError.error == QJsonParseError::NoError && parsed.isObject()) {
            root = parsed.object();
            devices = root.value(QStringLiteral("devices")).toObject();
        }
    }

    QJsonObject entry;
    entry.insert(QStringLiteral("fingerprint"), fingerprint);
    entry.insert(QStringLiteral("targets"), catalogue.targets);
    entry.insert(QStringLiteral("names"), catalogue.names);
    devices.insert(profileDeviceId, entry);
    root.insert(QStringLiteral("devices"), devices);

    if (!QDir().mkpath(QFileInfo(kWritableItemsStatePath).absolutePath()))
        return fail(error, QStringLiteral("Failed to create writable item metadata directory."));
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Always the plug-in's own file with its mode, whatever another user put
    // at the name in /tmp before.
    ForeignEntry found = ForeignEntry::None;
    if (!writeOwnFile(kWritableItemsStatePath, QJsonDocument(root).toJson(QJsonDocument::Compact),
                      mode, &found)) {
        return fail(error, QStringLiteral("Failed to write writable item metadata file."));
    }
    return true;
}

} // namespace

bool Cumulocity::syncWritableItemsFragment(const DeviceInstancePlugin &device,
                                           const QList<ItemInstancePlugin> &items,
                                           const QString &fingerprint, QString *error)
{
    const QString managedObjectId = fetchMainManagedObjectId(device, error);
    if (managedObjectId.isEmpty())
        return false;

    const WritableCatalogue catalogue = buildWritableCatalogue(*this, device, items);
    const QString status =
        runHostCommand(
            inventoryPutCommand(managedObjectId, writableItemsFragmentText(catalogue.items)))
            .trimmed();
    if (status != QLatin1String("200") && status != QLatin1String("204")) {
        return fail(error,
                    QStringLiteral("Failed to update nebWritableItems fragment. HTTP status: ")
                        + status);
    }

    if (!storeWritableTargets(buildProfileDeviceId(device), fingerprint, catalogue, error))
        return false;

    withDeviceState(device.id, [&fingerprint](DeviceState &state) {
        state.writableItemsFingerprint = fingerprint;
        state.writableItemsSynced = true;
    });
    return true;
}

bool Cumulocity::ensureWritableOperationSupport(const DeviceInstancePlugin &device, QString *error)
{
    if (!ensureCustomOperationFiles(error))
        return false;
    // The catalogue in the managed object is the connection owner's: another
    // instance shares the owner's device or cannot reach the cloud, and its
    // list would replace the owner's.
    if (!isConnectionOwner(device))
        return true;
    // Published under the device's external id once that is settled: before,
    // it could be another device's.
    if (!deviceIdSettled(device))
        return true;

    const QList<ItemInstancePlugin> items = getWritableCommandItems(device);
    const QString fingerprint = buildWritableItemsFingerprint(device);
    const bool current = withDeviceState(device.id, [&fingerprint](const DeviceState &state) {
        return state.writableItemsSynced && state.writableItemsFingerprint == fingerprint;
    });
    if (current)
        return true;

    if (!syncWritableItemsFragment(device, items, fingerprint, error))
        return false;

    // The mapper sends its supported operations again, the write operation
    // among them; its outcome does not matter.
    QString publishError;
    publishMqttMessage(mapperSyncTopic(), QStringLiteral("{}"), false, &publishError);
    return true;
}

// ---------------------------------------------------------------------------
// Custom operation files
// ---------------------------------------------------------------------------

bool Cumulocity::ensureCustomOperationFiles(QString *error)
{
    QDir root;
    // Made only where nothing lies (a link is not followed); its owner,
    // group and mode come from the pass below.
    const QByteArray spoolPath = QFile::encodeName(kPendingWriteCommandDir);
    if (!root.mkpath(kOperationDir) || !root.mkpath(kC8yOperationDir)
        || !root.mkpath(QFileInfo(kPendingWriteCommandDir).absolutePath())
        || (::mkdir(spoolPath.constData(), 0700) != 0 && errno != EEXIST)) {
        return fail(error, QStringLiteral("Failed to create thin-edge operation directories."));
    }
    // Only the host and thin-edge.io's handler may enter the directory; one
    // someone else made (or a symlink) is left as it is and not used.
    ScopedDescriptor spoolDirectory(openSpoolDirectoryForPass(*this));

    const QString definitionPath = kC8yOperationDir + QLatin1Char('/') + kSetValueOperationName;
    if (!storeFileWhenDifferent(definitionPath, resourceText(kDefinitionResource),
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                    | QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        return fail(error,
                    QStringLiteral("Failed to write Cumulocity custom operation file: ")
                        + definitionPath);
    }

    // The handler trusts the state file when this process's user wrote it.
    QString handlerText = resourceText(kHandlerResource);
    handlerText.replace(QStringLiteral("\nHOST_UID = 0\n"),
                        QStringLiteral("\nHOST_UID = %1\n").arg(spoolHostUid()));
    if (!storeFileWhenDifferent(kSetValueScriptPath, handlerText,
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                    | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                    | QFileDevice::ExeOther)) {
        return fail(error,
                    QStringLiteral("Failed to write Cumulocity write-operation handler script: ")
                        + kSetValueScriptPath);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Write command intake
// ---------------------------------------------------------------------------

bool Cumulocity::WriteOrder::isValid() const
{
    return createdAt.isValid() && !operationId.isEmpty();
}

bool Cumulocity::WriteOrder::precedes(const WriteOrder &other) const
{
    if (createdAt != other.createdAt)
        return createdAt < other.createdAt;
    // Ids compared as numbers of any length: without leading zeros, a shorter
    // one is smaller, and equal lengths compare digit by digit.
    auto digits = [](const QString &id) {
        int start = 0;
        while (start < id.size() - 1 && id.at(start) == QLatin1Char('0'))
            ++start;
        return id.mid(start);
    };
    const QString mine = digits(operationId);
    const QString theirs = digits(other.operationId);
    if (mine.size() != theirs.size())
        return mine.size() < theirs.size();
    return mine < theirs;
}

bool Cumulocity::dequeuePendingWriteCommands(LogList *list)
{
    if (!list)
        return true;

    collectPendingWriteCommands();

    // Copy and empty in one section: a command is delivered at most once.
    // The newest delivered order moves on in the same section, so intake
    // never sees a write neither queued nor counted as delivered.
    const int deviceId = list->device.id;
    DeliveredWrites delivered;
    const QList<PendingWriteCommand> commands =
        withDeviceState(deviceId, [deviceId, &delivered](DeviceState &state) {
            QList<PendingWriteCommand> taken = state.pendingWriteCommands;
            state.pendingWriteCommands.clear();
            for (const PendingWriteCommand &command : taken) {
                if (!command.order.isValid())
                    continue;
                WriteOrder &newest = state.writeOrder.newestDeliveredWrites[command.itemId];
                if (!newest.isValid() || newest.precedes(command.order)) {
                    newest = command.order;
                    delivered.insert(qMakePair(deviceId, command.itemId), command.order);
                }
            }
            return taken;
        });
    // Kept before the host gets them: a later process never hands them over
    // again, even when the handler runs again for the same operations.
    if (!delivered.isEmpty())
        recordDeliveredWrites(*this, delivered);

    for (const PendingWriteCommand &command : commands) {
        const ItemInstancePlugin *target = nullptr;
        for (const ItemInstancePlugin &item : list->device.items) {
            if (item.id == command.itemId) {
                target = &item;
                break;
            }
        }
        if (!target) {
            logWarning(QStringLiteral("Skipping pending Cumulocity write for missing item id ")
                       + QString::number(command.itemId));
            continue;
        }

        DataItem dataItem;
        dataItem.item = *target;
        dataItem.timestamp = command.receivedAt;
        dataItem.values.insert(QStringLiteral("value"), command.value);
        dataItem.values.insert(QStringLiteral("c8y_target"), command.target);
        list->dataItems.append(dataItem);
        logInfo(QStringLiteral("Accepted Cumulocity write command for target ") + command.target
                + QStringLiteral(" value: ") + command.value);
    }
    return true;
}

namespace {

// Names of the entries of the opened spool directory to read; settled
// entries (of that directory) whose name is gone since the last read are
// forgotten, one whose file is still there never is. Runs under
// spoolIntakeMutex.
QList<QByteArray> readableSpoolEntryNames(int directory, SettledEntries *settled)
{
    const QList<QByteArray> names = spoolEntryNames(directory);
    if (settled->isEmpty())
        return names;
    QSet<QByteArray> present;
    present.reserve(names.size());
    for (const QByteArray &name : names)
        present.insert(name);
    for (auto it = settled->begin(); it != settled->end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = settled->erase(it);
    }
    return names;
}

// Removes an entry already read; one that stays is remembered, so it is
// never taken in twice. Runs under spoolIntakeMutex.
bool settleSpoolEntry(const Cumulocity &plugin, int directory, SettledEntries *settled,
                      const QByteArray &rawName, const struct stat &status,
                      const QString &warningWhenKept)
{
    if (removeSpoolEntry(directory, rawName))
        return true;
    settled->insert(rawName, entryIdentity(status));
    plugin.logWarning(warningWhenKept);
    return false;
}

// Takes one entry of the opened spool directory in and settles it: the
// command object when a trusted user wrote it as a JSON object into a file
// of one name, else false, with a warning where one is due. An entry that
// vanished or cannot be opened yet is left for the next pass. linked holds
// the files of more than one name met in this read, so no other name of
// theirs is taken either. Runs under spoolIntakeMutex.
bool takeSpoolCommand(const Cumulocity &plugin, int directory, SettledEntries *settled,
                      const QByteArray &rawName, QSet<QPair<quint64, quint64>> *linked,
                      QJsonObject *command)
{
    const QString name = QFile::decodeName(rawName);
    struct stat linkStatus;
    if (::fstatat(directory, rawName.constData(), &linkStatus, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const auto known = settled->constFind(rawName);
    if (known != settled->constEnd() && known.value() == entryIdentity(linkStatus))
        return false;

    // Each verdict looks up thin-edge.io's user: judge every owner once.
    QByteArray content;
    struct stat openStatus = linkStatus;
    ReadOutcome outcome = ReadOutcome::NotRegular;
    const bool linkTrusted = isTrustedSpoolWriter(linkStatus.st_uid);
    if (linkTrusted && S_ISREG(linkStatus.st_mode)) {
        outcome = readOpenedFile(::openat(directory, rawName.constData(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                                 kMaxSpoolFileBytes, &content, &openStatus);
        if (outcome == ReadOutcome::Missing)
            return false; // tried again at the next intake
    }
    // Judged on the file actually opened too: the entry may have been
    // swapped after its check.
    const bool openTrusted = openStatus.st_uid == linkStatus.st_uid
        ? linkTrusted
        : isTrustedSpoolWriter(openStatus.st_uid);
    if (!linkTrusted || !openTrusted) {
        const uint writer = linkTrusted ? openStatus.st_uid : linkStatus.st_uid;
        const QString detail = QStringLiteral("Cumulocity write command file of untrusted user id ")
            + QString::number(writer);
        if (settleSpoolEntry(plugin, directory, settled, rawName, linkStatus,
                             QStringLiteral("Ignoring ") + detail
                                 + QStringLiteral(", which cannot be removed: ") + name))
            plugin.logWarning(QStringLiteral("Discarding ") + detail + QStringLiteral(": ") + name);
        return false;
    }

    if (outcome != ReadOutcome::Ok) {
        // Said once: an entry that stays (a full directory) is skipped from now on.
        if (!removeSpoolEntry(directory, rawName))
            settled->insert(rawName, entryIdentity(linkStatus));
        plugin.logWarning(QStringLiteral("Discarding malformed Cumulocity write command file: ")
                          + name);
        return false;
    }

    // A second name (a hard link) would hand the same command over again, in
    // this read or later from a link kept elsewhere: only a file of exactly
    // one name is a command. Removing this name leaves the file's others.
    const QPair<quint64, quint64> file = entryIdentity(openStatus);
    if (openStatus.st_nlink != 1 || linked->contains(file)) {
        linked->insert(file);
        if (settleSpoolEntry(plugin, directory, settled, rawName, linkStatus,
                             QStringLiteral("Ignoring Cumulocity write command file with more than "
                                            "one link, which cannot be removed: ")
                                 + name))
            plugin.logWarning(QStringLiteral("Discarding Cumulocity write command file with more "
                                             "than one link: ")
                              + name);
        return false;
    }
    settleSpoolEntry(plugin, directory, settled, rawName, linkStatus,
                     QStringLiteral("Cumulocity write command file cannot be removed; it is taken "
                                    "in once and ignored from now on: ")
                         + name);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        plugin.logWarning(QStringLiteral("Discarding malformed Cumulocity write command file: ")
                          + name);
        return false;
    }
    *command = document.object();
    return true;
}

// The value of a spooled write as the host receives it; empty for a value
// that is no string, number or boolean.
QString spooledValueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        // The parser keeps integers exact; a double would round them
        // beyond 2^53.
        const QVariant exact = value.toVariant();
        if (exact.type() == QVariant::LongLong)
            return QString::number(exact.toLongLong());
        return jsonNumberText(value.toDouble());
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

// A spooled command ready to queue for its device.
struct AcceptedWrite {
    int deviceId = -1;
    Cumulocity::PendingWriteCommand command;
    // Its creation time lay too far ahead of the clock to order by.
    bool futureDated = false;
};

// Finds the host device and item a spooled command writes to: devices by
// profile device id (of instances sharing one, the connection's owner, whose
// catalogue the cloud shows; else a later one wins), each device's targets
// indexed when first asked for.
class SpoolCommandRouter {
public:
    SpoolCommandRouter(Cumulocity &plugin, const QList<DeviceInstancePlugin> &devices)
        : m_plugin(plugin)
        , m_devices(devices)
    {
        const DeviceInstancePlugin *owner = Cumulocity::connectionOwner(m_devices);
        QSet<QString> owned;
        for (int i = 0; i < m_devices.size(); ++i) {
            const QString externalId = plugin.buildProfileDeviceId(m_devices.at(i));
            if (owned.contains(externalId))
                continue;
            m_deviceByExternalId.insert(externalId, i);
            if (owner && owner->id == m_devices.at(i).id)
                owned.insert(externalId);
        }
    }

    // The device id and the queued form of the command; false, with a
    // warning, when it lacks its device or target or names an unknown one.
    bool route(const QJsonObject &object, const QString &fileName, AcceptedWrite *write)
    {
        const QString externalId =
            object.value(QStringLiteral("device_external_id")).toString().trimmed();
        const QString target = object.value(QStringLiteral("target")).toString().trimmed();
        const QString value = spooledValueText(object.value(QStringLiteral("value")));
        if (externalId.isEmpty() || target.isEmpty()) {
            m_plugin.logWarning(QStringLiteral("Discarding Cumulocity write command missing device "
                                               "or target. File: ")
                                + fileName);
            return false;
        }

        const auto deviceMatch = m_deviceByExternalId.constFind(externalId);
        if (deviceMatch == m_deviceByExternalId.constEnd()) {
            m_plugin.logWarning(QStringLiteral("Discarding Cumulocity write command for unknown "
                                               "device external ID: ")
                                + externalId);
            return false;
        }
        const int position = deviceMatch.value();
        auto index = m_indexes.find(position);
        if (index == m_indexes.end())
            index = m_indexes.insert(position, buildTargetIndex(m_plugin, m_devices.at(position)));

        const int itemId = index.value().resolve(target);
        if (itemId < 0) {
            m_plugin.logWarning(
                QStringLiteral("Discarding Cumulocity write command for unknown target: ")
                + target);
            return false;
        }

        Cumulocity::PendingWriteCommand &command = write->command;
        command.itemId = itemId;
        command.target = target;
        command.value = value;
        command.receivedAt = currentUtc();
        command.order = spooledWriteOrder(object, &write->futureDated);
        write->deviceId = m_devices.at(position).id;
        return true;
    }

private:
    Cumulocity &m_plugin;
    const QList<DeviceInstancePlugin> m_devices;
    QHash<QString, int> m_deviceByExternalId; // -> position in m_devices
    QHash<int, WritableTargetIndex> m_indexes; // by position in m_devices
};

// Queues the accepted writes in one section; a write the cloud ordered no
// later than the last one delivered for its item, or one already queued, is
// dropped, with a warning. A creation time too far ahead is said once per
// item, until one the clock allows comes again.
void queueAcceptedWrites(const Cumulocity &plugin, const QList<AcceptedWrite> &accepted,
                         const DeliveredWrites &delivered)
{
    QStringList futureDated;
    QStringList outdated;
    QStringList redelivered;
    QStringList repeated;
    Cumulocity::withDeviceStates([&](const auto &stateOf) {
        for (const AcceptedWrite &write : accepted) {
            Cumulocity::DeviceState &state = stateOf(write.deviceId);
            const Cumulocity::PendingWriteCommand &command = write.command;
            const QString detail =
                command.target + QStringLiteral(", operation: ") + command.order.operationId;
            if (write.futureDated) {
                if (!state.writeOrder.futureDatedItems.contains(command.itemId)) {
                    state.writeOrder.futureDatedItems.insert(command.itemId);
                    futureDated.append(detail);
                }
            } else if (command.order.isValid()) {
                state.writeOrder.futureDatedItems.remove(command.itemId);
                // The newest delivered in this process, or by an earlier one.
                Cumulocity::WriteOrder newest =
                    state.writeOrder.newestDeliveredWrites.value(command.itemId);
                const Cumulocity::WriteOrder kept =
                    delivered.value(qMakePair(write.deviceId, command.itemId));
                if (kept.isValid() && (!newest.isValid() || newest.precedes(kept)))
                    newest = kept;
                if (newest.isValid() && !newest.precedes(command.order)) {
                    (command.order.precedes(newest) ? outdated : redelivered).append(detail);
                    continue;
                }
            }
            if (!enqueueInCloudOrder(&state.pendingWriteCommands, command))
                repeated.append(detail);
        }
    });
    for (const QString &detail : futureDated)
        plugin.logWarning(
            QStringLiteral("Ignoring future creation time of Cumulocity write command "
                           "for target: ")
            + detail);
    for (const QString &detail : outdated)
        plugin.logWarning(QStringLiteral("Discarding Cumulocity write command older than the last "
                                         "delivered one for target: ")
                          + detail);
    for (const QString &detail : repeated)
        plugin.logWarning(QStringLiteral("Discarding Cumulocity write command spooled twice for "
                                         "target: ")
                          + detail);
    for (const QString &detail : redelivered)
        plugin.logWarning(QStringLiteral("Discarding Cumulocity write command delivered before for "
                                         "target: ")
                          + detail);
}

// The spool directory of earlier versions, in /tmp, opened when a trusted
// writer made it: what an earlier handler left there before the host took the
// new place in is taken in from it as from the spool directory. Its owner,
// group and mode stay, no record is written there, and one that is not to be
// trusted is passed over without a word: no write of a trusted handler lies
// in it. Gone at the next reboot. Where /var/tmp is /tmp, it is the spool
// directory itself (the one opened, current), which is read once.
int openEarlierSpoolDirectory(int current)
{
    int directory = -1;
    openSpoolDirectory(kEarlierPendingWriteCommandDir, &directory);
    struct stat earlier;
    struct stat spool;
    if (directory >= 0 && current >= 0 && ::fstat(directory, &earlier) == 0
        && ::fstat(current, &spool) == 0 && entryIdentity(earlier) == entryIdentity(spool)) {
        ::close(directory);
        return -1;
    }
    return directory;
}

} // namespace

void Cumulocity::collectPendingWriteCommands()
{
    QMutexLocker intakeLock(&spoolIntakeMutex);
    // Only a directory of a trusted writer is read, and only the one judged.
    // The earlier directory's writes were accepted first: they go first.
    const ScopedDescriptor current(openSpoolDirectoryForPass(*this));
    const ScopedDescriptor earlier(openEarlierSpoolDirectory(current.get()));
    struct Source {
        int directory;
        SettledEntries *settled;
        QList<QByteArray> names;
    };
    Source sources[] = {{earlier.get(), &settledEarlierSpoolEntries, {}},
                        {current.get(), &settledSpoolEntries, {}}};
    bool any = false;
    for (Source &source : sources) {
        if (source.directory >= 0)
            source.names = readableSpoolEntryNames(source.directory, source.settled);
        any = any || !source.names.isEmpty();
    }
    if (!any)
        return;

    SpoolCommandRouter router(*this, m_host.getPluginDevices());
    QList<AcceptedWrite> accepted;
    QSet<QPair<quint64, quint64>> linked;
    for (const Source &source : sources) {
        for (const QByteArray &rawName : source.names) {
            QJsonObject object;
            if (!takeSpoolCommand(*this, source.directory, source.settled, rawName, &linked,
                                  &object))
                continue;
            AcceptedWrite write;
            if (router.route(object, QFile::decodeName(rawName), &write))
                accepted.append(write);
        }
    }
    if (!accepted.isEmpty())
        queueAcceptedWrites(*this, accepted, readDeliveredWrites(current.get()));
}

int Cumulocity::resolveWritableTargetItemId(const DeviceInstancePlugin &device,
                                            const QString &target) const
{
    if (target.trimmed().isEmpty())
        return -1;
    return buildTargetIndex(*this, device).resolve(target);
}
