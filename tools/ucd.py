# SPDX-License-Identifier: GPL-3.0-or-later
"""Reading the Unicode Character Database's text files, for the generators of
the normal-mode tables and the HFS+ decomposition table."""
import sys


def failer(program):
    """A function that prints "PROGRAM: message" and ends with status 1."""
    def fail(msg):
        sys.stderr.write("%s: %s\n" % (program, msg))
        sys.exit(1)
    return fail


def data_lines(path, fail):
    """The fields of every data line (comments and blank lines left out)."""
    try:
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = raw.split("#", 1)[0].strip()
                if line:
                    yield [field.strip() for field in line.split(";")]
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))
