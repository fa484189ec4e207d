"""Device certificates: the tenant's certificate authority that signs an enrolled device's
request against a one-time password, and the trusted certificates a device may connect
with (Cumulocity's "Device certificates" and "Certificate authority" documentation)."""

import base64
import hashlib
import os
import re
import tempfile
import time

from .. import common
from .rest import HttpError, log, now_iso

CA_DIR = common.EDGE_RUN + "/cloud-ca"


def fingerprint(pem):
    match = re.search(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.S)
    if not match:
        return ""
    der = base64.b64decode("".join(match.group(1).split()))
    return hashlib.sha1(der).hexdigest().upper()


class Certificates:
    def __init__(self, tenant):
        self.tenant = tenant
        self.enrollments = {}
        self.trusted = {}

    def ensure_ca(self):
        key, cert = CA_DIR + "/ca.key", CA_DIR + "/ca.pem"
        if not os.path.exists(cert):
            os.makedirs(CA_DIR, exist_ok=True)
            result = common.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                    "-out", cert, "-days", "3650",
                                    "-subj", "/CN=tenant-ca/O=Cumulocity Simulator")
            if result.returncode != 0:
                raise HttpError(500, "security/Internal Error", "tenant CA could not be made: "
                                + result.stderr.strip())
        return key, cert

    def verify(self, pem, device_id):
        """Raises HttpError unless the certificate may connect as device_id."""
        with tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False) as handle:
            handle.write(pem)
            path = handle.name
        try:
            subject = common.openssl("x509", "-in", path, "-noout", "-subject", "-nameopt", "multiline")
            if subject.returncode != 0:
                raise HttpError(401, "security/Unauthorized", "The device certificate cannot be read.")
            match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
            common_name = match.group(1).strip() if match else ""
            if common_name != device_id:
                raise HttpError(401, "security/Unauthorized",
                                "Certificate common name '%s' does not match device id '%s'."
                                % (common_name, device_id))
            if common.openssl("x509", "-in", path, "-noout", "-checkend", "0").returncode != 0:
                raise HttpError(401, "security/Unauthorized", "The device certificate has expired.")
            if fingerprint(pem) in self.trusted:
                return
            _, ca = self.ensure_ca() if os.path.exists(CA_DIR + "/ca.pem") else (None, None)
            if ca and common.openssl("verify", "-CAfile", ca, path).returncode == 0:
                return
            raise HttpError(401, "security/Unauthorized",
                            "The device certificate is not trusted by the tenant. Upload it as a "
                            "trusted certificate or enroll the device.")
        finally:
            os.unlink(path)

    def enroll(self, body):
        """Signs the device's certificate request against its one-time password."""
        faults = self.tenant.faults
        delay = int(faults.get("enroll_delay_ms") or 0)
        if delay > 0:
            time.sleep(delay / 1000.0)
        device_id = str(body.get("device_id") or "")
        otp = str(body.get("otp") or "")
        csr = str(body.get("csr") or "")
        with self.tenant.lock:
            self.tenant.seen(body.get("tenant"))
            if faults.get("tenant_keypair_missing"):
                raise HttpError(500, "security/Internal Error",
                                "Failed to retrieve tenant keypair. Certificate Authority feature "
                                "is not enabled for the tenant.")
            entry = self.enrollments.get(device_id)
            if not entry or entry["otp"] != otp or entry["used"] or (
                    entry["expires_at"] and entry["expires_at"] < time.time()):
                raise HttpError(401, "security/Unauthorized",
                                "Invalid credentials! The one-time password is wrong or has expired.")
            key, ca = self.ensure_ca()
            with tempfile.TemporaryDirectory() as work:
                with open(work + "/req.csr", "w", encoding="utf-8") as handle:
                    handle.write(csr)
                subject = common.openssl("req", "-in", work + "/req.csr", "-noout", "-subject",
                                         "-nameopt", "multiline")
                match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
                if subject.returncode != 0 or not match or match.group(1).strip() != device_id:
                    raise HttpError(400, "security/Bad Request",
                                    "The certificate signing request must name the device id "
                                    "as its common name.")
                days = "-1" if faults.get("issue_expired_certificates") else "365"
                signed = common.openssl("x509", "-req", "-in", work + "/req.csr", "-CA", ca,
                                        "-CAkey", key, "-set_serial", str(int.from_bytes(os.urandom(7), "big")),
                                        "-days", days, "-out", work + "/dev.pem")
                if signed.returncode != 0:
                    raise HttpError(500, "security/Internal Error", signed.stderr.strip())
                with open(work + "/dev.pem", encoding="utf-8") as handle:
                    certificate = handle.read()
            entry["used"] = True
            entry["enrolled_at"] = now_iso()
            log("enrolled %s" % device_id)
            return 200, {"certificate": certificate}
