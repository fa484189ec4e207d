"""Tenant users and the caller's own tenant, as Cumulocity's REST documentation defines
them under "Users" (/user/currentUser; basic authentication as "[tenant/]user:password")
and "Tenants" (/tenant/currentTenant)."""

import base64
import hashlib
import hmac
import os

from .rest import TENANT_ID, HttpError, media


def device_user(session):
    """The tenant user a device session acts as: Cumulocity's device_<external id>."""
    return "device_" + session["device_id"]


class Users:
    def __init__(self, tenant):
        self.tenant = tenant
        self.users = {}

    def add(self, name, password):
        salt = os.urandom(16)
        self.users[name] = {"salt": salt, "hash": hashlib.sha256(salt + password.encode()).digest()}

    def authenticate(self, auth):
        """The tenant user named by a basic authorization header ("[tenant/]user:password")."""
        try:
            name, _, password = base64.b64decode(auth[6:], validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            name, password = "", ""
        tenant, slash, bare = name.partition("/")
        if slash and tenant == TENANT_ID:
            name = bare
        entry = self.users.get(name)
        if entry is None or not hmac.compare_digest(
                entry["hash"], hashlib.sha256(entry["salt"] + password.encode()).digest()):
            raise HttpError(401, "security/Unauthorized", "Invalid credentials! : Bad credentials")
        return name

    @staticmethod
    def rest(method, parts, caller, base):
        """/tenant/currentTenant and /user/currentUser; None for any other path."""
        if parts == ["tenant", "currentTenant"] and method == "GET":
            return 200, {"name": TENANT_ID, "domainName": caller["tenant"] or base.split("//", 1)[1],
                         "allowCreateTenants": False, "customProperties": {},
                         "self": base + "/tenant/currentTenant"}, media("currentTenant")
        if parts == ["user", "currentUser"] and method == "GET":
            return 200, {"id": caller["user"], "userName": caller["user"], "enabled": True,
                         "self": base + "/user/currentUser"}, media("currentUser")
        return None
