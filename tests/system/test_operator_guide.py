"""Test whether the operator guide explains every error and warning text that the plug-in
and the write handler can produce, and lists every information and debug line of the
plug-in under its level, as their source code emits them; and whether the text collectors
themselves find the texts they are meant to find (so that a broken collector cannot make
the first tests pass by finding nothing)."""

import os

import pytest

import guide_texts
from sandbox_fixtures import REPO

with open(os.path.join(REPO, "docs", "operator-guide.md"), encoding="utf-8") as _handle:
    GUIDE_TEXT = _handle.read()
GUIDE = guide_texts.normalised(GUIDE_TEXT)


def test_every_error_and_warning_text_is_in_the_guide():
    texts = dict(guide_texts.plugin_texts(), **guide_texts.handler_texts())
    missing = ["%s: %s" % (where, text) for text, where in sorted(texts.items(), key=lambda t: t[1])
               if guide_texts.normalised(text) not in GUIDE]
    assert missing == [], "texts without cause and remedy in docs/operator-guide.md:\n" + "\n".join(missing)


# Emitting forms the collector must recognise, each with a text it must report, and
# forms it must pass over.
CASES = {
    "warning": ('logWarning(QStringLiteral("Disk is full: ") + path);', "Disk is full:"),
    "error-joined-literals": ('logError(QStringLiteral("Two parts "\n "of one text."));',
                              "Two parts of one text."),
    "failure-with-placeholder": ('return fail(QStringLiteral("Profile is not ready for %1 yet.").arg(p));',
                                 "Profile is not ready for"),
    "error-output": ('*error = QStringLiteral("Broker refused the client.");', "Broker refused the client."),
    "last-error": ('device->lastError = QStringLiteral("Gateway is not enrolled yet.");',
                   "Gateway is not enrolled yet."),
    "url-before-text": ('const QString url = QStringLiteral("http://127.0.0.1/");\n'
                        'logWarning(QStringLiteral("Proxy at the url refused: ") + url);',
                        "Proxy at the url refused:"),
    "quote-character": ("x.replace(QLatin1Char('\"'), y);\n"
                        'logWarning(QStringLiteral("After a quote char there is text."));',
                        "After a quote char there is text."),
    "info-only": ('logInfo(QStringLiteral("Everything is fine here."));', None),
    "message-for-info": ('QString message = QStringLiteral("Mapper came up after a while.");\n'
                         'logInfo(message);', None),
    "comment": ('// logWarning(QStringLiteral("Only a comment says this."));', None),
}


def collected(collector, source, tmp_path, monkeypatch):
    """What a collector finds in a plug-in whose one unit holds the given statements."""
    (tmp_path / "unit.cpp").write_text("void f() {\n%s\n}\n" % source, encoding="utf-8")
    monkeypatch.setattr(guide_texts, "PLUGIN_SOURCES", str(tmp_path))
    return collector()


@pytest.mark.parametrize("case", list(CASES))
def test_collector_reads_the_emitting_forms(case, tmp_path, monkeypatch):
    source, expected = CASES[case]
    found = list(collected(guide_texts.plugin_texts, source, tmp_path, monkeypatch))
    assert found == ([expected] if expected else [])


def test_collector_finds_the_handlers_failures():
    assert "Target is required" in guide_texts.handler_texts()


def information_section(level):
    """The guide's table of information lines ("info") or of debug lines ("debug")."""
    heading = "\n## Information and debug lines in the host log\n"
    assert heading in GUIDE_TEXT, "docs/operator-guide.md has no section" + heading
    section = GUIDE_TEXT.split(heading, 1)[1].split("\n## ", 1)[0]
    assert "\nDebug:\n" in section, "the section has no \"Debug:\" table"
    information, debug = section.split("\nDebug:\n", 1)
    return guide_texts.normalised(information if level == "info" else debug)


def test_every_information_and_debug_line_is_listed_under_its_level():
    texts = guide_texts.information_texts()
    missing = ["%s (%s): %s" % (where, level, text) for text, (level, where)
               in sorted(texts.items(), key=lambda t: t[1][1])
               if guide_texts.normalised(text) not in information_section(level)]
    assert missing == [], ("lines missing from their table in docs/operator-guide.md, "
                           "\"Information and debug lines in the host log\":\n" + "\n".join(missing))


# Forms of information and debug lines the collector must recognise, each with the text it
# must report (a value put in shows as "…"), and forms it must pass over.
INFORMATION_CASES = {
    "info-with-values": ('logInfo(QStringLiteral("Cloud profile named \'") + p + QStringLiteral("\' is ready."));',
                         ("Cloud profile named '…' is ready.", "info")),
    "debug-trailing-value": ('plugin.logDebug(QStringLiteral("Published the value: ") + v);',
                             ("Published the value: …", "debug")),
    "placeholder": ('logInfo(QStringLiteral("Started the broker %1 after %2 tries.").arg(a, b));',
                    ("Started the broker … after … tries.", "info")),
    "placeholder-next-line": ('logInfo(QStringLiteral("Started the broker %1 after %2 tries.")\n'
                              '            .arg(a, b));',
                              ("Started the broker … after … tries.", "info")),
    "short-beginning": ('logInfo(QStringLiteral("Done: ") + what);', None),
    "message-variable": ('QString message = QStringLiteral("Mapper came up after: ") + c;\n'
                         'logInfo(message);', ("Mapper came up after: …", "info")),
    "value-first": ('logInfo(label + QStringLiteral(" output: ") + output);', None),
    "warning": ('logWarning(QStringLiteral("Disk is full: ") + path);', None),
}


@pytest.mark.parametrize("case", list(INFORMATION_CASES))
def test_information_collector_reads_the_emitting_forms(case, tmp_path, monkeypatch):
    source, expected = INFORMATION_CASES[case]
    found = [(text, level) for text, (level, _)
             in collected(guide_texts.information_texts, source, tmp_path, monkeypatch).items()]
    assert found == ([expected] if expected else [])
