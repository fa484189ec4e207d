"""Signals to the mapper on te/device/main/service/<mapper>/signal/<name>.

thin-edge.io answers them in crates/extensions/c8y_mapper_ext/src/converter.rs: the sync
signal, addressed to the mapper's own service (`tedge-mapper-<topic prefix>`), only makes it
send the supported operations again (crates/extensions/c8y_mapper_ext/src/supported_operations/);
it creates, registers and reveals nothing."""

from .cloud_session import log


class Signals:
    """Mixed into the mapper: needs self.mapper_service_name() and self.publish_supported()."""

    def handle_signal(self, entity, name, topic):
        """True when the message was a signal to this mapper (and is answered)."""
        if name == "sync" and entity == "device/main/service/" + self.mapper_service_name():
            self.supported = None
            self.publish_supported()
            log("sync signal on %s answered: supported operations sent again" % topic)
            return True
        return False
