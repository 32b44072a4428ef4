#!/usr/bin/env python3
"""Fails when code outside src/platform makes a filesystem path straight from a std::string or a
text straight from a path.

On Windows std::filesystem::path(std::string), the path's string() and the narrow file streams read
and write a text in the process's ANSI code page, not as UTF-8, so the program's UTF-8 texts go
through platform::pathFromUtf8 / utf8FromPath / openFile instead (src/platform/utf8_path.h).

Rules, each one a line of the source (comments and string literals left out):
  construct  std::filesystem::path(x) or fs::path(x) with an argument
  declare    fs::path name(x), fs::path name{x}, fs::path name = "text"
  to-text    .string(), .generic_string(), .u8string(), .generic_u8string() (paths are the only
             values with these members in this code)
  implicit   a std::filesystem function given a variable that the file declares as std::string
  append     path / name with such a variable (a std::string is divided by nothing else)
  stream     a file stream opened with a variable that the file declares as std::string, or a text
  fopen      fopen (platform::openFile opens files named by UTF-8 paths)

Usage: utf8_paths_check.py SOURCE_ROOT  (scans SOURCE_ROOT/src, skipping src/platform; first it
checks that each rule finds its own sample and that the sound forms pass)
"""

import pathlib
import re
import sys

FS = r"(?:\bfs|\bstd::filesystem|(?<![\w:])filesystem)"
FUNCTIONS = ("exists|is_directory|is_regular_file|is_symlink|is_empty|create_directories|create_directory|remove|"
             "remove_all|rename|copy_file|copy|file_size|space|status|symlink_status|last_write_time|permissions|"
             "directory_iterator|recursive_directory_iterator|equivalent|canonical|weakly_canonical|absolute|"
             "read_symlink|resize_file|create_symlink|hard_link_count|relative|proximate")
RULES = [
    ("construct", re.compile(FS + r"::path\(\s*[^)\s]")),
    # (not a function that returns a path: its parameters begin with a type)
    ("declare", re.compile(FS + r"::path\s+\w+\s*(?:\((?!\s*(?:const\b|std::|unsigned\b|int\b|bool\b))\s*[^)\s]|"
                                r"\{\s*[^}\s]|=\s*\")")),
    ("to-text", re.compile(r"\.(?:generic_)?string\(\)")),
    ("fopen", re.compile(r"(?<![\w:])(?:std::)?fopen\s*\(")),
]
STREAM = re.compile(r"\bstd::(?:i|o)?fstream\s+\w+\s*[({]\s*([^,)}]*)|\.open\(\s*([^,)]*)")
APPEND = re.compile(r"[\w)\]]\s*/=?\s*([A-Za-z_]\w*)\s*(?=[;,)/+]|$)")
IMPLICIT = re.compile(FS + r"::(?:" + FUNCTIONS + r")\s*\(\s*([A-Za-z_]\w*(?:\.\w+)?)\s*[,)]")
STRING_DECL = re.compile(r"\bstd::string\s*&?\s+([A-Za-z_]\w*)\b")
OTHER_DECL = re.compile(r"(?:\bpath|\bauto|\bstd::\w+|\w+_t|\bint|\bbool)\s*[&*]?\s+([A-Za-z_]\w*)\s*[=;,)({]")


def strip(text):
    """The source with comments and the contents of string and character literals blanked out,
    line breaks kept (so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declarations(code):
    """For every name the file declares: (line, whether as a std::string), in line order."""
    found = {}
    for number, line in enumerate(code.split("\n"), 1):
        strings = set(STRING_DECL.findall(line))
        for name in set(OTHER_DECL.findall(line)) | strings:
            found.setdefault(name, []).append((number, name in strings))
    return found


def is_string(declared, name, number):
    """Whether name, where it is used (line number), is a std::string: its nearest declaration
    above, else its first one in the file (a member declared further down)."""
    entries = declared.get(name, [])
    before = [entry for entry in entries if entry[0] <= number]
    chosen = before[-1] if before else (entries[0] if entries else None)
    return chosen is not None and chosen[1]


def check(path, relative):
    return check_text(path.read_text(encoding="utf-8"), relative)


def check_text(text, relative):
    lines = text.split("\n")
    code = strip(text)
    declared = declarations(code)
    problems = []
    for number, line in enumerate(code.split("\n"), 1):
        for name, rule in RULES:
            if rule.search(line):
                problems.append((number, name))
        for match in IMPLICIT.finditer(line):
            variable = match.group(1).split(".")[-1]
            if is_string(declared, variable, number):
                problems.append((number, "implicit"))
        for match in APPEND.finditer(line):
            if is_string(declared, match.group(1), number):
                problems.append((number, "append"))
        for match in STREAM.finditer(line):
            argument = (match.group(1) or match.group(2) or "").strip()
            if argument.startswith('"') or "+" in argument or is_string(declared, argument, number):
                problems.append((number, "stream"))
    return [f"{relative}:{number}: {name}: {lines[number - 1].strip()}" for number, name in problems]


# Each rule's sample, and sound forms that no rule may take for a fault.
SAMPLES = {
    "construct": 'void f(const std::string& s) { auto p = std::filesystem::path(s); }',
    "declare": 'void f(const std::string& s) { const fs::path p(s); }',
    "to-text": 'std::string f(const fs::path& p) { return p.parent_path().string(); }',
    "implicit": 'bool f(const std::string& folder) { std::error_code ec; return fs::exists(folder, ec); }',
    "append": 'fs::path f(const fs::path& base, const std::string& name) { return base / name; }',
    "stream": 'void f(const std::string& file) { std::ifstream in(file); }',
    "fopen": 'void f() { std::FILE* x = fopen(name, "rb"); }',
}
SOUND = """
fs::path utf8Path(const std::string& text) { return platform::pathFromUtf8(text); }
bool f(const std::string& folder, const fs::path& root) {
  std::error_code ec;
  const fs::path path = platform::pathFromUtf8(folder);
  const std::string shown = platform::utf8FromPath(path / "tmp", true);  // p.string() in a comment
  std::ifstream in(path);
  int half = count / 2;
  log("fs::path(x) in a text, and fopen( too");
  return fs::exists(path, ec) && fs::is_directory(root / "config", ec);
}
"""


def self_test():
    failures = []
    for rule, sample in SAMPLES.items():
        found = [line.split(": ")[1] for line in check_text(sample, "sample")]
        if rule not in found:
            failures.append(f"the rule {rule} does not find its sample: {sample}")
    failures += [f"a sound form is taken for a fault: {line}" for line in check_text(SOUND, "sound")]
    return failures


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    failures = self_test()
    for failure in failures:
        print(failure)
    if failures:
        return 2
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or (root / "src" / "platform") in path.parents:
            continue
        problems += check(path, path.relative_to(root).as_posix())
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} place(s) make a path from a text, or a text from a path, without "
              "platform::pathFromUtf8 / utf8FromPath / openFile (src/platform/utf8_path.h).")
        return 1
    print("Every path made from a text outside src/platform goes through the platform's UTF-8 helpers.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
