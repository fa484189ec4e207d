"""A small Cumulocity stand-in, split as Cumulocity's REST API is: one module per resource
(inventory, identity, measurement, event, alarm, devicecontrol, user), the SmartREST
templates, device certificates and the device channel the thin-edge.io stand-ins use.
Device traffic arrives over TCP on 127.0.0.1:CLOUD_PORT; tests inspect and steer it over
a Unix socket (control)."""
