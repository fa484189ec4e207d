"""neb-cumulocity-provision: Cumulocity's bulk registration file (the columns its
documentation names: ID, AUTH_TYPE=CERTIFICATES, ENROLLMENT_OTP, and NAME, TYPE, IDTYPE,
PATH, ICCID, SHELL) into each host's device settings and back; and the settings it makes
onboard a host against the simulated tenant that took the same file's passwords."""

import json
import os
import stat
import subprocess

import pytest

from host_driver import ADDRESS, Flow, NebHost, device, write_host
from sandbox_fixtures import BUILD_DIR

TOOL = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-provision")
# As in Cumulocity's documentation of the enrollment: semicolons, the columns in its order.
REGISTRATION = (
    "ID;TYPE;NAME;ICCID;IDTYPE;PATH;SHELL;AUTH_TYPE;ENROLLMENT_OTP\n"
    "gw-0001;thin-edge.io;Gateway 0001;+491555555;c8y_Serial;Plant A;1;CERTIFICATES;Q7x-9ph2-Lk4\n"
    "gw-0002;thin-edge.io;;+491555556;c8y_Serial;Plant A;1;CERTIFICATES;Rm3-0wq8-Tz7\n")


def provision(*args, input=None):
    return subprocess.run([TOOL] + list(args), input=input, capture_output=True, text=True,
                          timeout=30)


def settings(device_id, otp, children="1"):
    return {"use_child_devices": children, "location_lat": "", "location_lng": "",
            "location_alt": "", "device_id": device_id, "onboarding_mode": "1",
            "one_time_password": otp}


def test_a_registration_file_becomes_each_hosts_settings_and_back(tmp_path):
    done = provision("from-csv", "-", "--address", "https://t1.example.com", input=REGISTRATION)
    assert done.returncode == 0, done.stderr
    hosts = json.loads(done.stdout)
    assert hosts == [
        {"name": "Gateway 0001", "address": "https://t1.example.com",
         "settings": settings("gw-0001", "Q7x-9ph2-Lk4")},
        {"name": "gw-0002", "address": "https://t1.example.com",
         "settings": settings("gw-0002", "Rm3-0wq8-Tz7")}]

    # One file per host, readable by its owner only (it holds the password).
    out = tmp_path / "hosts"
    done = provision("from-csv", "-", "--address", "https://t1.example.com", "--children", "0",
                     "--out", str(out), input=REGISTRATION.replace(";", ","))
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == ["gw-0001.json", "gw-0002.json"]
    one = json.loads((out / "gw-0001.json").read_text())
    assert one["settings"] == settings("gw-0001", "Q7x-9ph2-Lk4", children="0")
    assert stat.S_IMODE(os.stat(out / "gw-0001.json").st_mode) == 0o600

    # The reverse gives a file Cumulocity takes, which reads back to the same hosts.
    listing = tmp_path / "hosts.json"
    listing.write_text(json.dumps(hosts))
    done = provision("to-csv", str(listing), "--path", "Plant A")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "ID;AUTH_TYPE;ENROLLMENT_OTP;NAME;TYPE;IDTYPE;PATH\n"
        "gw-0001;CERTIFICATES;Q7x-9ph2-Lk4;Gateway 0001;thin-edge.io;c8y_Serial;Plant A\n"
        "gw-0002;CERTIFICATES;Rm3-0wq8-Tz7;gw-0002;thin-edge.io;c8y_Serial;Plant A\n")
    again = provision("from-csv", "-", "--address", "https://t1.example.com", input=done.stdout)
    assert [h["settings"] for h in json.loads(again.stdout)] == [h["settings"] for h in hosts]


def test_missing_passwords_are_made_and_kept_in_the_host_list(tmp_path):
    listing = tmp_path / "hosts.json"
    listing.write_text(json.dumps([{"device_id": "gw-1"}, {"device_id": "gw-2",
                                                           "one_time_password": "kept"}]))
    done = provision("to-csv", str(listing), "--generate-passwords")
    assert done.returncode == 0, done.stderr
    hosts = json.loads(listing.read_text())
    made = hosts[0]["one_time_password"]
    assert 16 <= len(made) <= 32 and hosts[1]["one_time_password"] == "kept"
    assert done.stdout.splitlines()[1:] == ["gw-1;CERTIFICATES;%s;gw-1;thin-edge.io;c8y_Serial;" % made,
                                            "gw-2;CERTIFICATES;kept;gw-2;thin-edge.io;c8y_Serial;"]
    assert stat.S_IMODE(os.stat(listing).st_mode) == 0o600


@pytest.mark.parametrize("text, problem", [
    ("", "the file is empty"),
    ("ID;NAME\ngw-1;x\n", "the header lacks the column(s) AUTH_TYPE, ENROLLMENT_OTP"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP\ngw-1;BASIC;p\n", "line 2: AUTH_TYPE is 'BASIC'"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP\ngw-1;CERTIFICATES;\n", "line 2: the one-time password of gw-1 is empty"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP\ngw-1;CERTIFICATES;%s\n" % ("x" * 33), "longer than 32 characters"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP\ngw-1;CERTIFICATES;a\ngw-1;CERTIFICATES;b\n",
     "line 3: the device ID gw-1 is already on line 2"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP;IDTYPE\ngw-1;CERTIFICATES;a;c8y_IMEI\n", "IDTYPE is 'c8y_IMEI'"),
    ("ID;AUTH_TYPE;ENROLLMENT_OTP\n;CERTIFICATES;a\n", "line 2: the device ID is empty"),
], ids=["empty", "columns", "auth-type", "no-password", "long-password", "duplicate", "id-type",
        "no-id"])
def test_a_file_cumulocity_or_the_plugin_would_refuse_is_named_and_nothing_written(tmp_path, text,
                                                                                   problem):
    out = tmp_path / "hosts"
    done = provision("from-csv", "-", "--address", "https://t1.example.com", "--out", str(out),
                     input=text)
    assert done.returncode == 1 and done.stdout == ""
    assert problem in done.stderr, done.stderr
    assert not out.exists()


def test_the_settings_it_makes_onboard_a_host(sandbox, build):
    """The file's passwords registered in the tenant, the host configured from its output:
    the host onboards and its values arrive."""
    registration = "ID;AUTH_TYPE;ENROLLMENT_OTP;NAME\nneb-flt-7;CERTIFICATES;prov-otp-7;Line 7\n"
    done = provision("from-csv", "-", "--address", ADDRESS, input=registration)
    assert done.returncode == 0, done.stderr
    [host] = json.loads(done.stdout)
    for line in registration.splitlines()[1:]:
        device_id, _, otp, _ = line.split(";")
        assert sandbox.run(["c8y-register-otp", device_id, otp]).returncode == 0
    connector = device(external_id="neb-flt-7", otp="unused")
    connector["address"], connector["name"] = host["address"], host["name"]
    connector["settings"] = host["settings"]
    write_host(sandbox, [connector])
    neb = NebHost(sandbox, build)
    neb.init()
    neb.drain()
    Flow(sandbox, neb).send_ok()
    assert sandbox.device("neb-flt-7") is not None
    neb.close()
