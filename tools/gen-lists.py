#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the autoload lists command.lst, fs.lst, crypto.lst and terminal.lst
from the modules' sources.

  gen-lists.py MANIFEST OUTDIR

MANIFEST has one line per module source: "MODULE<TAB>SOURCE". A module
appears in
  command.lst   "[*]NAME: MODULE" for each command it registers with a
                literal name ("*" when it registers with priority 1 or more,
                as option-parsing commands do by default);
  fs.lst        "MODULE" when it registers a filesystem;
  crypto.lst    "ALGORITHM: MODULE" for each hash or cipher it registers;
  terminal.lst  "iNAME: MODULE" / "oNAME: MODULE" for each input / output
                terminal it registers.
Registrations are found textually; ones whose names are computed at run time
are not listed.
"""

import os
import re
import sys

def strip_comments(text):
    """The text without comments; string and character literals are kept
    whole, so comment markers inside them stay."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_args(text, start):
    """The argument text of the call whose "(" is at start (balanced)."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    return ""


def split_args(args):
    parts, depth, cur, i = [], 0, [], 0
    while i < len(args):
        c = args[i]
        if c == '"':
            j = i + 1
            while j < len(args) and args[j] != '"':
                j += 2 if args[j] == "\\" else 1
            cur.append(args[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if cur:
        parts.append("".join(cur).strip())
    return parts


LITERAL = re.compile(r'^(?:N_\()?\s*"((?:[^"\\]|\\.)*)"\s*\)?$')


def literal(arg):
    m = LITERAL.match(arg)
    return m.group(1) if m else None


def record_name(text, ident):
    """The .name (or first string) of the initialiser of record ident."""
    m = re.search(r"\b" + re.escape(ident) + r"\s*=\s*\{", text)
    if not m:
        return None
    depth, i = 0, m.end() - 1
    start = i
    while i < len(text):
        if text[i] == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                break
        i += 1
    body = text[start:i]
    m = re.search(r'\.name\s*=\s*(?:N_\()?\s*"((?:[^"\\]|\\.)*)"', body)
    if m:
        return m.group(1)
    m = re.search(r'"((?:[^"\\]|\\.)*)"', body)
    return m.group(1) if m else None


def registered_records(text, func):
    """Names of the records passed (by address) to func."""
    names = []
    for m in re.finditer(r"(?<![\w.])(?:\w+::)?" + func + r"\s*\(", text):
        args = split_args(call_args(text, m.end() - 1))
        if not args:
            continue
        ident = args[-1] if func.startswith("vorn_term") else args[0]
        ident = ident.lstrip("&").strip()
        if re.fullmatch(r"[A-Za-z_]\w*", ident):
            n = record_name(text, ident)
            if n:
                names.append(n)
    return names


COMMANDS = {
    "vorn_register_command": None,
    "vorn_register_command_prio": 4,
    "vorn_register_optcmd": "default1",
    "vorn_register_optcmd_prio": 6,
}


def scan(module, text, out):
    text = strip_comments(text)
    for func, prio_index in COMMANDS.items():
        for m in re.finditer(r"\b" + func + r"\s*\(", text):
            args = split_args(call_args(text, m.end() - 1))
            if not args:
                continue
            name = literal(args[0])
            if not name:
                continue
            star = False
            if prio_index == "default1":
                star = True
            elif isinstance(prio_index, int) and len(args) > prio_index:
                try:
                    star = int(args[prio_index], 0) > 0
                except ValueError:
                    star = False
            out["command"].add(("*" if star else "") + name + ": " + module)
    if re.search(r"\bvorn_fs_register\s*\(", text):
        out["fs"].add(module)
    # Directly, or through the libgcrypt glue's register_md/register_cipher.
    for func in ("vorn_md_register", "vorn_cipher_register", "register_md", "register_cipher"):
        for n in registered_records(text, func):
            out["crypto"].add(n + ": " + module)
    # Ciphers are also looked up by their aliases ("serpent", "aes-128").
    if re.search(r"\b(vorn_cipher_register|register_cipher)\s*\(", text):
        for m in re.finditer(r"\b\w*aliases\s*\[\s*\]\s*=\s*\{([^}]*)\}", text):
            for alias in re.findall(r'"([^"\\]+)"', m.group(1)):
                out["crypto"].add(alias + ": " + module)
    for func, letter in (("vorn_term_register_input", "i"), ("vorn_term_register_output", "o")):
        for n in registered_records(text, func):
            out["terminal"].add(letter + n + ": " + module)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: gen-lists.py MANIFEST OUTDIR\n")
        return 2
    manifest, outdir = sys.argv[1], sys.argv[2]
    out = {k: set() for k in ("command", "fs", "crypto", "terminal")}
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            module, source = line.split("\t", 1)
            if not source.endswith((".c", ".cpp", ".h")):
                continue
            with open(source, encoding="utf-8", errors="replace") as s:
                scan(module, s.read(), out)
    os.makedirs(outdir, exist_ok=True)
    for kind, lines in out.items():
        text = "".join(l + "\n" for l in sorted(lines))
        with open(os.path.join(outdir, kind + ".lst"), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
