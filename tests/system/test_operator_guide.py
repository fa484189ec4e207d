"""Test whether the operator guide explains every error and warning text that the plug-in
and the write handler can produce, as their source code emits them, and whether the text
collector itself finds the texts it is meant to find (so that a broken collector cannot
make the first test pass by finding nothing)."""

import os

import pytest

import guide_texts
from sandbox_fixtures import REPO

with open(os.path.join(REPO, "docs", "operator-guide.md"), encoding="utf-8") as _handle:
    GUIDE = guide_texts.normalised(_handle.read())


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


@pytest.mark.parametrize("case", list(CASES))
def test_collector_reads_the_emitting_forms(case, tmp_path, monkeypatch):
    source, expected = CASES[case]
    (tmp_path / "unit.cpp").write_text("void f() {\n%s\n}\n" % source, encoding="utf-8")
    monkeypatch.setattr(guide_texts, "PLUGIN_SOURCES", str(tmp_path))
    found = list(guide_texts.plugin_texts())
    assert found == ([expected] if expected else [])


def test_collector_finds_the_handlers_failures():
    assert "Target is required" in guide_texts.handler_texts()
