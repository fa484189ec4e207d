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
        self.renewals = []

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

    def sign(self, csr_pem, device_id, days):
        """Signs a request that names device_id as its common name; returns the PEM."""
        key, ca = self.ensure_ca()
        with tempfile.TemporaryDirectory() as work:
            with open(work + "/req.csr", "w", encoding="utf-8") as handle:
                handle.write(csr_pem)
            subject = common.openssl("req", "-in", work + "/req.csr", "-noout", "-subject",
                                     "-nameopt", "multiline")
            match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
            if subject.returncode != 0 or not match or match.group(1).strip() != device_id:
                raise HttpError(400, "security/Bad Request",
                                "The certificate signing request must name the device id "
                                "as its common name.")
            signed = common.openssl("x509", "-req", "-in", work + "/req.csr", "-CA", ca,
                                    "-CAkey", key, "-set_serial", str(int.from_bytes(os.urandom(7), "big")),
                                    "-days", str(days), "-out", work + "/dev.pem")
            if signed.returncode != 0:
                raise HttpError(500, "security/Internal Error", signed.stderr.strip())
            with open(work + "/dev.pem", encoding="utf-8") as handle:
                return handle.read()

    def reenroll(self, session, raw, content_type):
        """EST simple re-enrollment (RFC 7030 4.2.2; Cumulocity's certificate authority,
        POST /.well-known/est/simplereenroll): a device authenticated by the session it opened
        with its current certificate sends a PKCS#10 request (base64 DER, application/pkcs10)
        and gets the new certificate back as base64 DER PKCS#7 (certs-only), as thin-edge.io's
        `tedge cert renew c8y` (cli/certificate/c8y/renew.rs) reads it."""
        if (content_type or "").split(";")[0].strip().lower() != "application/pkcs10":
            raise HttpError(415, "security/Unsupported Media Type",
                            "The certificate signing request must be sent as application/pkcs10.")
        body = b"".join(raw.split())
        try:
            der = base64.b64decode(body, validate=True)
        except ValueError:
            raise HttpError(400, "security/Bad Request",
                            "The certificate signing request is not base64 encoded.") from None
        csr = ("-----BEGIN CERTIFICATE REQUEST-----\n"
               + "\n".join(base64.b64encode(der).decode()[i:i + 64]
                           for i in range(0, len(base64.b64encode(der)), 64))
               + "\n-----END CERTIFICATE REQUEST-----\n")
        with self.tenant.lock:
            certificate = self.sign(csr, session["device_id"], 365)
            with tempfile.TemporaryDirectory() as work:
                with open(work + "/dev.pem", "w", encoding="utf-8") as handle:
                    handle.write(certificate)
                bundle = common.openssl("crl2pkcs7", "-nocrl", "-certfile", work + "/dev.pem",
                                        "-outform", "DER", "-out", work + "/dev.p7")
                if bundle.returncode != 0:
                    raise HttpError(500, "security/Internal Error", bundle.stderr.strip())
                with open(work + "/dev.p7", "rb") as handle:
                    p7 = base64.encodebytes(handle.read())
            self.renewals.append({"device_id": session["device_id"], "time": now_iso(),
                                  "fingerprint": fingerprint(certificate)})
            log("renewed the certificate of %s" % session["device_id"])
            return 200, p7, "application/pkcs7-mime; smime-type=certs-only"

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
            days = -1 if faults.get("issue_expired_certificates") else int(
                faults.get("enrollment_validity_days") or 365)
            certificate = self.sign(csr, device_id, days)
            entry["used"] = True
            entry["enrolled_at"] = now_iso()
            log("enrolled %s" % device_id)
            return 200, {"certificate": certificate}
