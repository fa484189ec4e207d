// Plain value records that the NEB host exchanges with its plug-ins.
//
// All records have value semantics (Qt members are implicitly shared), so a
// plug-in may copy them freely. A plug-in never keeps a pointer into host data
// beyond one call. Fields that this connector does not use are still part of
// each record, in the host's order, so that the layout matches the host.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <climits>

struct SelectionValue {
    QString shownText;
    QString storedValue;
};

// One setting column of a plug-in's device table. Built by plug-ins only; the
// host reads it back.
class DatabaseColumnStructure {
public:
    enum DataType {
        Selection = 0,
        Integer = 1,
        Text = 2,
        Password = 3,
        Date = 4,
        Decimal = 5,
        YesNo = 6,
    };

    DatabaseColumnStructure() = default;
    DatabaseColumnStructure(const QString &name, DataType dataType, int number,
                            const QString &defaultValue, const QString &description);

    void insertSelectionValues(const QString &shownText, const QString &storedValue);

    QList<SelectionValue> selectionValues;
    QString name;
    DataType dataType = Text;
    QString defaultValue;
    QString description;
    int number = 0;
    // Host-side bookkeeping that plug-ins never touch.
    bool visible = true;
    bool required = false;
    int displayOrder = 0;
};

using SettingsMap = QMap<QString, QString>;

struct Mapping {
    int id = 0;
    int kind = 0;
    int sourceDeviceId = 0;
    int sourceItemId = 0;
    int targetItemId = 0;
    int selector = 0;
    int priority = 0;
    int operation = 0;
    int delayMs = 0;
    int repeat = 0;
    QString expression;
    QString comment;
    SettingsMap values;
    bool enabled = false;
    bool inverted = false;
    bool onChangeOnly = false;
    bool logged = false;
    bool locked = false;
    int revision = 0;
    quint64 changedAt = 0;
};

struct FileInstancePlugin {
    int id = 0;
    QString name;
    QString description;
    int size = 0; // -1 for a file a plug-in adds
    QString fileName;
    SettingsMap attributes;
};

struct ItemInstancePlugin {
    int id = 0;
    QString uid;
    QString name;
    QString description;
    QString unit;
    bool enabled = false;
    int dataType = 0;
    float scale = 0.0f;
    bool logging = false;
    QString format;
    int precision = 0;
    bool alarmEnabled = false;
    float minimum = 0.0f;
    int interval = 0;
    float maximum = 0.0f;
    QString address;
    int length = 0;
    QVector<QString> options;
    int deviceId = 0;
    int accessMode = 0; // 0 read and write, 1 write only, 2 read only
    int group = 0;
    int sortOrder = 0;
    int historyDays = 0;
    int deadband = 0;
    QString lastValue;
    SettingsMap settings;
    QList<Mapping> mappings;
};

struct DeviceInstancePlugin {
    int id = 0;
    QString uuid;
    QString name;
    QString description;
    int pluginId = 0;
    bool enabled = false;
    int pollInterval = 0;
    int timeout = 0;
    QString address;
    int port = 0;
    QString lastError;
    bool simulated = false;
    bool readOnly = false;
    SettingsMap settings;
    QList<ItemInstancePlugin> items;
    QList<FileInstancePlugin> files;
};

struct PluginInstancePlugin {
    int id = 0;
    QString uuid;
    QString pluginName;
    QString version;
    QString vendor;
    QString description;
    int instanceCount = 0;
    bool enabled = false;
    QList<DatabaseColumnStructure> pluginColumns;
    QList<DatabaseColumnStructure> pluginSettingColumns;
    QList<DatabaseColumnStructure> deviceColumns;
    QList<DatabaseColumnStructure> deviceSettingColumns;
    QList<DatabaseColumnStructure> itemColumns;
    QList<DatabaseColumnStructure> itemSettingColumns;
    QList<DatabaseColumnStructure> fileColumns;
    QList<DatabaseColumnStructure> mappingColumns;
    QList<DeviceInstancePlugin> devices;
    QList<ItemInstancePlugin> items;
    QList<FileInstancePlugin> files;
    quint64 loadedAt = 0;
};

struct DataItem {
    SettingsMap values;
    QDateTime timestamp;
    ItemInstancePlugin item;
    PluginInstancePlugin sourcePlugin;
    ItemInstancePlugin sourceItem;
    DeviceInstancePlugin sourceDevice;
    int mappingId = -1; // -1: the value did not come through a mapping
    quint16 mappingSelector = 0;
    int quality = 0;
    quint64 sequence = 0;

    // True when the value was produced by a mapping.
    bool isMapping() const { return mappingId >= 0 && mappingId != INT_MAX; }
};

// What the host passes to writeData and readData. Plug-ins use the first three
// fields; the host may carry more after them.
struct LogList {
    DeviceInstancePlugin device;
    PluginInstancePlugin plugin;
    QList<DataItem> dataItems;
};
