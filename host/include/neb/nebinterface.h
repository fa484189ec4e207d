// The interface every NEB plug-in object implements.
#pragma once

#include <QtPlugin>

#include "records.h"

#define NEBInterface_iid "com.quendrix.NEB/1.0.7"

class NEBInterface {
public:
    virtual ~NEBInterface() = default;

    // Called once after the host has loaded the plug-in and before any other
    // operation. Registers settings and prepares the configured devices.
    virtual bool init() = 0;

    // Called per device instance on the host's read schedule; the plug-in
    // appends inbound values to list->dataItems. The list may be null.
    virtual bool readData(LogList *list) = 0;

    // Called when the host offers events to the plug-in.
    virtual bool getEventData(LogList *list) = 0;

    // Called when the host offers log lines to the plug-in.
    virtual bool logCallback(LogList *list) = 0;

    // Called per device instance with the values of one outbound cycle. The
    // host keeps list->device.lastError as the device's error text afterwards.
    virtual bool writeData(LogList *list) = 0;

    // Called once before the host unloads the plug-in.
    virtual bool stopPlugin() = 0;
};

Q_DECLARE_INTERFACE(NEBInterface, NEBInterface_iid)
