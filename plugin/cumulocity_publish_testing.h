// Test-only hooks of cumulocity_publish.cpp. Not for use by the plug-in itself.
#pragma once

namespace CumulocityInternal {

// Forgets the MQTT publisher chosen by the first publish, so the next publish
// probes for mosquitto_pub and tedge again.
void resetMqttPublisherForTesting();

} // namespace CumulocityInternal
