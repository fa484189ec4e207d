// What cumulocity_operations.cpp offers the other units besides the members of
// class Cumulocity: the intake record's memory of this process, and the record of
// the writes delivered, which outlives it.
#pragma once

#include <QString>

namespace CumulocityInternal {

// The intake record (kIntakeRecordName) carries the time the plug-in last
// published a value; writeData tells it here after each published value. The
// record itself is written by the spool pass of cumulocity_operations.
void noteValuePublished();
// Forgets when the record was written and the last publish (stopPlugin): the
// next pass writes the record at once.
void forgetIntakeRecord();

// The spool directory also keeps, per device and item, the newest write a
// host process delivered (kDeliveredWritesRecordName), so that a later
// process does not hand over again what an earlier one did. Forgets the
// device's entries (all devices for a negative id), as an identity reset
// needs: the cloud's operations of the old identity say nothing of the new.
inline const QString kDeliveredWritesRecordName = QStringLiteral("delivered.json");
void forgetDeliveredWrites(int deviceId);

} // namespace CumulocityInternal
