#!/usr/bin/env python3
"""Compares certis-capture --check --json with the text of the same check.

    check_json.py JSON JSON_EXIT_CODE TEXT TEXT_EXIT_CODE

Exits 1, saying what differs, unless the JSON parses, has an object per
check with the fields the help lists, says in them what the text lines say,
in the same order, and ends with a summary that agrees with both runs.
"""
import json
import sys

json_path, json_code, text_path, text_code = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(json_path, encoding="utf-8") as stream:
    report = json.load(stream)
with open(text_path, encoding="utf-8") as stream:
    text = [line.rstrip("\r") for line in stream.read().split("\n") if line.strip()]

def sentence(text):
    """The text ended as a sentence, as the tool ends its parts."""
    return text if text.endswith((".", "?", "!")) else text + "."


problems = []
lines = []
for item in report["checks"]:
    for field in ("check", "status", "text", "details"):
        if field not in item:
            problems.append(f"{item}: no {field}")
    status = item["status"]
    line = f"{status:<4} {item['check']}: {item['text']}"
    if status == "FAIL":
        line = sentence(line) + " Fix: " + sentence(item["fix"])
    elif status in ("note", "open"):
        line = sentence(line) + " " + sentence(item["todo"])
    elif status != "ok":
        problems.append(f"status {status}")
    lines.append(line)
    lines.extend("       " + detail for detail in item["details"])
summary = report["summary"]
lines.append(summary["text"])
if lines != text:
    problems.append("the lines differ:\n  json: " + "\n        ".join(lines) +
                    "\n  text: " + "\n        ".join(text))
failed = sum(item["status"] == "FAIL" for item in report["checks"])
notes = sum(item["status"] == "note" for item in report["checks"])
opened = sum(item["status"] == "open" for item in report["checks"])
expected = {"checks": len(report["checks"]), "failed": failed, "open": opened, "notes": notes,
            "passed": failed == 0 and opened == 0,
            "exitCode": 7 if failed else 9 if opened else 0}
if json_code != expected["exitCode"]:
    problems.append(f"exit code {json_code}, not {expected['exitCode']} for {failed} failed and "
                    f"{opened} open")
if not isinstance(summary.get("acquisitionTried"), bool):
    problems.append("summary acquisitionTried is not true or false")
for field, value in expected.items():
    if summary.get(field) != value:
        problems.append(f"summary {field} is {summary.get(field)!r}, not {value!r}")
if json_code != text_code:
    problems.append(f"exit codes {json_code} (json) and {text_code} (text)")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"{len(report['checks'])} checks, {failed} failed, {opened} open, the same in both")
