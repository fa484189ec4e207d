"""Finds the error and warning texts that the plug-in and the write handler can produce,
in their source code, by the way the code emits them: a C++ statement that logs a warning
or an error, fails with a message, or stores a text in an error or message variable or in
a device's lastError; a Python call of the handler's fail(). What a test compares with the
operator guide is each text's fixed beginning: the first literal of the message, up to
its first placeholder."""

import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PLUGIN_SOURCES = os.path.join(REPO, "plugin")
HANDLER = os.path.join(REPO, "resources", "neb_set_value.py")

# Where a C++ statement hands a text on as a warning, an error or a failure.
SINK = re.compile(r"\b(logWarning|logError|fail|setError|recordFailure\w*)\s*\(|"
                  r"(\*\s*error|\berror|\w*Error|\w*[mM]essage|lastError)\s*=(?!=)")
NOT_A_SINK = re.compile(r"\blog(Info|Debug)\s*\(")
# A character literal is matched too, so that a quote inside one ('"') starts no string.
LITERAL = re.compile("'(?:[^'\\\\]|\\\\.)'" + r'|"((?:[^"\\]|\\.)*)"')
# The shortest beginning that still names a text of its own.
MINIMUM = 12


def _statements(source):
    """C++ statements, roughly: the text between semicolons and braces, comments removed,
    each with the line it starts on. Strings, character literals and comments are read as
    whole tokens, so a "//" in a URL or a ';' in a text ends nothing."""
    token = re.compile(LITERAL.pattern + r"|//[^\n]*|/\*.*?\*/|[;{}]", re.S)
    start = 0
    parts = []
    for match in token.finditer(source):
        text = match.group(0)
        if text.startswith("//") or text.startswith("/*"):
            parts.append(source[start:match.start()])
            start = match.end()
        elif text in (";", "{", "}"):
            parts.append(source[start:match.start()])
            statement = "".join(parts)
            yield source.count("\n", 0, match.start() - len(statement.lstrip())) + 1, statement
            parts = []
            start = match.end()


def _beginning(statement):
    """The fixed beginning of the message in a statement: its first literal run (adjacent
    literals joined), cut at the first placeholder."""
    sink = SINK.search(statement)
    literals = [m for m in LITERAL.finditer(statement, sink.end() if sink else 0) if m.group(1) is not None]
    if not literals:
        return None
    text = literals[0].group(1)
    end = literals[0].end()
    for following in literals[1:]:
        if statement[end:following.start()].strip():
            break
        text += following.group(1)
        end = following.end()
    text = text.encode("utf-8").decode("unicode_escape", errors="ignore") if "\\" in text else text
    text = re.split(r"%\d", text)[0].strip()
    if len(text) < MINIMUM or not re.search(r"[A-Za-z]{3}", text):
        return None
    return text


def _logged_as_information(statement, following):
    """A message variable that the next statements hand to logInfo or logDebug only."""
    assigned = re.search(r"(\w+)\s*=(?!=)", statement)
    if not assigned or re.search(r"\b(logWarning|logError|fail|setError)\s*\(", statement):
        return False
    name = re.escape(assigned.group(1))
    uses = " ".join(text for _, text in following)
    informational = re.search(r"\blog(Info|Debug)\s*\(\s*" + name + r"\b", uses)
    other = re.search(r"\b(logWarning|logError|fail|setError)\s*\([^;]*\b" + name + r"\b|"
                      r"(lastError|\*\s*error)\s*=\s*" + name + r"\b", uses)
    return bool(informational) and not other


def _plugin_statements():
    """Each C++ statement of the plug-in's sources with its unit's name, its line, and the
    five statements that follow it."""
    for name in sorted(os.listdir(PLUGIN_SOURCES)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(PLUGIN_SOURCES, name), encoding="utf-8") as handle:
            statements = list(_statements(handle.read()))
        for index, (line, statement) in enumerate(statements):
            yield name, line, statement, statements[index + 1:index + 6]


def plugin_texts():
    found = {}
    for name, line, statement, following in _plugin_statements():
        if not SINK.search(statement) or NOT_A_SINK.search(statement):
            continue
        if _logged_as_information(statement, following):
            continue
        text = _beginning(statement)
        if text:
            found.setdefault(text, "%s:%d" % (name, line))
    return found


# Where a C++ statement writes an information or debug line.
INFORMATION_SINK = re.compile(r"\blog(Info|Debug)\s*\(")


# What may stand between two literals of one text without adding anything to it.
JOINING = re.compile(r"^(\s|\)|\+|\bQStringLiteral\(|\bQLatin1String\()*$")


def _template(statement):
    """The whole text a statement composes, from its first literal on: the literals in order,
    "…" for each value put in between or after them and for each %N placeholder. None when it
    starts with a value or its first words are shorter than a text of its own."""
    literals = [m for m in LITERAL.finditer(statement) if m.group(1) is not None]
    if not literals or not re.fullmatch(r"\(?\s*(QStringLiteral\(|QLatin1String\()?\s*",
                                        statement[:literals[0].start()]):
        return None
    text, end = "", literals[0].start()
    for literal in literals:
        if not JOINING.match(statement[end:literal.start()]):
            text += "…"
        part = literal.group(1)
        text += part.encode("utf-8").decode("unicode_escape", errors="ignore") if "\\" in part else part
        end = literal.end()
    if not re.fullmatch(r"[\s)]*", statement[end:]) and not re.match(r"[\s)]*\.arg\(", statement[end:]):
        text += "…"
    text = re.sub(r"%\d", "…", text).strip()
    first = text.split("…")[0].strip()
    if len(first) < MINIMUM or not re.search(r"[A-Za-z]{3}", first):
        return None
    return text


def information_texts():
    """The plug-in's information and debug lines as their code composes them (a value put in
    shows as "…"), each with its level ("info" or "debug") and where it is: a text handed to
    logInfo or logDebug directly, or a message variable that the next statements hand to one
    of them only."""
    found = {}
    for name, line, statement, following in _plugin_statements():
        sink = INFORMATION_SINK.search(statement)
        if sink and not SINK.search(statement[:sink.start()]):
            text = _template(statement[sink.end() - 1:])
            level = sink.group(1).lower()
        elif _logged_as_information(statement, following):
            text = _template(re.split(r"=(?!=)", statement, 1)[1])
            uses = " ".join(later for _, later in following)
            level = INFORMATION_SINK.search(uses).group(1).lower()
        else:
            continue
        if text:
            found.setdefault(text, (level, "%s:%d" % (name, line)))
    return found


def handler_texts():
    found = {}
    with open(HANDLER, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            match = re.search(r"\bfail\(\s*\"((?:[^\"\\]|\\.)*)\"", line)
            if match:
                text = re.split(r"%[sd]|\{", match.group(1))[0].strip()
                if len(text) >= MINIMUM:
                    found.setdefault(text, "neb_set_value.py:%d" % number)
    return found


def normalised(text):
    return re.sub(r"\s+", " ", text.replace("`", "")).strip()
