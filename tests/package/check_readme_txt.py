"""Checks the README.txt of a release package, as a deployer reads it in
Notepad: CRLF line endings, no line longer than 76 characters, no line of
a paragraph that holds a lone word or two ("to", "11 checks"; a heading,
underlined on the next line, aside), and no placeholder of
scripts/release-README.txt left unfilled. Prints each fault
and exits 1 if there is one.

    python3 check_readme_txt.py README.txt
"""
import re
import sys

data = open(sys.argv[1], "rb").read()
faults = []
if re.search(rb"(?<!\r)\n", data) or re.search(rb"\r(?!\n)", data):
    faults.append("line endings that are not CRLF")
lines = data.decode("ascii").split("\r\n")
for number, line in enumerate(lines, 1):
    if len(line) > 76:
        faults.append(f"line {number} has {len(line)} characters (at most 76): {line}")
    previous = lines[number - 2] if number > 1 else ""
    following = lines[number] if number < len(lines) else ""
    words = line.split()
    alone = len(words) == 1 or (len(words) == 2 and len(line.strip()) < 16 and previous.strip())
    if alone and re.search(r"[A-Za-z]", line) and not re.fullmatch(r"[-=]+", following):
        faults.append(f"line {number} holds a lone word: {line}")
    if re.search(r"@[A-Z_]+@", line):
        faults.append(f"line {number} holds a placeholder: {line}")
for fault in faults:
    print(f"{sys.argv[1]}: {fault}")
sys.exit(1 if faults else 0)
