// What cumulocity_operations.cpp offers the other units besides the members of
// class Cumulocity: the intake record's memory of this process.
#pragma once

namespace CumulocityInternal {

// The intake record (kIntakeRecordName) carries the time the plug-in last
// published a value; writeData tells it here after each published value. The
// record itself is written by the spool pass of cumulocity_operations.
void noteValuePublished();
// Forgets when the record was written and the last publish (stopPlugin): the
// next pass writes the record at once.
void forgetIntakeRecord();

} // namespace CumulocityInternal
