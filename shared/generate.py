#!/usr/bin/python3
"""Writes each language's copy of shared/constants.toml into the build tree.

    generate.py SOURCE_DIR BUILD_DIR VERSION PLUGIN_DIR          write what differs; print
                                                                 the inputs
    generate.py SOURCE_DIR BUILD_DIR VERSION PLUGIN_DIR --check  change nothing; exit 1 when
                                                                 a copy in the build tree is
                                                                 stale, a product source
                                                                 writes a shared value by
                                                                 hand, or the changelog has
                                                                 another version

VERSION is the project's (or the package's, scripts/package.sh), PLUGIN_DIR the directory
the package installs the plug-in to (NEB_PLUGIN_INSTALL_DIR).

CMake runs it at configure time (CMakeLists.txt); the test shared_constants runs --check."""

import json
import os
import re
import sys
import tomllib

# (template in the source tree, output in the build tree, executable)
TEMPLATES = [
    ("resources/neb_set_value.py", "generated/neb_set_value.py", False),
    ("resources/tedge-service-manager.sh", "generated/tedge-service-manager.sh", False),
    ("resources/c8y_SetNebValue", "generated/c8y_SetNebValue", False),
    ("resources/system.toml", "generated/system.toml", False),
    ("resources/resources.qrc", "generated/resources.qrc", False),
    ("tools/neb-cumulocity-doctor", "bin/neb-cumulocity-doctor", True),
    ("packaging/postrm.in", "generated/postrm.in", False),
    ("packaging/neb-cumulocity-doctor.1", "generated/neb-cumulocity-doctor.1", False),
    ("tools/neb-cumulocity-provision", "bin/neb-cumulocity-provision", True),
    ("packaging/neb-cumulocity-provision.1", "generated/neb-cumulocity-provision.1", False),
    ("tools/neb-cumulocity-decommission", "bin/neb-cumulocity-decommission", True),
    ("packaging/neb-cumulocity-decommission.1", "generated/neb-cumulocity-decommission.1", False),
]
HEADER = "generated/cumulocity_shared.h"
MARKER = "# @NEB_SHARED_CONSTANTS@"
# Where a shared value must not be written out by hand.
PRODUCT_SOURCES = ["plugin"] + sorted({os.path.dirname(t) for t, _, _ in TEMPLATES} - {"plugin"})
PRODUCT_FILES = {t for t, _, _ in TEMPLATES}


def load(source_dir, version, plugin_dir):
    """[(key, entry)] in the file's order, the version and the installed plug-in first."""
    with open(os.path.join(source_dir, "shared", "constants.toml"), "rb") as handle:
        table = tomllib.load(handle)
    # The C++ takes the version as NEB_CUMULOCITY_VERSION from the same project version.
    entries = [("version", {"about": "The project's version (CMakeLists.txt).", "value": version,
                            "cpp": None}),
               ("plugin_path", {"about": "Where the package installs the plug-in (NEB_PLUGIN_INSTALL_DIR).",
                                "value": plugin_dir.rstrip("/") + "/libcumulocity.so", "cpp": None})]
    entries += list(table.items())
    profile = table["profile"]["value"]
    for key, entry in entries:
        value = entry["value"]
        entry.setdefault("cpp", "k" + "".join(p[:1].upper() + p[1:] for p in key.split("_")))
        entry.setdefault("script", key.upper())
        if isinstance(value, str):
            if not value.isascii() or "\n" in value:
                raise SystemExit("constants.toml: %s must be one line of ASCII" % key)
            entry["cpp_value"] = value.replace("{profile}", "%1")
            entry["value"] = value.replace("{profile}", profile)
        else:
            entry["cpp_value"] = value
    return entries


def literal(value, language, octal):
    if isinstance(value, int):
        if language == "python":
            return "0o%o" % value if octal else str(value)
        return "0%o" % value if octal else str(value)
    if language == "cpp":
        return 'QStringLiteral("%s")' % value.replace("\\", "\\\\").replace('"', '\\"')
    if language == "python":
        return json.dumps(value)  # ASCII only: also a Python string literal
    return "'" + value.replace("'", "'\"'\"'") + "'"


def comment(about, lead, width=96):
    words, lines, line = about.split(), [], lead
    for word in words:
        if len(line) + 1 + len(word) > width and line != lead:
            lines.append(line)
            line = lead
        line += " " + word
    return lines + [line]


def header(entries):
    out = ["// Generated from shared/constants.toml by shared/generate.py: do not edit.",
           "#pragma once", "", "#include <QString>", "", "namespace CumulocityInternal {", ""]
    for key, entry in entries:
        if entry["cpp"] is None:
            continue
        out += comment(entry["about"], "//")
        value = entry["cpp_value"]
        if isinstance(value, int):
            out.append("constexpr int %s = %s;" % (entry["cpp"], literal(value, "cpp", key.endswith("_mode"))))
        else:
            out.append("inline const QString %s = %s;" % (entry["cpp"], literal(value, "cpp", False)))
    out += ["", "} // namespace CumulocityInternal", ""]
    return "\n".join(out)


def block(entries, names, language):
    known = {entry["script"] for _, entry in entries}
    unknown = sorted(set(names) - known)
    if unknown:
        raise SystemExit("no such shared constant: %s" % ", ".join(unknown))
    out = ["# Shared with the plug-in: generated from shared/constants.toml, do not edit here."]
    for key, entry in entries:
        if entry["script"] not in names:
            continue
        out += comment(entry["about"], "#")
        out.append("%s = %s" % (entry["script"], literal(entry["value"], language, key.endswith("_mode")))
                   if language == "python" else
                   "%s=%s" % (entry["script"], literal(entry["value"], language, key.endswith("_mode"))))
    return "\n".join(out)


def fill(text, path, entries):
    """The template with its marker lines ("# @NEB_SHARED_CONSTANTS@" and the names of the
    constants it takes; several such lines add up) replaced by those constants, and every
    "@NAME@" by a bare value."""
    language = "python" if path.endswith(".py") or text.startswith("#!/usr/bin/python3") else "sh"
    lines = text.split("\n")
    marked = [i for i, line in enumerate(lines) if line.startswith(MARKER)]
    if marked:
        names = [name for i in marked for name in lines[i][len(MARKER):].split()]
        lines[marked[0]] = block(entries, names, language)
        text = "\n".join(line for i, line in enumerate(lines) if i not in marked[1:])
    for _, entry in entries:
        text = text.replace("@%s@" % entry["script"], str(entry["value"]))
    return text


def outputs(source_dir, version, plugin_dir):
    entries = load(source_dir, version, plugin_dir)
    made = {HEADER: (header(entries), False)}
    for template, output, executable in TEMPLATES:
        with open(os.path.join(source_dir, template), encoding="utf-8") as handle:
            made[output] = (fill(handle.read(), template, entries), executable)
    return entries, made


def fingerprints(entries):
    """Texts that betray a hand copy: a shared text value as a whole quoted literal, a path
    or an entry's `fingerprint` anywhere."""
    found = []
    for key, entry in entries:
        value = entry["value"]
        if key in ("version", "plugin_path") or not isinstance(value, str):
            continue
        for text in {value, entry["cpp_value"]}:
            # Short values ("tedge", an address) are also other things' names.
            if len(text) >= 12:
                found.append((key, re.compile("[\"']%s[\"']" % re.escape(text))))
            if text.startswith("/"):
                found.append((key, re.compile(re.escape(text) + r"(?![\w.-])")))
        if "fingerprint" in entry:
            found.append((key, re.compile(re.escape(entry["fingerprint"]))))
    return found


def hand_copies(source_dir, entries):
    problems = []
    patterns = fingerprints(entries)
    for directory in PRODUCT_SOURCES:
        for name in sorted(os.listdir(os.path.join(source_dir, directory))):
            relative = os.path.join(directory, name)
            if directory != "plugin" and relative not in PRODUCT_FILES:
                continue
            with open(os.path.join(source_dir, relative), encoding="utf-8") as handle:
                for number, line in enumerate(handle, 1):
                    for key in sorted({key for key, pattern in patterns if pattern.search(line)}):
                        problems.append("%s:%d: writes %s by hand: %s" % (relative, number, key, line.strip()))
    return problems


def changelog_drift(source_dir, version):
    """The package's changelog names the project's version in its newest entry."""
    with open(os.path.join(source_dir, "packaging", "changelog"), encoding="utf-8") as handle:
        match = re.match(r"\S+ \(([^)]+)\)", handle.readline())
    if match and match.group(1) == version:
        return []
    return ["packaging/changelog: the newest entry is not version %s (CMakeLists.txt)" % version]


def main(argv):
    check = "--check" in argv
    arguments = [a for a in argv if a != "--check"]
    if len(arguments) != 4:
        sys.stderr.write(__doc__)
        return 2
    source_dir, build_dir, version, plugin_dir = arguments
    entries, made = outputs(source_dir, version, plugin_dir)
    problems = hand_copies(source_dir, entries) + changelog_drift(source_dir, version) if check else []
    for output, (text, executable) in made.items():
        path = os.path.join(build_dir, output)
        try:
            with open(path, encoding="utf-8") as handle:
                current = handle.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        if check:
            problems.append("%s differs from what shared/constants.toml makes now" % path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        os.chmod(path, 0o755 if executable else 0o644)
    for problem in problems:
        sys.stderr.write(problem + "\n")
    if not check:
        # For CMake: a change to any of these configures the build tree again.
        print(";".join(["shared/constants.toml", "shared/generate.py"] + [t for t, _, _ in TEMPLATES]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
