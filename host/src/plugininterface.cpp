#include "neb/plugininterface.h"

#include "neb/hostbackend.h"

DatabaseColumnStructure::DatabaseColumnStructure(const QString &name, DataType dataType, int number,
                                                 const QString &defaultValue,
                                                 const QString &description)
    : name(name)
    , dataType(dataType)
    , defaultValue(defaultValue)
    , description(description)
    , number(number)
{
}

// Entries keep the order of the calls, and a repeated value is appended again, not replaced.
void DatabaseColumnStructure::insertSelectionValues(const QString &shownText,
                                                    const QString &storedValue)
{
    selectionValues.append(SelectionValue{shownText, storedValue});
}

PluginInterface::PluginInterface()
    : pluginId(neb::backend()->pluginId())
    , logSource(neb::backend()->logSource())
{
}

bool PluginInterface::initPlugin(const QString &name, int number,
                                 const QList<DatabaseColumnStructure> &columns1,
                                 const QList<DatabaseColumnStructure> &columns2,
                                 const QList<DatabaseColumnStructure> &columns3,
                                 const QList<DatabaseColumnStructure> &columns4, bool flag1,
                                 bool flag2, bool flag3, int number2)
{
    return neb::backend()->initPlugin(name, number, columns1, columns2, columns3, columns4, flag1,
                                      flag2, flag3, number2);
}

QList<DeviceInstancePlugin> PluginInterface::getPluginDevices()
{
    return neb::backend()->getPluginDevices();
}

QString PluginInterface::getSetting(const QString &key)
{
    return neb::backend()->getSetting(key);
}

bool PluginInterface::setSetting(const QString &key, const QString &value)
{
    return neb::backend()->setSetting(key, value);
}

// The default backend writes the new id through the pointer, so pass the record that should carry
// it; null returns false there.
bool PluginInterface::addPluginItem(ItemInstancePlugin *item)
{
    return neb::backend()->addPluginItem(item);
}

QList<FileInstancePlugin> PluginInterface::getPluginFiles(const QString &pluginName, bool flag1,
                                                          bool flag2)
{
    return neb::backend()->getPluginFiles(pluginName, flag1, flag2);
}

bool PluginInterface::addPluginFile(FileInstancePlugin *file)
{
    return neb::backend()->addPluginFile(file);
}

bool PluginInterface::deletePluginFile(FileInstancePlugin *file)
{
    return neb::backend()->deletePluginFile(file);
}

// The device is passed by reference because the default backend records the text in the caller's
// own copy.
bool PluginInterface::setDeviceError(DeviceInstancePlugin &device, const QString &text)
{
    return neb::backend()->setDeviceError(device, text);
}

QString PluginInterface::getUuid()
{
    return neb::backend()->getUuid();
}

void PluginInterface::logWarning(const QString &message)
{
    neb::backend()->logWarning(message);
}

void PluginInterface::logError(const QString &message)
{
    neb::backend()->logError(message);
}

void Logger::logDebug(const QString &source, const QString &message)
{
    neb::backend()->logDebug(source, message);
}

void Logger::logInfo(const QString &source, const QString &message)
{
    neb::backend()->logInfo(source, message);
}

// Blocks the calling thread until the command ends with the default backend, which ignores the
// flag.
QString Tools::executeShellCommand(const QString &command, bool flag)
{
    return neb::backend()->executeShellCommand(command, flag);
}

bool Tools::fileExists(const QString &path)
{
    return neb::backend()->fileExists(path);
}

QString Tools::getDefaultDeviceName()
{
    return neb::backend()->getDefaultDeviceName();
}
