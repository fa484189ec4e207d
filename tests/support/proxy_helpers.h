// The time limits every request to the local Cumulocity proxy carries, written
// out independently of the plug-in so the tests check them.
#pragma once

#include <QString>

namespace testsupport {

// Placed after the URL and request options, just before the redirection.
inline const QString kProxyLimits = QStringLiteral(" --connect-timeout 5 --max-time 20");

} // namespace testsupport
