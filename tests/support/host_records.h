// Host records as the tests and fuzz targets build them.
#pragma once

#include "neb/records.h"

#include <QString>

namespace testsupport {

inline ItemInstancePlugin makeItem(int id, const QString &uid, const QString &name,
                                   int accessMode = 0, bool enabled = true,
                                   const QString &unit = QString())
{
    ItemInstancePlugin item;
    item.id = id;
    item.uid = uid;
    item.name = name;
    item.accessMode = accessMode;
    item.enabled = enabled;
    item.unit = unit;
    return item;
}

} // namespace testsupport
