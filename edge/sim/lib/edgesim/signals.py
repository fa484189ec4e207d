"""Signals to the mapper on te/device/main/service/<mapper>/signal/<name>.

thin-edge.io answers them in crates/extensions/c8y_mapper_ext/src/converter.rs (the sync
signal) with the supported operations of crates/extensions/c8y_mapper_ext/src/supported_operations/."""

from .cloud_session import log


class Signals:
    """Mixed into the mapper: needs self.session, self.entities and self.service_name."""

    def handle_signal(self, entity, name, topic):
        """True when the message was a signal to this mapper (and is answered)."""
        if name == "sync" and entity in (
                "device/main/service/tedge-mapper-c8y", "device/main/service/" + self.service_name):
            self._check(self.session.request("POST", "/_edge/sync", {}), topic)
            self.entities.clear()
            log("sync signal answered")
            return True
        return False
