#!/usr/bin/env python3
"""Renames C++ keyword package components in protoc's generated C++ code.

protoc writes the namespace of package qnex.operator as `namespace operator`,
which does not compile. This rewrites the namespace (and every qualified use of
it) to `operator_`, the name the service plugin uses too. Full names on the
wire (descriptors, method paths such as "/qnex.operator.Operator/GetList")
are strings with dots and stay as they are.

Usage: protoc_keywords.py FILE...
"""

import re
import sys

KEYWORDS = ("operator",)


def rewrite(text):
    for kw in KEYWORDS:
        text = re.sub(r"\bnamespace %s\b" % kw, "namespace %s_" % kw, text)
        text = re.sub(r"::%s::" % kw, "::%s_::" % kw, text)
        text = re.sub(r"\bqnex::%s::" % kw, "qnex::%s_::" % kw, text)
    return text


def main(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        new = rewrite(text)
        if new != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new)


if __name__ == "__main__":
    main(sys.argv[1:])
