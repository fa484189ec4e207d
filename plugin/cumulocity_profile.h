// What cumulocity_profile.cpp offers besides the members of class Cumulocity:
// the reader of "tedge config list" listings.
#pragma once

#include <QString>

namespace CumulocityProfileListing {

// One value of a "tedge config list" listing. Lines hold a key, "=" or ":",
// and the value, possibly quoted; empty when the key is not listed.
QString configurationValue(const QString &listing, const QString &key);

} // namespace CumulocityProfileListing
