"""Test whether the Debian package is what a gateway needs: built for this machine's
architecture, with library dependencies taken from the binary (versioned, without the
host's libneb.so.1 and without essential packages) plus the tools the plug-in runs, a
stripped library, documentation lintian accepts apart from the plug-in directory under
/opt; whether it is reproducible (dated from the commit, and a second build of the same
sources at another path gives the same bytes); and whether install, upgrade, removal and
purge, done with dpkg in a private tree inside a sandbox, keep the device's onboarding
and remove only what the plug-in wrote."""

import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile

import pytest

from host_driver import REPO, resource, runner_command
from sandbox_fixtures import BUILD_DIR

NAME = "neb-plugin-cumulocity"
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
# The plug-in directory of the NEB host lies under /opt; that is the one error lintian may report.
ALLOWED_ERRORS = {"dir-or-file-in-opt"}


def build_package(out, version=None):
    env = dict(os.environ)
    if version:
        env["NEB_PACKAGE_VERSION"] = version
    done = subprocess.run(["bash", os.path.join(REPO, "scripts", "package.sh"), BUILD_DIR, str(out)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    deb = done.stdout.strip().splitlines()[-1]
    assert os.path.basename(deb) == "%s_%s_%s.deb" % (NAME, version or "1.0.0", ARCH)
    return deb


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.fail("no configured build directory at %s" % BUILD_DIR)
    return build_package(tmp_path_factory.mktemp("deb"))


def control(deb):
    text = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", text, re.M))


def test_control_fields(package):
    fields = control(package)
    assert fields["Architecture"] == ARCH
    depends = [d.strip() for d in fields["Depends"].split(",")]
    names = [d.split()[0] for d in depends]
    # From the binary: the C library with the version its symbols need, and the GCC runtime.
    assert re.fullmatch(r"libc6 \(>= 2\.\d+\)", depends[names.index("libc6")])
    assert "libgcc-s1" in names and "libstdc++6" in names
    assert re.fullmatch(r"libqt5core5a \(>= 5\.15[.\d]*\)", depends[names.index("libqt5core5a")])
    for tool in ("curl", "openssl", "python3", "procps", "mosquitto-clients"):
        assert tool in names
    assert not [n for n in names if "neb" in n]
    assert not set(names) & {"bash", "coreutils", "dash", "sed", "grep", "util-linux"}
    assert "@" in fields["Maintainer"] and "localhost" not in fields["Maintainer"]
    long_description = fields["Description"]
    assert long_description.startswith("Cumulocity connector plug-in")
    description = subprocess.run(["dpkg-deb", "-f", package, "Description"], capture_output=True,
                                 text=True, check=True).stdout
    assert len(description.splitlines()) > 5


def test_contents_and_stripped_library(package, tmp_path):
    subprocess.run(["dpkg-deb", "-x", package, str(tmp_path)], check=True)
    library = tmp_path / "opt/NEB/plugins/libcumulocity.so"
    sections = subprocess.run(["readelf", "-S", "-W", str(library)], capture_output=True, text=True,
                              check=True).stdout
    assert ".qtmetadata" in sections  # still a Qt plug-in the host can load
    assert ".symtab" not in sections and ".debug_info" not in sections
    assert os.access(tmp_path / "usr/bin/neb-cumulocity-doctor", os.X_OK)
    doc = tmp_path / "usr/share/doc" / NAME
    assert sorted(os.listdir(doc)) == ["changelog.gz", "copyright", "examples", "operator-guide.md"]
    assert "all rights reserved" in (doc / "copyright").read_text().lower()


def test_lintian_reports_only_the_plugin_directory_under_opt(package):
    if not shutil.which("lintian"):
        pytest.fail("lintian is not installed (scripts/install-deps.sh --test installs it)")
    done = subprocess.run(["lintian", "--tag-display-limit", "0", package], capture_output=True,
                          text=True, timeout=300)
    print(done.stdout)
    tags = re.findall(r"^([EW]): \S+: (\S+)", done.stdout, re.M)
    assert {tag for level, tag in tags if level == "E"} == ALLOWED_ERRORS
    assert [tag for level, tag in tags if level == "W"] == []


# --- reproducible: the same sources give the same package -----------------------------------

# What the package is built from; the second build gets a copy of these only.
PACKAGE_SOURCES = ["CMakeLists.txt", "host", "plugin", "resources", "runner", "shared", "tools", "docs",
                   "packaging", "scripts"]


def ar_members(deb):
    """The members of a .deb (an ar archive): name, modification time and content."""
    with open(deb, "rb") as handle:
        data = handle.read()
    assert data[:8] == b"!<arch>\n"
    members, offset = [], 8
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]),
                        data[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
    return members


def entries(deb):
    """Every entry of the package's two archives: (archive, path, mode, owner, time, and the
    content's digest, None for a directory)."""
    found = []
    for name, _, content in ar_members(deb):
        if not name.startswith(("control.tar", "data.tar")):
            continue
        with tarfile.open(fileobj=io.BytesIO(content)) as archive:
            for entry in archive:
                digest = hashlib.sha256(archive.extractfile(entry).read()).hexdigest() \
                    if entry.isfile() else None
                found.append((name, entry.name, entry.mode, (entry.uname, entry.gname),
                              entry.mtime, digest))
    return found


def source_date():
    """The time the package must carry: SOURCE_DATE_EPOCH when the builder sets it, else the
    last commit's when the sources are a git checkout, else the changelog's last entry's."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    top = subprocess.run(["git", "-C", REPO, "rev-parse", "--show-toplevel"], capture_output=True,
                         text=True)
    if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(REPO):
        command = ["git", "-C", REPO, "log", "-1", "--format=%ct"]
    else:
        command = ["dpkg-parsechangelog", "-l", os.path.join(REPO, "packaging", "changelog"),
                   "-S", "Timestamp"]
    return int(subprocess.run(command, capture_output=True, text=True, check=True).stdout)


def test_every_member_is_dated_from_the_commit(package):
    when = source_date()
    assert {(name, mtime) for name, mtime, _ in ar_members(package)} == {
        ("debian-binary", when), ("control.tar.xz", when), ("data.tar.xz", when)}
    assert [e[:2] for e in entries(package) if e[4] != when] == []
    # Sorted by name, owned by root, with the modes the package means whatever the builder's
    # umask: directories and the commands 0755, everything else 0644.
    data = [e for e in entries(package) if e[0].startswith("data")]
    assert [e[1] for e in data] == sorted(e[1] for e in data)
    assert {e[3] for e in entries(package)} == {("root", "root")}
    executable = {"./usr/bin/neb-cumulocity-doctor", "./usr/bin/neb-cumulocity-provision",
                  "./usr/bin/neb-cumulocity-decommission", "./usr/share/neb-plugin-cumulocity/doctor-report",
                  "./usr/share/neb-plugin-cumulocity/add-log-types"}
    assert [(path, oct(mode)) for _, path, mode, _, _, content in data
            if mode != (0o755 if content is None or path in executable else 0o644)] == []


def test_a_second_build_elsewhere_gives_the_same_package(package, tmp_path):
    # Another copy of the sources (fresh file times, another path of another length), with
    # its build directory where the first build's lies relative to its sources, built
    # without the compiler cache and with only the targets the package needs, in the first
    # build's build type.
    layout = os.path.relpath(BUILD_DIR, REPO)
    depth = layout.split(os.sep).count("..")
    source = tmp_path.joinpath(*["up"] * depth) / "another" / "checkout" / "of-the-sources"
    for name in PACKAGE_SOURCES:
        origin = os.path.join(REPO, name)
        if os.path.isdir(origin):
            shutil.copytree(origin, source / name, copy_function=shutil.copy,
                            ignore=shutil.ignore_patterns("__pycache__"))
        else:
            source.mkdir(parents=True, exist_ok=True)
            shutil.copy(origin, source / name)
    cache = open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8").read()
    build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M).group(1)
    build = os.path.normpath(os.path.join(str(source), layout))
    env = dict(os.environ, CCACHE_DISABLE="1",
               SOURCE_DATE_EPOCH=str(ar_members(package)[0][1]))
    configured = subprocess.run(
        ["cmake", "-S", str(source), "-B", build, "-DCMAKE_BUILD_TYPE=" + build_type,
         "-DNEB_BUILD_TESTS=OFF", "-DNEB_BUILD_BENCHMARKS=OFF"],
        capture_output=True, text=True, env=env, timeout=300)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    done = subprocess.run(["bash", str(source / "scripts" / "package.sh"), build, str(tmp_path / "deb")],
                          capture_output=True, text=True, env=env, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr
    again = done.stdout.strip().splitlines()[-1]
    assert os.path.basename(again) == os.path.basename(package)
    assert [e for e in entries(again) if e not in entries(package)] == []
    with open(package, "rb") as first, open(again, "rb") as second:
        assert first.read() == second.read()


# --- install, upgrade, remove and purge in a private tree ---------------------------------

ROOT = "/run/sandbox/root"
SHIM = "/usr/local/bin/tedge-service-manager"
SYSTEM_TOML = "/etc/tedge/system.toml"
DEFINITION = "/etc/tedge/operations/c8y/c8y_SetNebValue"
HANDLER = "/etc/tedge/operations/neb_set_value.py"
SPOOL = "/var/tmp/cumulocity_write_commands"
EARLIER_SPOOL = "/tmp/cumulocity_write_commands"  # where earlier versions kept it
WRITTEN_BY_PLUGIN = [SHIM, SYSTEM_TOML, DEFINITION, HANDLER, SPOOL + "/cmd-1-a.json", SPOOL + "/intake.json",
                     EARLIER_SPOOL + "/cmd-0-z.json",
                     "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-status.json",
                     "/tmp/cumulocity_writable_items.json", "/var/log/neb-cumulocity/mosquitto-c8y.log",
                     "/var/log/neb-cumulocity/tedge-agent.log",
                     "/var/log/neb-cumulocity/tedge-mapper-c8y-vozarozavo_connector.log"]
ONBOARDING = ["/etc/tedge/device-certs/neb-connect-cumulocity-key-u-vozarozavo_connector.pem",
              "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-u-vozarozavo_connector.pem",
              "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-identity.json",
              "/etc/tedge/device-certs/.cumulocity-vozarozavo_connector-onboarding-mode",
              "/etc/tedge/tedge.toml", "/etc/tedge/mosquitto-conf/c8y@vozarozavo_connector-bridge.conf",
              "/etc/tedge/operations/c8y/c8y_OtherOperation", "/tmp/unrelated.txt"]


def dpkg(sb, *args):
    # Chrootless maintainer scripts see the tree in DPKG_ROOT; the tree lacks the programs
    # a chroot would need. Dependencies are not installed in the private database.
    done = sb.run(["dpkg", "--root=" + ROOT, "--force-script-chrootless", "--force-depends",
                   "--force-not-root"] + list(args), timeout=120,
                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def place(sb, path, text="x\n"):
    full = ROOT + path
    sb.run(["mkdir", "-p", os.path.dirname(full)], check=True)
    sb.run(["sh", "-c", 'cat > "$1"', "sh", full], input=text, check=True)


def exists(sb, path):
    return sb.run(["test", "-e", ROOT + path]).returncode == 0 or \
        sb.run(["test", "-L", ROOT + path]).returncode == 0


def installed_version(sb):
    return sb.run(["dpkg-query", "--root=" + ROOT, "-W", "-f=${Status} ${Version}", NAME]).stdout


@pytest.fixture
def tree(sandbox, package, tmp_path):
    """A private dpkg tree inside a sandbox; the machine's own database is never used."""
    sandbox.run(["sh", "-c", "mkdir -p %s/var/lib/dpkg/info %s/var/lib/dpkg/updates && "
                 "touch %s/var/lib/dpkg/status" % ((ROOT,) * 3)], check=True)
    shutil.copy(package, os.path.join(sandbox.workdir, "v1.deb"))
    return sandbox


def onboarded_files(sb):
    place(sb, SHIM, resource("tedge-service-manager.sh"))
    place(sb, SYSTEM_TOML, resource("system.toml"))
    place(sb, DEFINITION, resource("c8y_SetNebValue"))
    place(sb, HANDLER, resource("neb_set_value.py"))
    for path in WRITTEN_BY_PLUGIN[4:] + ONBOARDING:
        place(sb, path)
    sb.run(["chmod", "1770", ROOT + SPOOL], check=True)


def test_install_upgrade_remove_purge(tree, tmp_path):
    upgrade = build_package(tmp_path, "1.0.1")
    shutil.copy(upgrade, os.path.join(tree.workdir, "v2.deb"))

    dpkg(tree, "-i", "/run/sandbox/v1.deb")
    assert installed_version(tree) == "install ok installed 1.0.0"
    assert exists(tree, "/opt/NEB/plugins/libcumulocity.so")
    assert exists(tree, "/usr/bin/neb-cumulocity-doctor")
    onboarded_files(tree)

    dpkg(tree, "-i", "/run/sandbox/v2.deb")
    assert installed_version(tree) == "install ok installed 1.0.1"
    assert [p for p in WRITTEN_BY_PLUGIN + ONBOARDING if not exists(tree, p)] == []

    dpkg(tree, "--remove", NAME)
    assert not exists(tree, "/opt/NEB/plugins/libcumulocity.so")
    assert [p for p in WRITTEN_BY_PLUGIN + ONBOARDING if not exists(tree, p)] == []

    dpkg(tree, "--purge", NAME)
    assert [p for p in WRITTEN_BY_PLUGIN if exists(tree, p)] == []
    assert not exists(tree, SPOOL) and not exists(tree, EARLIER_SPOOL)
    assert not exists(tree, "/var/log/neb-cumulocity")
    assert [p for p in ONBOARDING if not exists(tree, p)] == []
    assert installed_version(tree) == ""


def changed_system_config(sb):
    place(sb, SYSTEM_TOML, resource("system.toml") + "# kept by the operator\n")
    return [SYSTEM_TOML]


def spool_is_a_link(sb):
    sb.run(["rm", "-rf", ROOT + SPOOL], check=True)
    place(sb, "/srv/elsewhere/cmd-2-b.json")
    sb.run(["ln", "-s", ROOT + "/srv/elsewhere", ROOT + SPOOL], check=True)
    return [SPOOL, "/srv/elsewhere/cmd-2-b.json"]


def files_are_links(sb):
    kept = []
    for path in (SHIM, HANDLER, "/tmp/cumulocity_writable_items.json"):
        target = "/srv/target-" + os.path.basename(path)
        place(sb, target)
        sb.run(["rm", "-f", ROOT + path], check=True)
        sb.run(["ln", "-s", ROOT + target, ROOT + path], check=True)
        kept += [path, target]
    return kept


@pytest.mark.parametrize("arrange", [changed_system_config, spool_is_a_link, files_are_links],
                         ids=["system-config-changed", "spool-symlink", "files-symlinks"])
def test_purge_leaves_what_is_not_the_plugins_own(tree, arrange):
    dpkg(tree, "-i", "/run/sandbox/v1.deb")
    onboarded_files(tree)
    kept = arrange(tree)
    dpkg(tree, "--purge", NAME)
    assert [p for p in kept if not exists(tree, p)] == []
    assert [p for p in ONBOARDING if not exists(tree, p)] == []


def test_the_packaged_library_loads_in_the_host(sandbox, build, package):
    # Stripping must leave a plug-in that the host can still load and start.
    subprocess.run(["dpkg-deb", "-x", package, os.path.join(sandbox.workdir, "unpacked")], check=True)
    shutil.copy(os.path.join(REPO, "examples", "demo-host.json"), os.path.join(sandbox.workdir, "host.json"))
    plugin = "/run/sandbox/unpacked/opt/NEB/plugins/libcumulocity.so"
    done = sandbox.run(runner_command(build, plugin=plugin, trace=False),
                       input='{"op":"init"}\n{"op":"stop"}\n{"op":"unload"}\n', timeout=120, cwd="/tmp")
    assert done.returncode == 0, done.stdout + done.stderr
    replies = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(r["op"], r["result"]) for r in replies] == [("init", True), ("stop", True), ("unload", True)]


@pytest.mark.parametrize("systemd", [False, True], ids=["container", "systemd"])
def test_installing_the_package_in_a_sandbox_leaves_the_machine_alone(make_sandbox, package,
                                                                     systemd):
    """dpkg -i inside a sandbox (the README's command) installs into the sandbox's private
    /usr, /opt and dpkg database; the machine keeps its own."""
    def machine_database():
        with open("/var/lib/dpkg/status", "rb") as handle:
            return handle.read()
    before = machine_database()
    sb = make_sandbox(systemd=systemd)
    shutil.copy(package, os.path.join(sb.workdir, "pkg.deb"))
    done = sb.run(["dpkg", "-i", "--force-depends", "/run/sandbox/pkg.deb"], timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "install ok installed" in sb.run(["dpkg-query", "-W", "-f=${Status}", NAME]).stdout
    for path in ("/usr/bin/neb-cumulocity-doctor", "/opt/NEB/plugins/libcumulocity.so",
                 "/usr/share/doc/%s/copyright" % NAME):
        assert sb.run(["test", "-e", path]).returncode == 0, path
        assert not os.path.exists(path), path
    assert machine_database() == before


def visudo():
    """visudo of the machine, else the one scripts/install-deps.sh unpacked into .tools:
    the command line and its environment; None when neither is there."""
    found = shutil.which("visudo") or shutil.which("visudo", path="/usr/sbin:/sbin")
    if found:
        return [found], dict(os.environ)
    unpacked = os.path.join(REPO, ".tools", "sudo")
    if os.access(os.path.join(unpacked, "usr", "sbin", "visudo"), os.X_OK):
        return [os.path.join(unpacked, "usr", "sbin", "visudo")], dict(
            os.environ, LD_LIBRARY_PATH=os.path.join(unpacked, "usr", "libexec", "sudo"))
    return None


def test_the_shipped_sudoers_rules_and_drop_in_pass_their_checks(package, tmp_path):
    """The files integrators install by hand come with the package's documentation and pass
    visudo and systemd-analyze: without a warning, where a broken copy gets one."""
    subprocess.run(["dpkg-deb", "-x", package, str(tmp_path / "root")], check=True)
    examples = tmp_path / "root" / "usr" / "share" / "doc" / NAME / "examples"
    assert sorted(os.listdir(examples)) == ["neb-cumulocity-log-upload.sudoers", "neb-cumulocity-shared-tmp.conf",
                                            "neb-cumulocity.sudoers", "neb-host-restart.sudoers"]

    checker = visudo()
    if checker is None:
        pytest.fail("no visudo: run scripts/install-deps.sh")
    command, env = checker
    for name in ("neb-cumulocity.sudoers", "neb-host-restart.sudoers", "neb-cumulocity-log-upload.sudoers"):
        done = subprocess.run(command + ["-c", "-f", str(examples / name)], capture_output=True,
                              text=True, env=env)
        assert (done.returncode, done.stdout.strip()) == (0, "%s: parsed OK" % (examples / name)), \
            done.stdout + done.stderr
    broken = tmp_path / "broken.sudoers"
    broken.write_text((examples / "neb-cumulocity.sudoers").read_text().replace("NOPASSWD:", "NOPASSWD"))
    assert subprocess.run(command + ["-c", "-f", str(broken)], capture_output=True,
                          env=env).returncode != 0

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.fail("no systemd-analyze: run scripts/install-deps.sh")
    units = tmp_path / "units"
    (units / "neb-host.service.d").mkdir(parents=True)
    (units / "neb-host.service").write_text("[Unit]\nDescription=NEB host\n\n[Service]\n"
                                           "ExecStart=/bin/true\n")

    def verify(drop_in_text):
        (units / "neb-host.service.d" / "neb-cumulocity-shared-tmp.conf").write_text(drop_in_text)
        done = subprocess.run([analyze, "verify", "--man=no", str(units / "neb-host.service")],
                              capture_output=True, text=True,
                              env=dict(os.environ, SYSTEMD_UNIT_PATH="%s:" % units))
        return done.returncode, (done.stdout + done.stderr).strip()

    text = (examples / "neb-cumulocity-shared-tmp.conf").read_text()
    assert verify(text) == (0, "")
    assert "Failed to parse boolean value" in verify(text.replace("PrivateTmp=no", "PrivateTmp=nah"))[1]


def test_a_purge_while_the_host_runs_says_what_it_could_not_remove(sandbox, build, package):
    """Purged in a sandbox (its own dpkg database) while a host has the plug-in loaded: the
    purge names the host, and the files the running host keeps or makes again."""
    from host_driver import onboarded
    host, _flow = onboarded(sandbox, build)
    shutil.copy(package, os.path.join(sandbox.workdir, "pkg.deb"))
    assert sandbox.run(["dpkg", "-i", "--force-depends", "/run/sandbox/pkg.deb"],
                       timeout=180).returncode == 0
    done = sandbox.run(["dpkg", "--purge", NAME], timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"neb-plugin-cumulocity: a NEB host still has the plug-in loaded \(pid \d+\)",
                     done.stderr), done.stderr
    host.close(check=False)


LOG_TYPES = "/etc/tedge/plugins/tedge-log-plugin.toml"
LOG_UPLOAD_WORKFLOW = "/etc/tedge/operations/log_upload.toml"
OPERATORS_LOG_TYPES = '# the operator\'s\n[[files]]\ntype = "app"\npath = "/var/log/app/*.log"'
OURS = ('# neb-plugin-cumulocity: begin (removed on purge)\n'
        '[[files]]\ntype = "neb-cumulocity-doctor"\npath = "/var/log/neb-cumulocity/doctor-report.txt"\n'
        '[[files]]\ntype = "neb-cumulocity"\npath = "/var/log/neb-cumulocity/*.log"\n'
        '# neb-plugin-cumulocity: end\n')
AGENTS_DEFAULT = '[[files]]\ntype = "software-management"\npath = "/var/log/tedge/agent/workflow-software_*"\n'


@pytest.mark.parametrize("before, operators_workflow", [
    (OPERATORS_LOG_TYPES, None), (None, None), (OPERATORS_LOG_TYPES, 'operation = "log_upload"\n')],
    ids=["operators-list", "no-list", "operators-workflow"])
def test_the_log_types_join_the_operators_and_leave_on_purge(tree, before, operators_workflow):
    if before is not None:
        place(tree, LOG_TYPES, before)
        tree.run(["chown", "4242:4242", ROOT + LOG_TYPES], check=True)
    if operators_workflow is not None:
        place(tree, LOG_UPLOAD_WORKFLOW, operators_workflow)
    installed = tree.run(["dpkg", "--root=" + ROOT, "--force-script-chrootless", "--force-depends",
                          "--force-not-root", "-i", "/run/sandbox/v1.deb"], timeout=120,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    assert installed.returncode == 0, installed.stdout + installed.stderr
    listed = tree.read_file(ROOT + LOG_TYPES)
    # Kept as it was, line for line, the package's types after it (the agent's own default
    # where there was no list, as the agent would have written it).
    assert listed == (before + "\n" if before is not None else AGENTS_DEFAULT) + OURS
    if before is not None:
        assert tree.run(["stat", "-c", "%u %g %a", ROOT + LOG_TYPES]).stdout.strip() == "4242 4242 644"
    workflow = tree.read_file(ROOT + LOG_UPLOAD_WORKFLOW)
    with open(os.path.join(REPO, "packaging", "log-upload", "log_upload.toml"), encoding="utf-8") as handle:
        assert workflow == (operators_workflow or handle.read())
    assert ("is there already and stays as it is" in installed.stderr) == (operators_workflow is not None)
    place(tree, "/var/log/neb-cumulocity/doctor-report.txt", "PASS thin-edge.io\n")

    dpkg(tree, "--purge", NAME)
    assert tree.read_file(ROOT + LOG_TYPES) == (before + "\n" if before is not None else AGENTS_DEFAULT)
    assert exists(tree, LOG_UPLOAD_WORKFLOW) == (operators_workflow is not None)
    assert not exists(tree, "/var/log/neb-cumulocity")
