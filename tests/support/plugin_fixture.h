// Test fixture: a scripted host backend installed for the test, a fresh plug-in
// object, and the class-wide state and clock restored afterwards.
#pragma once

#include "cumulocity.h"
#include "cumulocity_internal.h"
#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <iostream>
#include <memory>
#include <ostream>

// Lets GoogleTest print Qt strings in failure messages.
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}

namespace testsupport {

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        neb::setBackend(&host);
        resetClassState();
        plugin = std::make_unique<Cumulocity>();
    }

    void TearDown() override
    {
        plugin.reset();
        resetClassState();
        CumulocityInternal::setClockForTesting({});
        neb::setBackend(nullptr);
        if (HasFailure())
            std::cerr << describe(host).toStdString();
    }

    static void resetClassState() { Cumulocity::clearRuntimeState(); }

    // Freezes "now" at the given UTC time; advance it with setNow again.
    void setNow(const QDateTime &utc)
    {
        now = utc;
        CumulocityInternal::setClockForTesting([this]() { return now; });
    }

    static DeviceInstancePlugin makeDevice(int id, const QString &tenant = QString())
    {
        DeviceInstancePlugin device;
        device.id = id;
        device.name = QStringLiteral("Connector %1").arg(id);
        device.address = tenant;
        return device;
    }

    Cumulocity::DeviceState deviceState(int id)
    {
        return Cumulocity::deviceStatesSnapshot().value(id);
    }

    ScriptedBackend host;
    std::unique_ptr<Cumulocity> plugin;
    QDateTime now;
};

} // namespace testsupport
