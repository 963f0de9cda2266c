"""The conventions that the build keeps: run by scripts/check-conventions.sh.

Fails, naming the file and line of each fault, on
  - a product function longer than MAX_FUNCTION_LINES, from the first line of its signature to
    its closing brace (lambdas count toward the function around them);
  - an include against the layering: each unit may include only the units ALLOWED names, and
    from another headmesh wing only its door (DOORS);
  - a README longer than MAX_README_LINES.
Python's standard library only, so that it runs from a fresh clone before anything is built.
"""

import os
import re
import sys

MAX_FUNCTION_LINES = 60
MAX_README_LINES = 250

# The folders of product code; tests/ and bench/ are exempt.
PRODUCT = ("base", "mesh", "scene", "text", "render", "app", "headmesh")

# Which unit may include which. A unit is a folder, or one of headmesh's own files; a unit may
# always include itself. Read each row as "UNIT includes only from ...".
ALLOWED = {
    "base": set(),
    "mesh": {"base"},
    "text": set(),
    "scene": {"mesh"},
    "render": {"scene", "mesh", "text"},
    "app": {"scene", "render", "text", "mesh"},
    # headmesh's floor: what flows between the wings, and how a process uses memory.
    "headmesh/types": set(),
    "headmesh/tuning": {"base"},
    # The three wings, one floor each way: none includes another.
    "headmesh/read": {"headmesh/types", "headmesh/tuning", "base"},
    "headmesh/surface": {"headmesh/types", "headmesh/tuning", "base", "mesh"},
    "headmesh/write": {"headmesh/types", "headmesh/tuning", "base", "mesh"},
    # The picture module: the viewer's drawing, behind the write wing's door.
    "headmesh/draw": {"headmesh/write", "headmesh/types", "render", "scene", "mesh", "base"},
    # The commands run the wings through their doors; main parses and dispatches to them.
    "headmesh/command": {"headmesh/read", "headmesh/surface", "headmesh/write",
                         "headmesh/types", "headmesh/tuning", "base", "mesh"},
    "headmesh/main": {"headmesh/command", "headmesh/tuning", "headmesh/types"},
}

# A wing's one door: the only header of it that another unit includes.
DOORS = {
    "headmesh/read": "headmesh/read/read.h",
    "headmesh/surface": "headmesh/surface/surface.h",
    "headmesh/write": "headmesh/write/write.h",
}


def unit_of(path):
    """The layering unit of a repository path, or None outside product code."""
    parts = path.split("/")
    if parts[0] not in PRODUCT:
        return None
    if parts[0] != "headmesh":
        return parts[0]
    if len(parts) > 2:
        return "headmesh/" + parts[1]
    stem = os.path.splitext(parts[1])[0]
    # headmesh's own files: the floor, main, and the commands (command.cpp, inspect.cpp).
    return "headmesh/" + (stem if stem in ("types", "tuning", "main") else "command")


def blank_out(text):
    """The text with comments, strings and character literals blanked, lines kept in place,
    and preprocessor lines emptied."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            while i < n and text[i] != "\n":
                # A continued directive goes on past its line break.
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


SCOPE_HEAD = re.compile(r"^(template\s*<.*>\s*)?(namespace|struct|class|union|extern\s*\"\s*\")\b")
NAME_OF = re.compile(r"([A-Za-z_][\w:~]*(?:operator\s*\S+?)?)\s*\(")


def long_functions(path, text):
    """(line, name, length) of each function over the limit."""
    code = blank_out(text)
    faults = []
    # Each open brace: ("scope" | "function" | "other", its start line, name).
    stack = []
    head_start = None  # offset where the current declaration began
    line = 1
    for offset, c in enumerate(code):
        if c == "\n":
            line += 1
            continue
        if c in ";":
            if not any(kind in ("function", "other") for kind, _, _ in stack):
                head_start = None
            continue
        if c.isspace():
            continue
        inside_body = any(kind in ("function", "other") for kind, _, _ in stack)
        if c == "{":
            if inside_body:
                stack.append(("other", line, ""))
                continue
            head = code[head_start:offset] if head_start is not None else ""
            flat = " ".join(head.split())
            if SCOPE_HEAD.match(flat) and "(" not in flat.split("{")[0].split(":")[0]:
                stack.append(("scope", line, ""))
            elif ")" in flat and "=" not in flat.split("(")[0] and not flat.startswith("enum"):
                first = head_start + len(head) - len(head.lstrip())
                start_line = code.count("\n", 0, first) + 1
                match = NAME_OF.search(flat)
                stack.append(("function", start_line, match.group(1) if match else "?"))
            else:
                stack.append(("other", line, ""))
            head_start = None
            continue
        if c == "}":
            if not stack:
                continue
            kind, start_line, name = stack.pop()
            if kind == "function":
                length = line - start_line + 1
                if length > MAX_FUNCTION_LINES:
                    faults.append((start_line, name, length))
            if not any(k in ("function", "other") for k, _, _ in stack):
                head_start = None
            continue
        if head_start is None and not inside_body:
            head_start = offset
    return faults


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def bad_includes(path, text):
    """(line, message) of each include against the layering."""
    unit = unit_of(path)
    if unit is None:
        return []
    faults = []
    for match in INCLUDE.finditer(text):
        target = match.group(1)
        line = text.count("\n", 0, match.start()) + 1
        other = unit_of(target)
        if other is None:
            faults.append((line, f'"{target}" is not a path from the top folder'))
            continue
        if other == unit:
            continue
        if other not in ALLOWED.get(unit, set()):
            faults.append((line, f"{unit} may not include {other} (\"{target}\")"))
        elif other in DOORS and target != DOORS[other]:
            faults.append((line, f"{unit} reaches past {other}'s door {DOORS[other]} (\"{target}\")"))
    return faults


def tracked_files(root):
    found = []
    for top in PRODUCT:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".cpp", ".h")):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    faults = []
    for path in tracked_files(root):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for line, name, length in long_functions(path, text):
            faults.append(f"{path}:{line}: {name} is {length} lines; at most {MAX_FUNCTION_LINES}")
        for line, message in bad_includes(path, text):
            faults.append(f"{path}:{line}: {message}")
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read().count("\n")
    if readme > MAX_README_LINES:
        faults.append(f"README.md:{MAX_README_LINES + 1}: {readme} lines; at most {MAX_README_LINES}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-conventions: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print("every function, include and the README keep the conventions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
