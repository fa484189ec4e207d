"""The thin-edge.io and Cumulocity stand-ins on the paths the plug-in uses."""

import json
import re
import subprocess
import time

import pytest

from standin_helpers import (CERT, KEY, P, PREFIX, configure_profile, curl_status, enroll,
                             install_service_manager, onboard, pub, wait_mapper_connected)

def mapper_log(sb):
    return sb.read_file("/var/log/services/tedge-mapper-c8y@%s.log" % P) or ""


MAPPER_PROBE = ("pgrep -af \"tedge-mapper[^\\n]*c8y[^\\n]*(--profile[ =]%s|%s)\" 2>/dev/null" % (P, P))


def test_config_profiles(sandbox):
    configure_profile(sandbox, "neb-1")
    sandbox.run("tedge config set c8y.url other.sim.c8y", check=True)
    listing = sandbox.run("tedge config list 'c8y.profiles.%s.' 2>/dev/null" % P)
    lines = listing.stdout.splitlines()
    assert "c8y.profiles.%s.url=demo.sim.c8y" % P in lines
    assert "c8y.profiles.%s.device.id=neb-1" % P in lines
    assert "c8y.profiles.%s.bridge.topic_prefix=%s" % (P, PREFIX) in lines
    assert "c8y.profiles.%s.proxy.bind.port=18001" % P in lines
    assert all(line.startswith("c8y.profiles.%s." % P) for line in lines)
    assert sandbox.run("tedge config get c8y.url --profile %s" % P).stdout.strip() == "demo.sim.c8y"
    assert sandbox.run("tedge config get c8y.url").stdout.strip() == "other.sim.c8y"
    assert "c8y.url=other.sim.c8y" in sandbox.run("tedge config list").stdout.splitlines()
    assert sandbox.run("tedge config get c8y.proxy.bind.port --profile other").stdout.strip() == "8001"
    # Values stay text: a numeric device id keeps its leading zeros.
    sandbox.run("tedge config set c8y.device.id 007 --profile other", check=True)
    assert sandbox.run("tedge config get c8y.device.id --profile other").stdout.strip() == "007"
    unset = sandbox.run("tedge config get c8y.url --profile other")
    assert unset.returncode == 1 and unset.stdout == "" and "not set" in unset.stderr


@pytest.mark.parametrize("key, value, fragment", [
    ("c8y.url", "https://demo.sim.c8y", "contains scheme"),
    ("c8y.proxy.bind.port", "eighteen", "invalid digit"),
    ("c8y.no.such.key", "x", "unknown configuration key"),
])
def test_config_rejects_bad_values(sandbox, key, value, fragment):
    result = sandbox.run("tedge config set %s %s --profile %s 2>&1" % (key, value, P))
    assert result.returncode == 1
    assert "Error:" in result.stdout and fragment in result.stdout
    assert sandbox.run("tedge config list c8y.profiles.").stdout.strip() == ""


def test_config_list_prints_every_key_with_a_value_and_derives_device_ids(sandbox):
    """thin-edge.io lists every readable key with a value, defaults and derived values
    included; a profile's device id is its certificate's common name, else its device.id
    setting, else the gateway's; --all adds the keys without a value after a blank line."""
    def listing(*options):
        return sandbox.run("tedge config list %s" % " ".join(options)).stdout

    lines = listing().splitlines()
    for line in ("c8y.bridge.topic_prefix=c8y", "c8y.proxy.bind.port=8001",
                 "c8y.device.cert_path=/etc/tedge/device-certs/tedge-certificate.pem",
                 "c8y.topics=te/+/+/+/+,te/+/+/+/+/twin/+,te/+/+/+/+/m/+,te/+/+/+/+/e/+,"
                 "te/+/+/+/+/a/+,te/+/+/+/+/status/health", "mqtt.client.port=1883"):
        assert line in lines
    assert not [line for line in lines if line.startswith(("c8y.url=", "c8y.device.id="))]
    tail = listing("--all").split("\n\n", 1)[1].splitlines()
    assert "c8y.url=" in tail and "c8y.device.id=" in tail

    cases = [  # (what is configured, default profile's id, profile fleet's id)
        ("device.id only", [("device.id", "gw-set")], "gw-set", None),
        ("profile's own id", [("c8y.profiles.fleet.url", "demo.sim.c8y"),
                              ("c8y.profiles.fleet.device.id", "fleet-set")], "gw-set", "fleet-set"),
        ("a named profile without an id takes the gateway's",
         [("c8y.profiles.fleet.device.id", None)], "gw-set", "gw-set"),
    ]
    for what, settings, default_id, fleet_id in cases:
        for key, value in settings:
            sandbox.run("tedge config " + (("set %s %s" % (key, value)) if value else
                                           "unset " + key), check=True)
        lines = listing().splitlines()
        assert ("c8y.device.id=%s" % default_id) in lines, what
        assert (fleet_id is None or "c8y.profiles.fleet.device.id=%s" % fleet_id in lines), what
    # The certificate's common name wins over every setting, for the profiles that use it
    # (the default certificate path is the gateway's) and for device.id itself.
    sandbox.run("sudo tedge cert create c8y --device-id gw-cert", check=True)
    lines = listing().splitlines()
    for line in ("device.id=gw-cert", "c8y.device.id=gw-cert", "c8y.profiles.fleet.device.id=gw-cert"):
        assert line in lines
    assert sandbox.run("tedge config get c8y.device.id").stdout.strip() == "gw-cert"
    assert "c8y.profiles.fleet.url=demo.sim.c8y" in listing("fleet.url").splitlines()


def test_connect_refuses_a_profile_whose_certificate_names_the_device_of_another(sandbox):
    """The default profile keeps its device id only in its certificate; a named profile of
    the same tenant configured with that id is refused, the default one connected or not."""
    sandbox.run("sudo tedge cert create c8y --device-id gw-cert", check=True)
    sandbox.run("tedge config set c8y.url demo.sim.c8y", check=True)
    configure_profile(sandbox, "gw-cert")
    result = sandbox.run("tedge connect c8y --profile %s" % P)
    assert result.returncode == 1
    assert ("c8y.url, c8y.profiles.%s.url are set to the same value, but so are c8y.device.id, "
            "c8y.profiles.%s.device.id" % (P, P)) in result.stderr, result.stderr


def test_otp_download_signs_with_the_tenant_ca(sandbox):
    configure_profile(sandbox, "neb-otp")
    result = enroll(sandbox, "neb-otp")
    assert result.returncode == 0
    assert result.stderr.strip() == "Certificate downloaded successfully"
    issuer = sandbox.run("openssl x509 -in %s -noout -issuer -subject -checkend 0" % CERT)
    assert "tenant-ca" in issuer.stdout and "CN = neb-otp" in issuer.stdout
    assert sandbox.run("test -s %s" % KEY).returncode == 0
    # A one-time password works once.
    again = sandbox.run("tedge cert download c8y --device-id neb-otp --one-time-password otp-neb-otp "
                        "--url demo.sim.c8y --profile %s --max-timeout 0s 2>&1" % P)
    assert again.returncode == 1 and "401 Unauthorized" in again.stdout
    assert "demo.sim.c8y" in sandbox.state()["tenants"]


DOWNLOAD = ("tedge cert download c8y --device-id neb-x --url demo.sim.c8y --profile %s "
            "--max-timeout 0s" % P)
GAVE_UP = "error: Maximum timeout elapsed. No certificate has been downloaded"


@pytest.mark.parametrize("setup, otp, status", [
    (lambda sb: None, "wrong",
     "401 Unauthorized: Invalid credentials! The one-time password is wrong or has expired."),
    (lambda sb: sb.expire_enrollment("neb-x"), "otp-neb-x",
     "401 Unauthorized: Invalid credentials! The one-time password is wrong or has expired."),
    (lambda sb: sb.set_faults(tenant_keypair_missing=True), "otp-neb-x",
     "500 Internal Server Error: Failed to retrieve tenant keypair. Certificate Authority feature "
     "is not enabled for the tenant."),
    (lambda sb: sb.set_faults(cloud_down=True), "otp-neb-x",
     "503 Service Unavailable: Cumulocity is not reachable."),
])
def test_otp_download_failures(sandbox, setup, otp, status):
    # Every answer but a certificate is "not registered yet" (download.rs); with no time
    # left the tool gives up after the first attempt.
    configure_profile(sandbox, "neb-x")
    sandbox.add_enrollment("neb-x", "otp-neb-x")
    setup(sandbox)
    result = sandbox.run("%s --one-time-password %s" % (DOWNLOAD, otp))
    assert result.returncode == 1
    assert result.stdout == ""
    first = result.stderr.splitlines()[0]
    assert first.startswith("error: The device neb-x is not registered yet on demo.sim.c8y: ")
    assert first.endswith(status), first
    assert result.stderr.splitlines()[1:] == [GAVE_UP]
    assert sandbox.run("test -e %s" % CERT).returncode != 0


@pytest.mark.parametrize("command, downloaded", [
    # The password in the environment variable, as the real tool reads it.
    ("DEVICE_ONE_TIME_PASSWORD=otp-neb-x " + DOWNLOAD, True),
    # sudo keeps it only when told to (env_reset).
    ("DEVICE_ONE_TIME_PASSWORD=otp-neb-x sudo --preserve-env=DEVICE_ONE_TIME_PASSWORD "
     + DOWNLOAD, True),
    ("DEVICE_ONE_TIME_PASSWORD=otp-neb-x sudo " + DOWNLOAD, False),
    # The option wins over the variable.
    ("DEVICE_ONE_TIME_PASSWORD=wrong " + DOWNLOAD + " -p otp-neb-x", True),
    ("DEVICE_ONE_TIME_PASSWORD=otp-neb-x " + DOWNLOAD + " --one-time-password wrong", False),
])
def test_otp_download_password_sources(sandbox, command, downloaded):
    configure_profile(sandbox, "neb-x")
    sandbox.add_enrollment("neb-x", "otp-neb-x")
    result = sandbox.run(command)
    assert (result.returncode == 0) == downloaded, result.stderr
    assert (sandbox.run("test -s %s" % CERT).returncode == 0) == downloaded
    [call] = [t for t in sandbox.tool_trace() if t["argv"][:2] == ["cert", "download"]]
    assert "otp-neb-x" not in json.dumps(call)


def test_otp_download_retries_until_the_device_is_registered(sandbox):
    configure_profile(sandbox, "neb-r")
    download = sandbox.popen("DEVICE_ONE_TIME_PASSWORD=otp-neb-r tedge cert download c8y "
                             "--device-id neb-r --url demo.sim.c8y --profile %s "
                             "--retry-every 1s --max-timeout 30s" % P,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = download.stderr.readline().rstrip("\n")
        sandbox.add_enrollment("neb-r", "otp-neb-r")
        rest = download.stderr.read()
        download.wait(timeout=30)
    finally:
        if download.poll() is None:
            download.kill()
    assert first.startswith("error: The device neb-r is not registered yet on demo.sim.c8y: "
                            "401 Unauthorized")
    lines = rest.splitlines()
    assert lines[0] == "warning: Will retry in 1 seconds"
    assert lines[-1] == "Certificate downloaded successfully"
    assert download.returncode == 0
    assert sandbox.run("test -s %s" % CERT).returncode == 0


def test_otp_download_gives_up_after_the_maximum_time(sandbox):
    configure_profile(sandbox, "neb-x")
    result = sandbox.run("DEVICE_ONE_TIME_PASSWORD=wrong tedge cert download c8y --device-id "
                         "neb-x --url demo.sim.c8y --profile %s --retry-every 1s "
                         "--max-timeout 1500ms" % P)
    refused = ("error: The device neb-x is not registered yet on demo.sim.c8y: 401 Unauthorized: "
               "Invalid credentials! The one-time password is wrong or has expired.")
    # Attempts at 0 s, 1 s and 2 s: the limit is judged after each attempt.
    assert result.stderr.splitlines() == [refused, "warning: Will retry in 1 seconds",
                                          refused, "warning: Will retry in 1 seconds",
                                          refused, GAVE_UP]
    assert result.returncode == 1


@pytest.mark.parametrize("option, value, valid", [
    ("--max-timeout", "0ms", True),
    ("--max-timeout", "0m 0s", True),
    ("--retry-every", "500ms", True),
    ("--max-timeout", "8", False),
    ("--retry-every", "soon", False),
    ("--max-timeout", "", False),
])
def test_otp_download_durations(sandbox, option, value, valid):
    limit = "" if option == "--max-timeout" else " --max-timeout 0s"
    result = sandbox.run("tedge cert download c8y --device-id neb-x -p wrong --url demo.sim.c8y "
                         "--profile %s %s '%s'%s" % (P, option, value, limit))
    if valid:
        assert "not registered yet" in result.stderr and result.returncode == 1, result.stderr
    else:
        assert result.returncode == 2
        assert result.stderr.startswith("error: invalid value '%s' for '%s <" % (value, option))


def test_otp_download_help_names_its_options(sandbox):
    result = sandbox.run("tedge cert download c8y --help")
    assert result.returncode == 0
    for option in ("--device-id <ID>", "--one-time-password <ONE_TIME_PASSWORD>",
                   "--retry-every <RETRY_EVERY>", "--max-timeout <MAX_TIMEOUT>"):
        assert option in result.stdout


def test_sudo_resets_the_environment_and_keeps_what_it_is_told(sandbox):
    result = sandbox.run("KEPT=1 DROPPED=2 ALSO=3 LC_TIME=C.UTF-8 PATH=/usr/bin:/bin:/usr/local/bin "
                         "sudo --preserve-env=KEPT,ALSO env")
    env = dict(line.split("=", 1) for line in result.stdout.splitlines())
    assert env["KEPT"] == "1" and env["ALSO"] == "3" and "DROPPED" not in env
    assert env["PATH"] == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    assert env["LANG"] == "C.UTF-8" and env["LC_TIME"] == "C.UTF-8"
    assert env["USER"] == "root" and env["SUDO_COMMAND"] == "env"
    assert "EDGE_SANDBOX" not in env
    everything = sandbox.run("DROPPED=2 sudo -E env").stdout.splitlines()
    assert "DROPPED=2" in everything


def test_sudo_runs_the_command_in_its_own_session_and_relays_term(sandbox):
    # The command's session differs from the caller's (use_pty); a SIGTERM to sudo ends
    # the command, a SIGTERM to the caller's process group alone would not reach it.
    script = ("sudo sh -c 'ps -o sid= -p $$ > /tmp/sid; "
              "exec sleep 60' & sudo=$!; "
              "for _ in $(seq 50); do [ -s /tmp/sid ] && break; sleep 0.1; done; "
              "ps -o sid= -p $$; cat /tmp/sid; kill -TERM $sudo; wait $sudo; echo status=$?; "
              "sleep 0.2; pgrep -x sleep || echo gone")
    lines = [line.strip() for line in sandbox.run(script, timeout=30).stdout.splitlines()]
    caller, command = lines[0], lines[1]
    assert caller != command
    assert lines[2] == "status=143" and lines[3] == "gone"


def test_expired_certificate_fault(sandbox):
    configure_profile(sandbox, "neb-old")
    sandbox.set_faults(issue_expired_certificates=True)
    assert enroll(sandbox, "neb-old").returncode == 0
    check = sandbox.run("openssl x509 -in %s -noout -checkend 0" % CERT)
    assert check.returncode == 1
    sandbox.run("mosquitto -d -c /etc/mosquitto/mosquitto.conf", check=True)
    connect = sandbox.run("tedge connect c8y --profile %s" % P)
    assert connect.returncode == 1 and "expired" in connect.stderr


def test_manual_certificate_needs_trust_then_connects_with_systemd(make_sandbox):
    sb = make_sandbox(systemd=True)
    configure_profile(sb, "neb-manual")
    created = sb.run("tedge cert create c8y --device-id neb-manual --profile %s 2>&1" % P)
    assert created.returncode == 0 and sb.run("test -s %s -a -s %s" % (CERT, KEY)).returncode == 0
    twice = sb.run("tedge cert create c8y --device-id neb-manual --profile %s 2>&1" % P)
    assert twice.returncode == 1 and "already exists" in twice.stdout

    refused = sb.run("tedge connect c8y --profile %s" % P)
    assert refused.returncode == 1 and "not trusted" in refused.stderr
    assert sb.run("test -e /etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % P).returncode != 0

    sb.trust_certificate(CERT)
    connect = sb.run("tedge connect c8y --profile %s" % P)
    assert connect.returncode == 0, connect.stderr
    for step in ("Restarting mosquitto service... \u2713", "Enabling tedge-mapper-c8y@%s... \u2713" % P,
                 "Verifying device is connected to cloud... \u2713"):
        assert step in connect.stderr
    assert sb.run("test -s /etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % P).returncode == 0
    assert sb.run("systemctl is-active tedge-mapper-c8y@%s" % P).stdout.strip() == "active"
    assert sb.run("systemctl is-active tedge-agent").stdout.strip() == "active"
    assert "tedge-mapper c8y --profile %s" % P in sb.run(MAPPER_PROBE).stdout
    assert sb.run("pgrep -x tedge-agent").stdout.strip()

    test = sb.run("tedge connect c8y --test --profile %s" % P)
    assert (test.returncode, test.stderr.strip()) == (0, "Connection check to c8y cloud is successful.")
    again = sb.run("tedge connect c8y --profile %s 2>&1" % P)
    assert again.returncode == 1 and "Connection is already established" in again.stdout

    disconnect = sb.run("tedge disconnect c8y --profile %s 2>&1" % P)
    assert disconnect.returncode == 0
    assert sb.run("systemctl is-active tedge-mapper-c8y@%s" % P).stdout.strip() == "inactive"
    after = sb.run("tedge connect c8y --test --profile %s 2>&1" % P)
    assert after.returncode == 1 and "error: Device is not connected to Cumulocity cloud" in after.stdout
    twice = sb.run("tedge disconnect c8y --profile %s 2>&1" % P)
    assert "already disconnected" in twice.stdout


def test_connect_in_container_fails_on_the_service_manager(sandbox):
    configure_profile(sandbox, "neb-box")
    assert enroll(sandbox, "neb-box").returncode == 0
    result = sandbox.run("tedge connect c8y --profile %s 2>&1" % P)
    assert result.returncode == 1
    assert 'Service command <"/bin/systemctl restart mosquitto"> failed' in result.stdout
    # The bridge configuration written before the failure is left in place.
    assert sandbox.run("test -s /etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % P).returncode == 0
    not_healthy = ("error: Failed to verify device is connected to Cumulocity: "
                   "Connection to Cumulocity is not healthy")
    test = sandbox.run("tedge connect c8y --test --profile %s 2>&1" % P)
    assert test.returncode == 1 and not_healthy in test.stdout
    # The test goes through the mapper's bridge: a broker alone is not enough.
    sandbox.run("mosquitto -d -c /etc/mosquitto/mosquitto.conf", check=True)
    test = sandbox.run("tedge connect c8y --test --profile %s 2>&1" % P)
    assert test.returncode == 1 and not_healthy in test.stdout
    sandbox.run("tedgectl start tedge-mapper-c8y@%s" % P, check=True)
    test = sandbox.run("tedge connect c8y --test --profile %s 2>&1" % P)
    assert test.returncode == 0 and "successful" in test.stdout
    sandbox.set_faults(cloud_down=True)
    test = sandbox.run("tedge connect c8y --test --profile %s 2>&1" % P)
    assert test.returncode == 1 and "error:" in test.stdout


def test_connect_uses_system_toml_and_reports_a_failing_mapper_start(sandbox):
    configure_profile(sandbox, "neb-shim")
    assert enroll(sandbox, "neb-shim").returncode == 0
    install_service_manager(sandbox)
    # A service manager that cannot start the mapper.
    sandbox.run("sed -i 's/^exec tedgectl/[ \"$action\" = restart ] \\&\\& [[ \"$service\" == tedge-mapper-* ]] \\&\\& exit 3\\nexec tedgectl/' /usr/local/bin/test-service-manager", check=True)
    result = sandbox.run("tedge connect c8y --profile %s 2>&1" % P)
    assert result.returncode == 1
    assert "tedge-mapper-c8y@%s" % P in result.stdout
    assert re.search(r"restart tedge-mapper-c8y@%s\"> failed with code: 3" % P, result.stdout)
    assert sandbox.run("pgrep -x mosquitto").stdout.strip()


def test_measurements_alarms_events_and_children_reach_the_cloud(sandbox):
    onboard(sandbox, "neb-data")
    # A child's data before its registration is held by the mapper, then sent.
    pub(sandbox, "te/device/Boiler_1///m/Temp", '{"Temp":21.5}')
    pub(sandbox, "te/device/Boiler_1//", json.dumps(
        {"@type": "child-device", "@id": "neb-data:device:Boiler_1", "name": "Boiler 1",
         "type": "NEB Plugin"}), retain=True)
    pub(sandbox, "te/device/main///m/", '{"Load":{"cpu":12,"mem":40},"time":1700000000.5}')
    sandbox.run("tedge mqtt pub -r 'te/device/main///a/HighTemp' '{\"text\":\"too hot\",\"severity\":\"major\"}'", check=True)
    sandbox.run("tedge mqtt pub -r 'te/device/Boiler_1///a/NoSeverity' '{\"text\":\"odd\"}'", check=True)
    pub(sandbox, "te/device/main///e/c8y_LocationUpdate", json.dumps(
        {"text": "Location update", "c8y_Position": {"lat": 1.5, "lng": 2.5}}))
    pub(sandbox, "te/device/main///twin/c8y_Position", '{"lat":1.5,"lng":2.5}')

    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 2 and len(s["alarms"]) >= 2
                             and s["events"] and "c8y_Position" in sandbox.device("neb-data", s)
                             and s, what="forwarded data")
    child = sandbox.device("neb-data:device:Boiler_1", state)
    main = sandbox.device("neb-data", state)
    assert (child["name"], child["type"], child["parent"]) == ("Boiler 1", "NEB Plugin", main["id"])
    temp = sandbox.measurements("neb-data:device:Boiler_1", state=state)
    assert [m["Temp"] for m in temp] == [{"Temp": {"value": 21.5}}] and temp[0]["type"] == "Temp"
    load = sandbox.measurements("neb-data", state=state)[0]
    assert load["type"] == "ThinEdgeMeasurement"
    assert load["Load"] == {"cpu": {"value": 12}, "mem": {"value": 40}}
    assert load["time"].startswith("2023-11-14T22:13:20.5")
    high = sandbox.alarms("neb-data", "HighTemp", state=state)[0]
    assert (high["severity"], high["text"], high["status"]) == ("MAJOR", "too hot", "ACTIVE")
    assert sandbox.alarms("neb-data:device:Boiler_1", "NoSeverity", state=state)[0]["severity"] == "MINOR"
    event = state["events"][0]
    assert (event["type"], event["text"], event["c8y_Position"]) == (
        "c8y_LocationUpdate", "Location update", {"lat": 1.5, "lng": 2.5})
    assert main["c8y_Position"] == {"lat": 1.5, "lng": 2.5}
    assert "demo.sim.c8y" in state["tenants"]

    # An empty retained message clears the alarm.
    pub(sandbox, "te/device/main///a/HighTemp", "", retain=True)
    sandbox.wait_for(lambda s: sandbox.alarms("neb-data", "HighTemp", "CLEARED", s),
                     what="cleared alarm")


def test_child_data_waits_for_the_agents_registration_and_the_mapper_names_the_child(sandbox):
    onboard(sandbox, "neb-auto")
    # Neither the profile's SmartREST registration nor a running agent without a main
    # device id registers the child with the mapper: its data stays on the gateway.
    pub(sandbox, PREFIX + "/s/us", "101,neb-auto:device:Pump_2,Pump 2,NEB Plugin,false")
    pub(sandbox, "te/device/Pump_2///m/Flow", '{"Flow":1}')
    sandbox.wait_for(lambda s: "holding data of device/Pump_2//" in mapper_log(sandbox), what="held data")
    time.sleep(1)
    assert sandbox.measurements("neb-auto:device:Pump_2") == []

    # The agent registers a child on its first data without an external id: the mapper
    # names it after its own device id, whatever the agent's main device id is.
    sandbox.run("tedge config set device.id gw-default", check=True)
    sandbox.run("tedgectl restart tedge-agent", check=True)
    sandbox.wait_for(lambda s: pub(sandbox, "te/device/Pump_2///m/Flow", '{"Flow":2}') or
                     sandbox.measurements("neb-auto:device:Pump_2", state=s), what="agent registration")
    flows = [m["Flow"]["Flow"]["value"] for m in sandbox.measurements("neb-auto:device:Pump_2")]
    assert flows[:2] == [1, 2]
    assert sandbox.device("gw-default:device:Pump_2") is None
    registration = sandbox.run("tedge mqtt sub 'te/device/Pump_2//' --count 1 --no-topic").stdout
    assert json.loads(registration) == {"@parent": "device/main//", "@type": "child-device",
                                        "name": "Pump_2"}
    twin = sandbox.run("tedge mqtt sub 'te/device/Pump_2///twin/name' --count 1 --no-topic").stdout
    assert json.loads(twin) == "Pump_2"

    # With auto-registration off, a new child's data is held again.
    sandbox.run("tedge config set agent.entity_store.auto_register false", check=True)
    sandbox.run("tedgectl restart tedge-agent", check=True)
    time.sleep(1)
    pub(sandbox, "te/device/Fan_3///m/Speed", '{"Speed":5}')
    time.sleep(2)
    assert sandbox.device("gw-default:device:Fan_3") is None


def test_mapper_keeps_its_session_qos1_survives_a_restart_and_qos0_does_not(sandbox):
    onboard(sandbox, "neb-qos")
    service = "tedge-mapper-c8y@" + P
    sandbox.run("tedgectl stop " + service, check=True)
    sandbox.wait_for(lambda s: not sandbox.run(MAPPER_PROBE).stdout.strip(), what="mapper stopped")
    sandbox.run("tedge mqtt pub 'te/device/main///m/' '{\"Kept\":1}'", check=True)
    sandbox.run("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t 'te/device/main///m/' -m '{\"Kept\":2}'",
                check=True)
    pub(sandbox, "te/device/main///m/", '{"Lost":3}')
    sandbox.run("tedgectl start " + service, check=True)
    state = sandbox.wait_for(lambda s: len(sandbox.measurements("neb-qos", state=s)) >= 2 and s,
                             what="queued measurements")
    time.sleep(1)
    sent = [m for m in sandbox.measurements("neb-qos") if "Lost" in m or "Kept" in m]
    assert [m.get("Kept", m.get("Lost")) for m in sent] == [{"Kept": {"value": 1}},
                                                            {"Kept": {"value": 2}}], state


@pytest.mark.parametrize("payload, member", [
    ('{"On":true,"Temp":1}', "On"),
    ('{"Gone":null,"Temp":1}', "Gone"),
    ('{"G":{"a":1,"b":"x"},"Temp":1}', "b"),
])
def test_mapper_refuses_a_whole_measurement_with_a_boolean_null_or_text_in_a_group(sandbox, payload, member):
    onboard(sandbox, "neb-bool")
    pub(sandbox, "te/device/main///m/Bad", payload)
    pub(sandbox, "te/device/main///m/Good", '{"Temp":2,"Note":"text is skipped"}')
    state = sandbox.wait_for(lambda s: sandbox.measurements("neb-bool", state=s) and s, what="good")
    assert [(m["type"], m["Temp"]) for m in sandbox.measurements("neb-bool", state=state)] == \
        [("Good", {"Temp": {"value": 2}})]
    log = mapper_log(sandbox)
    assert "ERROR measurement on te/device/main///m/Bad not sent: the member \"%s\"" % member in log


def test_service_health_reaches_the_cloud(sandbox):
    onboard(sandbox, "neb-sync")
    name = "tedge-mapper-bridge-c8y_" + P
    topic = "te/device/main/service/" + name
    pub(sandbox, topic, json.dumps({"@parent": "device/main//", "@type": "service",
                                    "name": name, "type": "service"}), retain=True)
    pub(sandbox, topic + "/status/health", '{"pid":42,"status":"up","time":1.5}', retain=True)
    service = sandbox.wait_for(
        lambda s: (sandbox.device("neb-sync:device:main:service:" + name, s) or {}).get("status") == "up"
        and sandbox.device("neb-sync:device:main:service:" + name, s), what="service health")
    assert service["kind"] == "service" and service["name"] == name


def test_proxy_serves_identity_and_inventory(sandbox):
    onboard(sandbox, "neb proxy:1")
    ext = "neb%20proxy%3A1"
    body = sandbox.run("curl -sf http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/%s" % ext)
    mo_id = json.loads(body.stdout)["managedObject"]["id"]
    assert curl_status(sandbox, "GET", "/c8y/identity/externalIds/c8y_Serial/missing") == "404"
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + mo_id,
                       {"c8y_RequiredAvailability": {"responseInterval": 60}, "name": "x"}) == "200"
    # select is no query parameter of the inventory: the whole object comes back.
    select = sandbox.run("curl -sf 'http://127.0.0.1:18001/c8y/inventory/managedObjects/%s"
                         "?select=c8y_RequiredAvailability'" % mo_id)
    whole = json.loads(select.stdout)
    assert whole["c8y_RequiredAvailability"] == {"responseInterval": 60}
    assert (whole["id"], whole["name"], whole["owner"]) == (mo_id, "x", "device_neb proxy:1")
    assert "c8y_IsDevice" in whole and "childDevices" in whole
    # ... and the tenant's request log says that it did not simulate select.
    logged = [r for r in sandbox.state()["requests"] if "select=" in r["path"]]
    assert [r["ignored"] for r in logged] == [["select"]]
    assert curl_status(sandbox, "GET", "/c8y/inventory/managedObjects/999999") == "404"

    sandbox.fail_endpoint(r"^/inventory/managedObjects/\d+$", 500, method="PUT", times=1)
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + mo_id, {"a": 1}) == "500"
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + mo_id, {"a": 1}) == "200"
    sandbox.set_faults(cloud_down=True)
    assert curl_status(sandbox, "GET", "/c8y/identity/externalIds/c8y_Serial/" + ext) == "503"


def test_smartrest_line_that_breaks_a_rule_fails_alone(sandbox):
    """Test whether a SmartREST line the tenant refuses (a measurement value that is no
    number, an event without text) is recorded with its error while the other lines of the
    same message are taken."""
    onboard(sandbox, "neb-lines")
    pub(sandbox, PREFIX + "/s/us", "200,neb_T,T,warm\n400,neb_E\n200,neb_T,T,21.5\n400,neb_E,happened")
    state = sandbox.wait_for(lambda s: len(s["events"]) >= 1 and s["measurements"] and s, what="the good lines")
    lines = [(entry["line"], bool(entry.get("error"))) for entry in state["smartrest"]
             if entry["line"].startswith(("200,", "400,"))]
    assert lines == [("200,neb_T,T,warm", True), ("400,neb_E", True), ("200,neb_T,T,21.5", False),
                     ("400,neb_E,happened", False)]
    assert [m["neb_T"]["T"]["value"] for m in state["measurements"]] == [21.5]
    assert [e["text"] for e in state["events"]] == ["happened"]


def test_process_probes_find_and_end_the_daemons(sandbox):
    onboard(sandbox, "neb-proc")
    sandbox.run("tedgectl stop tedge-mapper-c8y@%s" % P, check=True)
    assert not sandbox.run(MAPPER_PROBE).stdout.strip()
    log = "/tmp/tedge-mapper-c8y-%s.log" % P
    sandbox.run("nohup tedge-mapper c8y --profile '%s' >> '%s' 2>&1 &" % (P, log), check=True)
    sandbox.run("sleep 1")
    lines = sandbox.run(MAPPER_PROBE).stdout.splitlines()
    assert lines == [l for l in lines if "/usr/bin/python3 /usr/local/bin/tedge-mapper c8y --profile %s" % P in l]
    assert len(lines) == 1
    assert sandbox.run("pgrep -x tedge-agent").stdout.strip()
    assert sandbox.run("pgrep -x mosquitto").stdout.strip()
    # A second mapper of the same profile refuses to run.
    second = sandbox.run("tedge-mapper c8y --profile %s" % P, timeout=20)
    assert second.returncode == 1 and "Another instance" in second.stderr
    sandbox.run("pkill -f \"tedge-mapper[^\\n]*c8y[^\\n]*(--profile[ =]%s|TEDGE_CLOUD_PROFILE=%s)\" "
                "2>/dev/null || true" % (P, P), check=True)
    sandbox.run("sleep 0.5")
    assert not sandbox.run(MAPPER_PROBE).stdout.strip()

    # Started with the profile in its environment, the mapper serves that profile.
    sandbox.run("nohup env TEDGE_CLOUD_PROFILE='%s' tedge-mapper c8y >> '%s' 2>&1 &" % (P, log), check=True)
    wait_mapper_connected(sandbox, "neb-proc")
    deadline = time.monotonic() + 10
    while curl_status(sandbox, "GET", "/c8y/identity/externalIds/c8y_Serial/neb-proc") != "200":
        assert time.monotonic() < deadline, "proxy of the environment-profile mapper"
        time.sleep(0.2)
    assert sandbox.run("cat /proc/$(pgrep -x tedge-mapper)/cmdline | tr '\\0' ' '").stdout.strip() \
        == "/usr/bin/python3 /usr/local/bin/tedge-mapper c8y"


def test_tedge_mqtt_pub_reports_a_missing_broker(sandbox):
    result = sandbox.run("tedge mqtt pub 'te/device/main///m/x' '{\"x\":1}' 2>&1")
    assert result.returncode == 1 and result.stdout.startswith("Error:")
    sandbox.run("mosquitto -d -c /etc/mosquitto/mosquitto.conf", check=True)
    sandbox.run("for i in $(seq 50); do mosquitto_pub -h 127.0.0.1 -t x -m y 2>/dev/null && break; sleep 0.1; done")
    sub = sandbox.popen("mosquitto_sub -h 127.0.0.1 -p 1883 -t 'te/#' -v -C 2 -W 5",
                        stdout=__import__("subprocess").PIPE, text=True)
    time.sleep(0.5)
    ok = sandbox.run("tedge mqtt pub 'te/device/main///m/x' 'it'\"'\"'s' 2>&1")
    assert ok.returncode == 0 and ok.stdout == ""
    sandbox.run("tedge mqtt pub -r 'te/device/main///a/y' '' 2>&1", check=True)
    out, _ = sub.communicate(timeout=10)
    assert out.splitlines() == ["te/device/main///m/x it's", "te/device/main///a/y (null)"]  # mosquitto_sub shows an empty payload so


def test_hanging_proxy_holds_requests_until_released(sandbox):
    """Test whether the hanging-proxy switch keeps a request unanswered and lets it go when released."""
    onboard(sandbox, "neb hang:1")
    url = "http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/neb%20hang%3A1"
    sandbox.hang_proxy(True)
    held = sandbox.run("curl -s -o /dev/null -w '%%{http_code}' --max-time 2 '%s'; echo \" $?\"" % url)
    assert held.stdout.split() == ["000", "28"]
    waiting = sandbox.popen("curl -s -o /dev/null -w '%%{http_code}' --max-time 20 '%s'" % url,
                            stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    assert waiting.poll() is None
    sandbox.hang_proxy(False)
    out, _ = waiting.communicate(timeout=20)
    assert out == "200"


# ----- the simulated tenant as its users and the local proxy see it -----

def proxy(sb, method, path, body=None, content_type="application/json"):
    """A request through the local proxy, as the device's own session: (status, headers, body)."""
    args = ["curl", "-s", "-D", "-", "-X", method, "http://127.0.0.1:18001/c8y" + path]
    if body is not None:
        args += ["-H", "Content-Type:" + (" " + content_type if content_type else ""),
                 "--data-binary", body]
    head, _, text = sb.run(args).stdout.replace("\r\n", "\n").partition("\n\n")
    lines = head.splitlines()
    headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), {k.lower(): v for k, v in headers.items()}, text


def main_id(sb, external_id):
    return sb.device(external_id)["id"]


@pytest.mark.parametrize("content_type, body, status", [
    pytest.param("application/json", '{"neb":1}', 200, id="json"),
    pytest.param("application/vnd.com.nsn.cumulocity.managedObject+json;charset=UTF-8", '{"neb":1}', 200,
                 id="cumulocity-media-type"),
    pytest.param(None, '{"neb":1}', 415, id="no-content-type"),
    pytest.param("text/plain", '{"neb":1}', 415, id="text-plain"),
    pytest.param("application/x-www-form-urlencoded", '{"neb":1}', 415, id="form"),
    pytest.param("application/json", '{"neb":', 422, id="broken-json"),
])
def test_proxy_passes_the_request_as_made(sandbox, content_type, body, status):
    """Test whether the proxy hands Content-Type and body to the tenant unchanged, so a request
    without a JSON content type or with a broken body is refused and stores nothing."""
    onboard(sandbox, "neb-media")
    mo_id = main_id(sandbox, "neb-media")
    got, headers, text = proxy(sandbox, "PUT", "/inventory/managedObjects/" + mo_id, body, content_type)
    assert got == status, text
    assert ("neb" in sandbox.device("neb-media")) == (status == 200)
    # The mapper PUTs its services' status as well: the caller's request is the one on the object.
    request = [r for r in sandbox.state()["requests"] if r["method"] == "PUT"
               and r["path"].split("?")[0] == "/inventory/managedObjects/" + mo_id][-1]
    assert request["headers"].get("Content-Type") == content_type
    assert "Authorization" not in request["headers"]
    if status == 200:
        assert headers["content-type"].startswith("application/vnd.com.nsn.cumulocity.managedObject+json")
        assert json.loads(text)["neb"] == 1
    else:
        assert headers["content-type"].startswith("application/vnd.com.nsn.cumulocity.error+json")


def test_proxy_passes_status_location_and_accept(sandbox):
    """Test whether a creation through the proxy answers 201 with the tenant's Location, and the
    caller's Accept header reaches the tenant."""
    onboard(sandbox, "neb-loc")
    status, headers, text = proxy(sandbox, "POST", "/inventory/managedObjects",
                                  '{"name":"Thing","type":"neb_Thing"}')
    created = json.loads(text)
    assert status == 201
    assert headers["location"].endswith("/inventory/managedObjects/" + created["id"])
    assert created["owner"] == "device_neb-loc"
    sandbox.run(["curl", "-s", "-H", "Accept: application/vnd.com.nsn.cumulocity.managedObject+json",
                 "http://127.0.0.1:18001/c8y/inventory/managedObjects/" + created["id"]], check=True)
    request = sandbox.state()["requests"][-1]
    assert request["headers"]["Accept"] == "application/vnd.com.nsn.cumulocity.managedObject+json"


def test_owner_is_read_only_and_a_device_changes_only_what_it_owns(sandbox):
    """Test whether owner keeps the creating device's user, and a device session that updates
    an object of another owner gets 403 while the tenant user may."""
    onboard(sandbox, "neb-own")
    mo_id = main_id(sandbox, "neb-own")
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + mo_id,
                       {"owner": "intruder", "neb": 1}) == "200"
    assert (sandbox.device("neb-own")["owner"], sandbox.device("neb-own")["neb"]) == ("device_neb-own", 1)

    status, foreign = sandbox.rest("POST", "/inventory/managedObjects", {"name": "Foreign", "owner": "x"})
    assert (status, foreign["owner"]) == (201, sandbox.tenant_user()["user"])
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + foreign["id"], {"neb": 1}) == "403"
    assert curl_status(sandbox, "DELETE", "/c8y/inventory/managedObjects/" + foreign["id"]) == "403"
    assert sandbox.rest("PUT", "/inventory/managedObjects/" + mo_id, {"neb": 2})[0] == 200
    # A child registered by the device is the device's own.
    pub(sandbox, PREFIX + "/s/us", "101,neb-own:device:Kid,Kid,NEB Plugin,false")
    kid = sandbox.wait_for(lambda s: sandbox.device("neb-own:device:Kid", s), what="child")
    assert kid["owner"] == "device_neb-own"
    assert curl_status(sandbox, "PUT", "/c8y/inventory/managedObjects/" + kid["id"], {"neb": 1}) == "200"


def test_tenant_user_needs_valid_basic_credentials(sandbox):
    """Test whether the tenant answers a user only with the right password, and keeps the
    device-only endpoints from users."""
    user = sandbox.tenant_user()
    assert sandbox.rest("GET", "/tenant/currentTenant") == (200, {
        "name": user["tenant"], "domainName": "127.0.0.1:18080", "allowCreateTenants": False,
        "customProperties": {}, "self": "http://127.0.0.1:18080/tenant/currentTenant"})
    url = "http://127.0.0.1:18080/inventory/managedObjects"
    for auth in (["-u", "%s:%s" % (user["user"], user["password"] + "x")],
                 ["-u", "%s/%s:%s" % ("t999", user["user"], user["password"])], []):
        assert sandbox.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"] + auth + [url]).stdout == "401"
    assert sandbox.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                        "%s:%s" % (user["user"], user["password"]), url]).stdout == "200"
    assert sandbox.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                        "%s:%s" % (user["user"], user["password"]),
                        "http://127.0.0.1:18080/_edge/operations"]).stdout == "401"
    assert user["password"] not in json.dumps(sandbox.state())


def children(sb, count, device_id="neb-page"):
    onboard(sb, device_id)
    lines = "\n".join("101,%s:device:C%d,Child %d,NEB Plugin,false" % (device_id, n, n)
                      for n in range(count))
    pub(sb, PREFIX + "/s/us", lines)
    sb.wait_for(lambda s: len(sb.device(device_id, s)["childDevices"]["references"]) == count,
                what="%d children" % count)
    return main_id(sb, device_id)


def test_collections_are_paged_with_statistics_and_links(sandbox):
    """Test whether a collection comes in pages of 5 by default, at most 2000, with statistics
    (total pages on request) and self, next and prev links that lead on."""
    mo_id = children(sandbox, 7)
    path = "/inventory/managedObjects/%s/childDevices" % mo_id
    status, first = sandbox.rest("GET", path + "?withTotalPages=true")
    assert status == 200
    assert first["statistics"] == {"currentPage": 1, "pageSize": 5, "totalPages": 2}
    assert len(first["references"]) == 5 and "prev" not in first
    assert first["references"][0]["managedObject"]["name"] == "Child 0"
    assert first["references"][0]["managedObject"]["c8y_IsDevice"] == {}
    assert first["next"] == "http://127.0.0.1:18080%s?withTotalPages=true&pageSize=5&currentPage=2" % path
    second = sandbox.rest("GET", first["next"][len("http://127.0.0.1:18080"):])[1]
    assert [r["managedObject"]["name"] for r in second["references"]] == ["Child 5", "Child 6"]
    assert second["prev"].endswith("pageSize=5&currentPage=1")
    assert sandbox.rest("GET", path + "?pageSize=2001")[1]["statistics"]["pageSize"] == 2000
    assert sandbox.rest("GET", path + "?pageSize=3&currentPage=3&withTotalElements=true")[1]["statistics"] \
        == {"currentPage": 3, "pageSize": 3, "totalElements": 7}
    assert sandbox.rest("GET", path + "?pageSize=0")[0] == 422
    everything = sandbox.rest("GET", "/inventory/managedObjects?pageSize=2000&fragmentType=c8y_IsDevice")[1]
    assert len(everything["managedObjects"]) == 8
    assert sandbox.rest("GET", "/inventory/managedObjects/count?fragmentType=c8y_IsDevice") == (200, 8)


def test_operations_alarms_events_and_measurements_by_id(sandbox):
    """Test whether an operation is created, read and updated through REST, reaches the device,
    and whether alarms, events, measurements and external ids are read, changed and deleted
    by id as the documented endpoints say."""
    onboard(sandbox, "neb-ids")
    mo_id = main_id(sandbox, "neb-ids")
    status, op = sandbox.rest("POST", "/devicecontrol/operations",
                              {"deviceId": mo_id, "description": "nothing", "neb_Nothing": {}})
    assert (status, op["status"], op["deviceId"]) == (201, "PENDING", mo_id)
    assert sandbox.rest("GET", "/devicecontrol/operations/" + op["id"])[1]["neb_Nothing"] == {}
    status, changed = sandbox.rest("PUT", "/devicecontrol/operations/" + op["id"], {"status": "SUCCESSFUL"})
    assert (status, changed["status"]) == (200, "SUCCESSFUL")
    assert sandbox.rest("PUT", "/devicecontrol/operations/" + op["id"], {"status": "DONE"})[0] == 422

    stamp = "2026-01-02T03:04:05.000Z"
    status, alarm = sandbox.rest("POST", "/alarm/alarms", {"source": {"id": mo_id}, "type": "neb_A",
                                                           "text": "a", "severity": "MAJOR", "time": stamp})
    assert status == 201
    assert sandbox.rest("PUT", "/alarm/alarms/" + alarm["id"], {"status": "ACKNOWLEDGED"})[1]["status"] \
        == "ACKNOWLEDGED"
    assert sandbox.rest("GET", "/alarm/alarms/" + alarm["id"])[1]["status"] == "ACKNOWLEDGED"
    assert sandbox.rest("GET", "/alarm/alarms/count?status=ACKNOWLEDGED") == (200, 1)
    status, event = sandbox.rest("POST", "/event/events", {"source": {"id": mo_id}, "type": "neb_E",
                                                           "text": "e", "time": stamp})
    assert sandbox.rest("PUT", "/event/events/" + event["id"], {"text": "f", "type": "other"})[1] \
        == dict(event, text="f")
    status, measurement = sandbox.rest("POST", "/measurement/measurements", {
        "source": {"id": mo_id}, "type": "neb_M", "time": stamp, "neb_M": {"v": {"value": 1.5}}})
    assert sandbox.rest("GET", "/measurement/measurements/" + measurement["id"]) == (200, measurement)
    assert sandbox.rest("DELETE", "/measurement/measurements/" + measurement["id"]) == (204, None)
    assert sandbox.rest("GET", "/measurement/measurements/" + measurement["id"])[0] == 404

    ext = "/identity/externalIds/c8y_Serial/neb-ids"
    assert sandbox.rest("POST", "/identity/globalIds/%s/externalIds" % mo_id,
                        {"externalId": "neb-ids", "type": "c8y_Serial"})[0] == 409
    assert sandbox.rest("DELETE", ext) == (204, None)
    assert sandbox.rest("GET", ext)[0] == 404
    status, bound = sandbox.rest("POST", "/identity/globalIds/%s/externalIds" % mo_id,
                                 {"externalId": "neb-ids", "type": "c8y_Serial"})
    assert (status, bound["managedObject"]["id"]) == (201, mo_id)


@pytest.mark.parametrize("path, body", [
    pytest.param("/alarm/alarms", {"type": "t", "text": "x", "severity": "MAJOR"}, id="alarm-time"),
    pytest.param("/alarm/alarms", {"type": "t", "text": "x", "time": "T"}, id="alarm-severity"),
    pytest.param("/alarm/alarms", {"type": "t", "severity": "MAJOR", "time": "T"}, id="alarm-text"),
    pytest.param("/alarm/alarms", {"type": "t", "text": "x", "severity": "LOUD", "time": "T"}, id="alarm-bad-severity"),
    pytest.param("/event/events", {"type": "t", "time": "T"}, id="event-text"),
    pytest.param("/event/events", {"type": "t", "text": "x"}, id="event-time"),
    pytest.param("/event/events", {"type": "t", "text": "x", "time": "yesterday"}, id="event-bad-time"),
    pytest.param("/measurement/measurements", {"type": "t", "time": "T", "source": None}, id="measurement-source"),
    pytest.param("/measurement/measurements", {"type": "t", "time": "T", "t": {"v": {"value": "1"}}},
                 id="measurement-text-value"),
    pytest.param("/measurement/measurements", {"type": "t", "time": "T", "t": {"v": {"value": True}}},
                 id="measurement-bool-value"),
    pytest.param("/devicecontrol/operations", {"neb_Nothing": {}}, id="operation-device"),
    pytest.param("/devicecontrol/operations", {"deviceId": "999999"}, id="operation-unknown-device"),
])
def test_incomplete_data_is_refused(sandbox, path, body):
    """Test whether a new alarm, event, measurement or operation that lacks a mandatory field
    or holds a value of the wrong kind is answered 422 and not stored."""
    mo_id = sandbox.create_device("neb-valid")["id"]
    body = dict(body)
    if "source" not in body and not path.startswith("/devicecontrol"):
        body["source"] = {"id": mo_id}
    elif body.get("source") is None:
        body.pop("source", None)
    if body.get("time") == "T":
        body["time"] = "2026-01-02T03:04:05Z"
    status, answer = sandbox.rest("POST", path, body)
    assert status == 422, answer
    state = sandbox.state()
    assert not (state["alarms"] or state["events"] or state["measurements"] or state["operations"])


def test_filters_and_order_of_data_collections(sandbox):
    """Test whether dateFrom/dateTo, severity, comma-separated status, fragmentType,
    withSourceDevices and revert select and order as documented, alarms newest first."""
    parent = sandbox.create_device("neb-filter")["id"]
    child = sandbox.create_device("neb-filter:device:C", parent="neb-filter")["id"]
    rows = [(parent, "neb_Old", "MAJOR", "2026-01-01T00:00:00Z"),
            (child, "neb_Mid", "MINOR", "2026-01-02T00:00:00Z"),
            (parent, "neb_New", "MAJOR", "2026-01-03T00:00:00Z")]
    ids = {}
    for source, type_, severity, stamp in rows:
        ids[type_] = sandbox.rest("POST", "/alarm/alarms", {
            "source": {"id": source}, "type": type_, "text": type_, "severity": severity, "time": stamp})[1]["id"]
        sandbox.rest("POST", "/event/events", {"source": {"id": source}, "type": type_, "text": type_,
                                               "time": stamp, type_: {}})
        sandbox.rest("POST", "/measurement/measurements", {"source": {"id": source}, "type": type_,
                                                           "time": stamp, "neb_T": {"T": {"value": 1}}})
    sandbox.rest("PUT", "/alarm/alarms/" + ids["neb_New"], {"status": "ACKNOWLEDGED"})
    sandbox.rest("PUT", "/alarm/alarms/" + ids["neb_Old"], {"status": "CLEARED"})

    def types(path):
        status, page = sandbox.rest("GET", path)
        assert status == 200, page
        return [x["type"] for x in page[path.split("?")[0].rsplit("/", 1)[1]]]
    assert types("/alarm/alarms") == ["neb_New", "neb_Mid", "neb_Old"]
    assert types("/alarm/alarms?source=%s" % parent) == ["neb_New", "neb_Old"]
    assert types("/alarm/alarms?source=%s&withSourceDevices=true" % parent) == ["neb_New", "neb_Mid", "neb_Old"]
    assert types("/alarm/alarms?status=ACTIVE,ACKNOWLEDGED") == ["neb_New", "neb_Mid"]
    assert types("/alarm/alarms?severity=MAJOR") == ["neb_New", "neb_Old"]
    assert types("/alarm/alarms?dateFrom=2026-01-01T12:00:00Z&dateTo=2026-01-02T12:00:00Z") == ["neb_Mid"]
    assert types("/event/events") == ["neb_New", "neb_Mid", "neb_Old"]
    assert types("/event/events?fragmentType=neb_Mid") == ["neb_Mid"]
    assert types("/event/events?source=%s&withSourceDevices=true&revert=true&dateFrom=2026-01-01T00:00:00Z"
                 % parent) == ["neb_Old", "neb_Mid", "neb_New"]
    assert types("/measurement/measurements") == ["neb_Old", "neb_Mid", "neb_New"]
    assert types("/measurement/measurements?revert=true&dateFrom=2025-12-01T00:00:00Z") == ["neb_New", "neb_Mid", "neb_Old"]
    assert types("/measurement/measurements?valueFragmentType=neb_T&valueFragmentSeries=T&source=%s" % child) \
        == ["neb_Mid"]
    assert sandbox.rest("GET", "/alarm/alarms?dateFrom=soon")[0] == 422
