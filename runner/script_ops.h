// The script language: one JSON object per line, each naming an op.
#pragma once

#include "neb/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace runner {

// One entry of a write op: which item of the device, and the data item to
// hand over (everything but `item`, which is resolved against the device).
struct WriteItemSpec {
    bool byId = false;
    int itemId = 0;
    QString uid;
    DataItem data;
};

struct ScriptOp {
    enum class Kind { Init, Stop, Write, Read, Drain, Sleep, Configure, Unload };
    Kind kind = Kind::Init;
    QString name;                 // the op's text, echoed in the output line
    int device = 0;               // write, read
    QList<WriteItemSpec> items;   // write
    int sleepMs = 0;              // sleep
    QJsonObject deviceMembers;    // configure
};

// Parses one non-empty script line. The error names the offending member.
bool parseScriptLine(const QByteArray &line, ScriptOp *op, QString *error);

// The host's text form of a written value: texts as they are, numbers in
// their shortest exact decimal form.
bool valueText(const QJsonValue &value, QString *text);

} // namespace runner
