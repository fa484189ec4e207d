// The host's state as kept in HOST.json: identity, settings, the configured
// devices with their items, the plug-in's files and the record of the
// plug-in's registration. Every accessor is thread safe; the mutex is held
// only while the state itself is read or changed.
#pragma once

#include "neb/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

namespace runner {

struct HostModel {
    QString uuid;
    QString defaultDeviceName;
    quint32 pluginId = 1;
    QString logSource = QStringLiteral("cumulocity");
    QMap<QString, QString> settings;
    QList<DeviceInstancePlugin> devices;
    QList<FileInstancePlugin> files;
    QJsonObject plugin; // what the plug-in registered; empty before it did
};

// Reads a host document; on failure `error` names the offending member.
bool parseHostModel(const QJsonObject &document, HostModel *model, QString *error);
QJsonObject hostModelToJson(const HostModel &model);

// One device record. `path` prefixes member names in error texts.
bool parseDevice(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device,
                 QString *error);
QJsonObject deviceToJson(const DeviceInstancePlugin &device);

// The record of one PluginInterface::initPlugin call.
QJsonObject initPluginRecord(const QString &name, int number,
                             const QList<DatabaseColumnStructure> &columns1,
                             const QList<DatabaseColumnStructure> &columns2,
                             const QList<DatabaseColumnStructure> &columns3,
                             const QList<DatabaseColumnStructure> &columns4, bool flag1, bool flag2,
                             bool flag3, int number2);

class HostState {
public:
    // Reads and checks the file. The error text starts with the file name.
    bool load(const QString &path, QString *error);
    // Writes the whole state atomically (temporary file, then rename) when it
    // changed since the last save. Call from one thread at a time.
    bool saveIfChanged(QString *error);

    quint32 pluginId() const;
    QString logSource() const;
    QString uuid() const;
    QString defaultDeviceName() const;

    QString setting(const QString &key) const;
    void setSetting(const QString &key, const QString &value);

    QList<DeviceInstancePlugin> devices() const;
    bool device(int id, DeviceInstancePlugin *out) const;
    // Stores the text as the device's error; false for an unknown device.
    bool setDeviceError(int deviceId, const QString &text);

    // Adds the item to the device named by item->deviceId and gives it an id
    // larger than every item id of the host; false for an unknown device.
    bool addItem(ItemInstancePlugin *item);

    QList<FileInstancePlugin> files() const;
    // Stores a copy under a fresh id and writes the id back into *file.
    void addFile(FileInstancePlugin *file);
    // Removes the record with the same id and file name; false when none.
    bool deleteFile(const FileInstancePlugin &file);

    void recordInitPlugin(const QJsonObject &record);

    // Replaces the given members of the device named by given["id"]; the
    // result must still be a valid device record. `path` names `given` in
    // error texts.
    bool mergeDevice(const QJsonObject &given, const QString &path, int *deviceId, QString *error);

    QByteArray serialize() const;

private:
    int indexOfDevice(int id) const; // under m_mutex

    mutable QMutex m_mutex;
    QString m_path;
    HostModel m_model;
    bool m_changed = false;
};

} // namespace runner
