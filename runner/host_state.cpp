/*
 * Converts a host description between JSON and an in-memory model, and guards that model with a
 * mutex. Loading parses a whole file into a fresh model and swaps it in only when every part was
 * accepted; the writers in the unnamed namespace produce the same member names that the parsers
 * accept. The changing methods lock, edit the model and raise m_changed only when something really
 * differs. saveIfChanged then uses that flag to decide whether the disk has to be touched, writing
 * to the path remembered by load. Readers get copies, so nothing outside holds a reference into
 * the guarded data.
 */
#include "host_state.h"

#include "json_fields.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>

#include <limits>

namespace runner {

namespace {

// Copies the array member into out. An absent member is not an error: the call succeeds and out
// keeps what the caller put there, which for the callers here is an empty array. A member that is
// present but of another type, null included, fails.
bool readArray(const QJsonObject &object, const QString &key, const QString &base, QJsonArray *out,
               QString *error)
{
    if (!object.contains(key))
        return true;
    const QJsonValue value = object.value(key);
    if (!value.isArray()) {
        // A null error pointer is allowed and just means the caller does not want the text.
        if (error) {
            *error = QStringLiteral("member \"%1\": expected an array").arg(memberPath(base, key));
        }
        return false;
    }
    *out = value.toArray();
    return true;
}

// Fills the mapping from one array element. The && chain runs left to right and stops at the first
// member that fails, so error describes that one. A mapping may then be half filled; parseItem
// drops it in that case.
bool parseMapping(const QJsonValue &value, const QString &path, Mapping *mapping, QString *error)
{
    QJsonObject object;
    if (!readObject(value, path, &object, error))
        return false;
    if (!rejectUnknownMembers(object, path,
                              {QStringLiteral("id"), QStringLiteral("kind"),
                               QStringLiteral("selector"), QStringLiteral("values")},
                              error)) {
        return false;
    }
    return readInt(object, QStringLiteral("id"), path, &mapping->id, error)
        && readInt(object, QStringLiteral("kind"), path, &mapping->kind, error)
        && readInt(object, QStringLiteral("selector"), path, &mapping->selector, error)
        && readTextMap(object, QStringLiteral("values"), path, &mapping->values, error);
}

// Fills the item from one element of a device's item list. It writes straight into the caller's
// object, so after a failure the item is partly set and must be thrown away, as parseDevice does
// with its local one.
bool parseItem(const QJsonValue &value, const QString &path, int deviceId, ItemInstancePlugin *item,
               QString *error)
{
    QJsonObject object;
    if (!readObject(value, path, &object, error))
        return false;
    if (!rejectUnknownMembers(object, path,
                              {QStringLiteral("id"), QStringLiteral("uid"), QStringLiteral("name"),
                               QStringLiteral("description"), QStringLiteral("unit"),
                               QStringLiteral("enabled"), QStringLiteral("accessMode"),
                               QStringLiteral("settings"), QStringLiteral("mappings")},
                              error)) {
        return false;
    }
    // The owning device is not a member of the item's JSON; it follows from the nesting.
    // itemToJson leaves it out for the same reason.
    item->deviceId = deviceId;
    QJsonArray mappings;
    if (!readInt(object, QStringLiteral("id"), path, &item->id, error)
        || !readText(object, QStringLiteral("uid"), path, &item->uid, error)
        || !readText(object, QStringLiteral("name"), path, &item->name, error)
        || !readText(object, QStringLiteral("description"), path, &item->description, error)
        || !readText(object, QStringLiteral("unit"), path, &item->unit, error)
        || !readBool(object, QStringLiteral("enabled"), path, &item->enabled, error)
        || !readInt(object, QStringLiteral("accessMode"), path, &item->accessMode, error)
        || !readTextMap(object, QStringLiteral("settings"), path, &item->settings, error)
        || !readArray(object, QStringLiteral("mappings"), path, &mappings, error)) {
        return false;
    }
    const QString mappingsPath = memberPath(path, QStringLiteral("mappings"));
    // The element index goes into the path, so an error message can point to the exact mapping
    // within the list.
    for (int i = 0; i < mappings.size(); ++i) {
        Mapping mapping;
        if (!parseMapping(mappings.at(i), indexPath(mappingsPath, i), &mapping, error))
            return false;
        item->mappings.append(mapping);
    }
    return true;
}

// Same pattern as parseMapping: unknown members are refused first, then the chain stops at the
// first bad member, leaving the file record partly filled for the caller to discard.
bool parseFile(const QJsonValue &value, const QString &path, FileInstancePlugin *file,
               QString *error)
{
    QJsonObject object;
    if (!readObject(value, path, &object, error))
        return false;
    if (!rejectUnknownMembers(object, path,
                              {QStringLiteral("id"), QStringLiteral("name"),
                               QStringLiteral("description"), QStringLiteral("fileName")},
                              error)) {
        return false;
    }
    return readInt(object, QStringLiteral("id"), path, &file->id, error)
        && readText(object, QStringLiteral("name"), path, &file->name, error)
        && readText(object, QStringLiteral("description"), path, &file->description, error)
        && readText(object, QStringLiteral("fileName"), path, &file->fileName, error);
}

QJsonObject mappingToJson(const Mapping &mapping)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), mapping.id);
    object.insert(QStringLiteral("kind"), mapping.kind);
    object.insert(QStringLiteral("selector"), mapping.selector);
    object.insert(QStringLiteral("values"), textMapToJson(mapping.values));
    return object;
}

// Writes the member names that parseItem accepts. A name written here but missing from its
// accepted list would make a saved host file fail to load, so a new field needs changes in both
// functions.
QJsonObject itemToJson(const ItemInstancePlugin &item)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), item.id);
    object.insert(QStringLiteral("uid"), item.uid);
    object.insert(QStringLiteral("name"), item.name);
    object.insert(QStringLiteral("description"), item.description);
    object.insert(QStringLiteral("unit"), item.unit);
    object.insert(QStringLiteral("enabled"), item.enabled);
    object.insert(QStringLiteral("accessMode"), item.accessMode);
    object.insert(QStringLiteral("settings"), textMapToJson(item.settings));
    QJsonArray mappings;
    for (const Mapping &mapping : item.mappings)
        mappings.append(mappingToJson(mapping));
    object.insert(QStringLiteral("mappings"), mappings);
    return object;
}

QJsonObject fileToJson(const FileInstancePlugin &file)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), file.id);
    object.insert(QStringLiteral("name"), file.name);
    object.insert(QStringLiteral("description"), file.description);
    object.insert(QStringLiteral("fileName"), file.fileName);
    return object;
}

// Turns column descriptions into JSON for the plug-in record. The order of the list and of the
// selection values is kept because both become arrays.
QJsonArray columnsToJson(const QList<DatabaseColumnStructure> &columns)
{
    QJsonArray array;
    for (const DatabaseColumnStructure &column : columns) {
        QJsonObject object;
        object.insert(QStringLiteral("name"), column.name);
        // The enum goes out as its numeric value, so renumbering the enum changes the recorded
        // output.
        object.insert(QStringLiteral("dataType"), static_cast<int>(column.dataType));
        object.insert(QStringLiteral("number"), column.number);
        object.insert(QStringLiteral("defaultValue"), column.defaultValue);
        object.insert(QStringLiteral("description"), column.description);
        QJsonArray selection;
        for (const SelectionValue &value : column.selectionValues) {
            QJsonObject pair;
            pair.insert(QStringLiteral("shownText"), value.shownText);
            pair.insert(QStringLiteral("storedValue"), value.storedValue);
            selection.append(pair);
        }
        object.insert(QStringLiteral("selectionValues"), selection);
        array.append(object);
    }
    return array;
}

// 1-based line and column of a byte offset, for parse errors.
QString describeOffset(const QByteArray &data, int offset)
{
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < data.size(); ++i) {
        if (data.at(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

} // namespace

// Builds a device with all its items from an object. The result is collected in a local and
// assigned at the end, so the caller's device stays untouched on failure. Both parseHostModel and
// mergeDevice go through here and so apply the same checks.
bool parseDevice(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device,
                 QString *error)
{
    if (!rejectUnknownMembers(object, path,
                              {QStringLiteral("id"), QStringLiteral("name"),
                               QStringLiteral("address"), QStringLiteral("lastError"),
                               QStringLiteral("settings"), QStringLiteral("items")},
                              error)) {
        return false;
    }
    DeviceInstancePlugin parsed;
    QJsonArray items;
    if (!readInt(object, QStringLiteral("id"), path, &parsed.id, error)
        || !readText(object, QStringLiteral("name"), path, &parsed.name, error)
        || !readText(object, QStringLiteral("address"), path, &parsed.address, error)
        || !readText(object, QStringLiteral("lastError"), path, &parsed.lastError, error)
        || !readTextMap(object, QStringLiteral("settings"), path, &parsed.settings, error)
        || !readArray(object, QStringLiteral("items"), path, &items, error)) {
        return false;
    }
    const QString itemsPath = memberPath(path, QStringLiteral("items"));
    for (int i = 0; i < items.size(); ++i) {
        ItemInstancePlugin item;
        // parsed.id has been read by now, which the items need as their deviceId. Reading the
        // items before the id would tie them to the wrong device.
        if (!parseItem(items.at(i), indexPath(itemsPath, i), parsed.id, &item, error))
            return false;
        parsed.items.append(item);
    }
    *device = parsed;
    return true;
}

// Counterpart of parseDevice. mergeDevice feeds this output back into parseDevice, so a member
// written here but not accepted there would make every merge fail, besides breaking the reload of
// a saved file.
QJsonObject deviceToJson(const DeviceInstancePlugin &device)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), device.id);
    object.insert(QStringLiteral("name"), device.name);
    object.insert(QStringLiteral("address"), device.address);
    object.insert(QStringLiteral("lastError"), device.lastError);
    object.insert(QStringLiteral("settings"), textMapToJson(device.settings));
    QJsonArray items;
    for (const ItemInstancePlugin &item : device.items)
        items.append(itemToJson(item));
    object.insert(QStringLiteral("items"), items);
    return object;
}

// Parses the top-level object. The model is replaced only after all devices and files were
// accepted; on any failure the caller's model keeps its old content.
bool parseHostModel(const QJsonObject &document, HostModel *model, QString *error)
{
    if (!rejectUnknownMembers(document, QString(),
                              {QStringLiteral("uuid"), QStringLiteral("defaultDeviceName"),
                               QStringLiteral("pluginId"), QStringLiteral("logSource"),
                               QStringLiteral("settings"), QStringLiteral("devices"),
                               QStringLiteral("files"), QStringLiteral("plugin")},
                              error)) {
        return false;
    }
    HostModel parsed;
    // Read through a 64-bit variable because the allowed range goes up to 4294967295, which a
    // 32-bit int cannot hold. The range given to the reader makes the later cast to quint32
    // lossless.
    qint64 pluginId = parsed.pluginId;
    QJsonArray devices;
    QJsonArray files;
    if (!readText(document, QStringLiteral("uuid"), QString(), &parsed.uuid, error)
        || !readText(document, QStringLiteral("defaultDeviceName"), QString(),
                     &parsed.defaultDeviceName, error)
        || !readIntInRange(document, QStringLiteral("pluginId"), QString(), 0,
                           std::numeric_limits<quint32>::max(), &pluginId, error)
        || !readText(document, QStringLiteral("logSource"), QString(), &parsed.logSource, error)
        || !readTextMap(document, QStringLiteral("settings"), QString(), &parsed.settings, error)
        || !readArray(document, QStringLiteral("devices"), QString(), &devices, error)
        || !readArray(document, QStringLiteral("files"), QString(), &files, error)) {
        return false;
    }
    parsed.pluginId = static_cast<quint32>(pluginId);
    // readObject takes a value rather than a key, so the presence test is what makes this member
    // optional. Its content is kept as a raw object and not checked field by field.
    if (document.contains(QStringLiteral("plugin"))
        && !readObject(document.value(QStringLiteral("plugin")), QStringLiteral("plugin"),
                       &parsed.plugin, error)) {
        return false;
    }

    // Ids met so far in this document. The uniqueness enforced with it lets indexOfDevice stop at
    // the first match.
    QSet<int> deviceIds;
    for (int i = 0; i < devices.size(); ++i) {
        const QString path = indexPath(QStringLiteral("devices"), i);
        QJsonObject object;
        DeviceInstancePlugin device;
        if (!readObject(devices.at(i), path, &object, error)
            || !parseDevice(object, path, &device, error)) {
            return false;
        }
        // Devices are named by id in scripts and host calls, so ids are unique.
        if (deviceIds.contains(device.id)) {
            if (error) {
                *error = QStringLiteral("member \"%1.id\": device id %2 appears twice")
                             .arg(path)
                             .arg(device.id);
            }
            return false;
        }
        deviceIds.insert(device.id);
        parsed.devices.append(device);
    }
    for (int i = 0; i < files.size(); ++i) {
        FileInstancePlugin file;
        if (!parseFile(files.at(i), indexPath(QStringLiteral("files"), i), &file, error))
            return false;
        parsed.files.append(file);
    }
    *model = parsed;
    return true;
}

// Counterpart of parseHostModel, used for both serialize and the saved file. QJsonObject keeps its
// keys sorted, so the order of the inserts has no effect on the text.
QJsonObject hostModelToJson(const HostModel &model)
{
    QJsonObject object;
    object.insert(QStringLiteral("uuid"), model.uuid);
    object.insert(QStringLiteral("defaultDeviceName"), model.defaultDeviceName);
    // QJsonValue has no constructor for quint32, and the conversion would be ambiguous; qint64
    // holds the full range without loss.
    object.insert(QStringLiteral("pluginId"), static_cast<qint64>(model.pluginId));
    object.insert(QStringLiteral("logSource"), model.logSource);
    object.insert(QStringLiteral("settings"), textMapToJson(model.settings));
    QJsonArray devices;
    for (const DeviceInstancePlugin &device : model.devices)
        devices.append(deviceToJson(device));
    object.insert(QStringLiteral("devices"), devices);
    QJsonArray files;
    for (const FileInstancePlugin &file : model.files)
        files.append(fileToJson(file));
    object.insert(QStringLiteral("files"), files);
    // An empty record is left out altogether, so a host file without a plug-in record does not
    // gain an empty member when saved.
    if (!model.plugin.isEmpty())
        object.insert(QStringLiteral("plugin"), model.plugin);
    return object;
}

// Packs the arguments into one object, in a form suited to HostState::recordInitPlugin. The
// numbered keys only reflect argument positions, so swapping two arguments of the same type
// changes the record without any compile error.
QJsonObject initPluginRecord(const QString &name, int number,
                             const QList<DatabaseColumnStructure> &columns1,
                             const QList<DatabaseColumnStructure> &columns2,
                             const QList<DatabaseColumnStructure> &columns3,
                             const QList<DatabaseColumnStructure> &columns4, bool flag1, bool flag2,
                             bool flag3, int number2)
{
    QJsonObject record;
    record.insert(QStringLiteral("name"), name);
    record.insert(QStringLiteral("number"), number);
    record.insert(QStringLiteral("columns1"), columnsToJson(columns1));
    record.insert(QStringLiteral("columns2"), columnsToJson(columns2));
    record.insert(QStringLiteral("columns3"), columnsToJson(columns3));
    record.insert(QStringLiteral("columns4"), columnsToJson(columns4));
    record.insert(QStringLiteral("flag1"), flag1);
    record.insert(QStringLiteral("flag2"), flag2);
    record.insert(QStringLiteral("flag3"), flag3);
    record.insert(QStringLiteral("number2"), number2);
    return record;
}

// ---------------------------------------------------------------------------
// HostState
// ---------------------------------------------------------------------------

bool HostState::load(const QString &path, QString *error)
{
    // Reading and parsing work on locals without the lock. Any early return therefore leaves the
    // path, model and change flag of an earlier load as they were.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + QStringLiteral(": cannot read host file: ") + file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // The raw bytes are kept until here because the parser reports only a byte offset, which
    // describeOffset turns into a line and column.
    if (parseError.error != QJsonParseError::NoError) {
        if (error) {
            *error = path + QStringLiteral(": malformed JSON at ")
                + describeOffset(data, parseError.offset) + QStringLiteral(": ")
                + parseError.errorString();
        }
        return false;
    }
    if (!document.isObject()) {
        if (error)
            *error = path + QStringLiteral(": the host file must hold one JSON object");
        return false;
    }
    HostModel model;
    QString detail;
    if (!parseHostModel(document.object(), &model, &detail)) {
        if (error)
            *error = path + QStringLiteral(": ") + detail;
        return false;
    }
    // Path, model and flag change together under one lock, so no other thread sees a new model
    // with an old path. The flag is cleared because memory now matches the file.
    QMutexLocker lock(&m_mutex);
    m_path = path;
    m_model = model;
    m_changed = false;
    return true;
}

// Gives the same indented text that saveIfChanged would write, but neither looks at nor clears the
// change flag.
QByteArray HostState::serialize() const
{
    QMutexLocker lock(&m_mutex);
    return QJsonDocument(hostModelToJson(m_model)).toJson(QJsonDocument::Indented);
}

// Writes the model back to the loaded path if it was altered since the last load or successful
// save. Returning true therefore also covers the case where there was nothing to write.
bool HostState::saveIfChanged(QString *error)
{
    QByteArray data;
    QString path;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_changed)
            return true;
        // Cleared in the same locked section that takes the snapshot. A change made by another
        // thread while the file is being written raises the flag again and is picked up by the
        // next save; clearing it after the write would lose that change.
        m_changed = false;
        data = QJsonDocument(hostModelToJson(m_model)).toJson(QJsonDocument::Indented);
        path = m_path;
    }
    // The file is written outside the lock; the host calls of deferred jobs
    // must not wait for the disk.
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failure at
    // any of these steps leaves the previous host file intact. Comparing the written count with
    // the size also catches a short write.
    const bool written =
        file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
    if (!written) {
        {
            QMutexLocker lock(&m_mutex);
            // The snapshot never reached the disk, so the flag is raised again and a later call
            // retries, with whatever the model holds by then.
            m_changed = true;
        }
        if (error)
            *error = path + QStringLiteral(": cannot write host file: ") + file.errorString();
        return false;
    }
    return true;
}

// Returns a copy made under the lock, as do the getters that follow. Two getter calls in a row are
// two separate locks, so another thread may change the model between them.
quint32 HostState::pluginId() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.pluginId;
}

QString HostState::logSource() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.logSource;
}

QString HostState::uuid() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.uuid;
}

QString HostState::defaultDeviceName() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.defaultDeviceName;
}

// An unknown key yields a default-constructed string rather than an error.
QString HostState::setting(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_model.settings.value(key);
}

// Storing the value a key already has does nothing, so it causes no file write. A key not present
// yet counts as a change even when its value is empty, because the lookup then ends at end().
void HostState::setSetting(const QString &key, const QString &value)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_model.settings.find(key);
    if (it != m_model.settings.end() && it.value() == value)
        return;
    m_model.settings.insert(key, value);
    m_changed = true;
}

// Takes no lock itself: the caller must hold m_mutex, and must keep holding it as long as it uses
// the index, since a reload could replace the list. Returns -1 for an unknown id.
int HostState::indexOfDevice(int id) const
{
    for (int i = 0; i < m_model.devices.size(); ++i) {
        if (m_model.devices.at(i).id == id)
            return i;
    }
    return -1;
}

// The list is a snapshot. Editing it does not affect the model; changes have to go through the
// methods that lock and raise the flag.
QList<DeviceInstancePlugin> HostState::devices() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.devices;
}

// Copies one device out under the lock. For an unknown id it returns false and leaves out as it
// was.
bool HostState::device(int id, DeviceInstancePlugin *out) const
{
    QMutexLocker lock(&m_mutex);
    const int index = indexOfDevice(id);
    if (index < 0)
        return false;
    *out = m_model.devices.at(index);
    return true;
}

// The result tells whether the device exists, not whether the text changed: setting the same text
// again returns true without marking the model as changed.
bool HostState::setDeviceError(int deviceId, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    const int index = indexOfDevice(deviceId);
    if (index < 0)
        return false;
    DeviceInstancePlugin &device = m_model.devices[index];
    if (device.lastError != text) {
        device.lastError = text;
        m_changed = true;
    }
    return true;
}

// Appends the item to the device named by its deviceId and assigns it a new id, overwriting
// whatever id the caller had set. On failure neither the item nor the model is altered.
bool HostState::addItem(ItemInstancePlugin *item)
{
    QMutexLocker lock(&m_mutex);
    const int index = indexOfDevice(item->deviceId);
    if (index < 0)
        return false;
    // The search covers the items of all devices, so the new id is unique across the host and not
    // just within one device. With ids 3 and 7 on one device and 5 on another, an item added to
    // the second gets 8. With no items at all the first id is 1.
    int largest = 0;
    // qAsConst makes the loop use const iterators; on a non-const Qt list, the range loop could
    // detach, copying data still shared with a list handed out earlier.
    for (const DeviceInstancePlugin &device : qAsConst(m_model.devices)) {
        for (const ItemInstancePlugin &existing : device.items)
            largest = qMax(largest, existing.id);
    }
    if (largest == std::numeric_limits<int>::max())
        return false; // no larger id left
    // Set before the append, so the stored copy and the caller's item carry the same id.
    item->id = largest + 1;
    m_model.devices[index].items.append(*item);
    m_changed = true;
    return true;
}

QList<FileInstancePlugin> HostState::files() const
{
    QMutexLocker lock(&m_mutex);
    return m_model.files;
}

// Assigns the next id and stores a copy, so the caller reads the id back from its own record.
// Highest ids 2 and 9 give 10. Once the file with the highest id is deleted, its number is handed
// out again.
void HostState::addFile(FileInstancePlugin *file)
{
    QMutexLocker lock(&m_mutex);
    int largest = 0;
    for (const FileInstancePlugin &existing : qAsConst(m_model.files))
        largest = qMax(largest, existing.id);
    file->id = largest + 1;
    m_model.files.append(*file);
    m_changed = true;
}

// Removes the model's entry only; the file on disk is not touched here. Returns false when nothing
// matched, in which case the model is not marked as changed.
bool HostState::deleteFile(const FileInstancePlugin &file)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_model.files.size(); ++i) {
        const FileInstancePlugin &existing = m_model.files.at(i);
        // Both id and name must agree. Because addFile can reuse a number, an old record with id 3
        // and another file name does not remove the newer file 3.
        if (existing.id == file.id && existing.fileName == file.fileName) {
            m_model.files.removeAt(i);
            m_changed = true;
            return true;
        }
    }
    return false;
}

// Keeps only the latest record. Recording an equal one again, as when the same initialisation is
// repeated over an unchanged host file, leaves the flag alone and so avoids a rewrite.
void HostState::recordInitPlugin(const QJsonObject &record)
{
    QMutexLocker lock(&m_mutex);
    if (m_model.plugin == record)
        return;
    m_model.plugin = record;
    m_changed = true;
}

// Overlays the given members on an existing device and validates the result as a whole. The id is
// required because it selects the device, and for the same reason it cannot be changed this way.
// The model and deviceId are altered only on success.
bool HostState::mergeDevice(const QJsonObject &given, const QString &path, int *deviceId,
                            QString *error)
{
    const QString idPath = memberPath(path, QStringLiteral("id"));
    if (!given.contains(QStringLiteral("id"))) {
        if (error)
            *error = QStringLiteral("member \"%1\" is missing").arg(idPath);
        return false;
    }
    int id = 0;
    if (!readInt(given, QStringLiteral("id"), path, &id, error))
        return false;

    // Held from the lookup to the store, so the index stays valid and no other change can slip in
    // between reading the old device and writing the merged one.
    QMutexLocker lock(&m_mutex);
    const int index = indexOfDevice(id);
    if (index < 0) {
        if (error)
            *error = QStringLiteral("member \"%1\": no device with id %2").arg(idPath).arg(id);
        return false;
    }
    // The merge works on top-level members only. Giving {"id": 4, "name": "x"} keeps the settings
    // and items of device 4, while giving "settings" replaces the whole map and "items" the whole
    // list. Unknown names are copied in too, and parseDevice then rejects them.
    QJsonObject merged = deviceToJson(m_model.devices.at(index));
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        merged.insert(it.key(), it.value());
    DeviceInstancePlugin device;
    if (!parseDevice(merged, path, &device, error))
        return false;
    // Comparing the JSON forms covers nested items and mappings in one step. A merge that results
    // in the same device leaves the flag alone but still succeeds.
    if (deviceToJson(device) != deviceToJson(m_model.devices.at(index))) {
        m_model.devices[index] = device;
        m_changed = true;
    }
    *deviceId = id;
    return true;
}

} // namespace runner
