// The script language: one JSON object per line, each naming an op.
//
//   {"op":"parallel","scripts":[[OP,...],[OP,...],...]}
// runs each list of ops on a thread of its own, all at once, and ends when
// every list has ended; the ops of one list run in order. It prints one line
// whose "scripts" hold each list's output lines. "parallel" and "unload" are
// not allowed inside a list (the plug-in object must outlive every thread).
#pragma once

#include "neb/records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <vector>

namespace runner {

// One entry of a write op: which item of the device, and the data item to
// hand over (everything but `item`, which is resolved against the device).
struct WriteItemRequest {
    bool byId = false;
    int itemId = 0;
    QString uid;
    DataItem data;
};

struct ScriptOp {
    enum class Kind { Init, Stop, Write, Read, Drain, Sleep, Configure, Unload, Parallel };
    Kind kind = Kind::Init;
    QString name; // the op's text, echoed in the output line
    int device = 0; // write, read
    QList<WriteItemRequest> items; // write
    int sleepMs = 0; // sleep
    QJsonObject deviceMembers; // configure
    std::vector<std::vector<ScriptOp>> scripts; // parallel
};

// Parses one non-empty script line. The error names the offending member.
bool parseScriptLine(const QByteArray &line, ScriptOp *op, QString *error);
// The same for one op already read as a JSON object.
bool parseScriptObject(const QJsonObject &object, ScriptOp *op, QString *error);

// The host's text form of a written value: texts as they are, numbers in
// their shortest exact decimal form.
bool valueText(const QJsonValue &value, QString *text);

} // namespace runner
