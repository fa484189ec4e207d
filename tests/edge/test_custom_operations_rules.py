"""The custom-operation rules of the mapper stand-in, in process: how a definition's command
becomes the handler's arguments, which definitions serve which device, the failure reason taken
from the handler, and the user, directory and environment the handler runs with, each against
thin-edge.io's behaviour as its source has it."""

import json
import os
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "edge", "sim", "lib"))

from edgesim import common, custom_operations  # noqa: E402

OPERATION = {
    "id": "4711",
    "creationTime": "2026-03-01T09:00:00.000Z",
    "externalSource": {"externalId": "gw-1", "type": "c8y_Serial"},
    "c8y_SetNebValue": {"target": "uid:7_SETPOINT", "value": None, "n": 5, "f": 5.0, "yes": True,
                        "text": "it's \"two\" words", "group": {"a": [1, "b"]}},
    "list": [1, "x", {"y": 2}],
}


@pytest.mark.parametrize("command, words", [
    pytest.param("h '${.payload.c8y_SetNebValue.target}'", ["h", "uid:7_SETPOINT"], id="string"),
    pytest.param("h ${.payload.c8y_SetNebValue.value}", ["h", "null"], id="null-is-the-text-null"),
    pytest.param("h '${.payload.c8y_SetNebValue.nothing}'", ["h", ""], id="missing-is-empty"),
    pytest.param("h '${.payload.nothing.at.all}'", ["h", ""], id="missing-parent-is-empty"),
    pytest.param("h ${.payload.c8y_SetNebValue.n} ${.payload.c8y_SetNebValue.f} "
                 "${.payload.c8y_SetNebValue.yes}", ["h", "5", "5.0", "true"], id="number-and-boolean"),
    pytest.param("h '${.payload.c8y_SetNebValue.group}'", ["h", '{"a":[1,"b"]}'], id="object-as-json"),
    pytest.param("h ${.payload.c8y_SetNebValue.group.a}", ["h", '[1,"b"]'], id="array-as-json"),
    pytest.param("h ${.payload.list[-1].y} ${.payload.list[0]} '${.payload.list[3]}'",
                 ["h", "2", "1", ""], id="indices"),
    pytest.param("h ${.payload.externalSource}", ["h", '{"externalId":"gw-1","type":"c8y_Serial"}'],
                 id="nested-object"),
    pytest.param("h id-${.payload.id}-at-${.payload.creationTime}",
                 ["h", "id-4711-at-2026-03-01T09:00:00.000Z"], id="inside-a-word"),
    pytest.param("h '${.topic}' '${ill-formed}'", ["h", "${.topic}", "${ill-formed}"],
                 id="no-payload-path-stays"),
    # The command is split into words first: a value with blanks or quotes stays one word.
    pytest.param("h ${.payload.c8y_SetNebValue.text} 'a b'", ["h", "it's \"two\" words", "a b"],
                 id="split-before-substitution"),
    pytest.param("h \"${.payload.id}\"\\ x", ["h", "4711 x"], id="posix-quoting"),
])
def test_command_words(command, words):
    assert custom_operations.command_words(command, OPERATION) == words


def test_the_whole_payload_is_its_json_text():
    [word] = custom_operations.command_words("'${.payload}'", OPERATION)
    assert json.loads(word) == OPERATION


@pytest.mark.parametrize("number, text", [
    (5.0, "5.0"), (21.5, "21.5"), (-0.0, "-0.0"), (0.1, "0.1"), (1e15, "1000000000000000.0"),
    (1e16, "1e16"), (1e23, "1e23"), (0.00001, "0.00001"), (1e-6, "1e-6"), (-2.5e-300, "-2.5e-300"),
    (123456789.125, "123456789.125"),
])
def test_doubles_read_as_serde_json_writes_them(number, text):
    assert custom_operations.float_text(number) == text


LONG = "x" * 600


@pytest.mark.parametrize("stderr, reason", [
    pytest.param(b"", "", id="nothing"),
    pytest.param(b"Target is required\n", "Target is required", id="one-line"),
    pytest.param(b"Traceback\n  File x\nOSError: no\n",
                 "OSError: no\n\nTraceback\n  File x\nOSError: no", id="several-lines"),
    pytest.param(LONG.encode(), LONG[:500], id="cut-to-500-bytes"),
    pytest.param(("\u00e9" * 300).encode(), "\u00e9" * 250, id="cut-between-characters"),
    pytest.param(("x" + "\u00e9" * 300).encode(), None, id="cut-inside-a-character-reports-nothing"),
    pytest.param(("x" + "\u00e9" * 240 + "\n" + "\u00e9" * 10).encode(), None,
                 id="cut-inside-a-character-of-the-repeated-text"),
])
def test_failure_reason_is_standard_error_only(stderr, reason):
    assert custom_operations.failure_reason(stderr) == reason


class Session:
    def __init__(self):
        self.requests = []

    def request(self, method, path, body=None, **_):
        self.requests.append((method, path, body))
        return 200, {}


class Operations(custom_operations.CustomOperations):
    def __init__(self, profile="neb"):
        self.device_id = "gw-1"
        self.profile = profile
        self.prefix = "c8y"
        self.session = Session()
        self.supported = None
        self.stopping = False
        self.active_commands = set()

    def send_to_cloud(self, method, path, body, topic):
        # The bridge: what it takes reaches the cloud in order.
        assert topic == "c8y/s/us"
        self.session.requests.append((method, path, body))


DEFINITION = textwrap.dedent("""\
    [exec]
    topic = "c8y/devicecontrol/notifications"
    on_fragment = "c8y_SetNebValue"
    command = "%s"
    """)


@pytest.fixture
def operations_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(common, "OPERATIONS_DIR", str(tmp_path))
    return tmp_path


def define(directory, name, command="true"):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_text(DEFINITION % command)


@pytest.mark.parametrize("external_id, folders, found", [
    pytest.param("gw-1", ["."], ["c8y_SetNebValue"], id="main-device"),
    pytest.param("gw-1:device:boiler", ["."], [], id="child-without-its-own-folder"),
    pytest.param("gw-1:device:boiler", [".", "gw-1:device:boiler"], ["c8y_Child"],
                 id="child-with-its-own-folder"),
    pytest.param("gw-1", ["gw-1:device:boiler"], [], id="main-device-never-a-childs"),
])
def test_definitions_serve_their_own_device_only(operations_dir, external_id, folders, found):
    for folder in folders:
        define(operations_dir / folder, "c8y_SetNebValue" if folder == "." else "c8y_Child")
    assert [name for name, _, _ in Operations().definitions(external_id)] == found


def test_an_operation_nobody_handles_stays_pending(operations_dir):
    define(operations_dir, "c8y_SetNebValue")
    operations = Operations()
    operations.run_operation(dict(OPERATION, id="5", externalSource={"externalId": "gw-1:device:x"}))
    assert operations.session.requests == []


def test_an_operation_sent_again_is_addressed_once_per_mapper_process():
    # Cumulocity sends a PENDING operation again at every request of the pending ones; the
    # mapper process that has it already skips it, a new process runs it again.
    operations = Operations()
    assert [operations.address(dict(OPERATION)) for _ in range(2)] == [True, False]
    assert operations.address(dict(OPERATION, id="4712")) is True
    assert Operations().address(dict(OPERATION)) is True


HANDLER = textwrap.dedent("""\
    import json, os, sys
    print(json.dumps([os.getuid(), os.getgid(), os.getcwd(), os.environ.get("TEDGE_CLOUD_PROFILE"),
                      sys.argv[1:]]), file=open(sys.argv[1], "w"))
    sys.stderr.write("first\\n" + sys.argv[2] + "\\n")
    sys.exit(int(sys.argv[3]))
    """)


@pytest.mark.parametrize("status, update", [
    pytest.param(1, {"status": "FAILED", "failureReason": "Value is required\n\nfirst\nValue is required"},
                 id="failed"),
    pytest.param(0, {"status": "SUCCESSFUL"}, id="successful"),
])
def test_the_handler_runs_as_the_mappers_own_user(operations_dir, tmp_path, status, update):
    script, record = tmp_path / "handler.py", tmp_path / "record.json"
    script.write_text(HANDLER)
    define(operations_dir, "c8y_SetNebValue",
           "%s %s %s '${.payload.c8y_SetNebValue.value}' %d" % (sys.executable, script, record, status))
    operations = Operations()
    operations.run_operation(dict(OPERATION, c8y_SetNebValue={"value": "Value is required"}))

    assert operations.session.requests == [
        ("PUT", "/devicecontrol/operations/4711", {"status": "EXECUTING"}),
        ("PUT", "/devicecontrol/operations/4711", update)]
    uid, gid, cwd, profile, _ = json.loads(record.read_text())
    # No switch of user, whoever started the mapper (root included).
    assert (uid, gid) == (os.getuid(), os.getgid())
    assert profile == "neb"
    # A directory of its own, gone afterwards.
    assert cwd != os.getcwd() and not os.path.exists(cwd)


@pytest.mark.parametrize("script, grace, code, ends_with", [
    pytest.param("exit 3", 5, 3, b"", id="in-time"),
    pytest.param("sleep 5 & pid=$!; trap 'kill $pid; echo term >&2; exit 7' TERM; wait", 5, 7,
                 b"term\noperation failed: timed out after 0 seconds\n", id="ends-on-sigterm"),
    pytest.param("trap '' TERM; exec sleep 3", 0.3, -9,
                 b"operation failed: timed out after 0 seconds\n", id="killed-after-the-grace"),
])
def test_operation_past_its_time_limit_gets_term_then_kill(tmp_path, script, grace, code, ends_with):
    result = custom_operations.run_with_time_limit(["sh", "-c", script], str(tmp_path), None,
                                                   0.5, grace=grace)
    assert result.returncode == code
    assert result.stderr.endswith(ends_with)
