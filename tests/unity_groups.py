#!/usr/bin/env python3
"""Puts the sources of one test executable into unity groups.

    unity_groups.py BATCH SOURCE...

prints one line per source, "GROUP<TAB>SOURCE", in the order the sources are
to be compiled; GROUP is -1 for a source compiled on its own.

In a unity source every file sees what the files before it declared, so two
files share a group only when neither can see the other's declarations change
what its own names mean:
- a name declared at file scope (what a line starting in column 0 declares:
  types, aliases, constants, functions, macros) must not occur anywhere in the
  other file, unless both declare it by the same using-declaration or alias;
- both files must nominate the same namespaces with using-directives.
The test is conservative: a name in a comment or a member of the same name
keeps files apart too, which only costs a larger build.
"""
import re
import sys

SKIP = {
    "namespace", "static_assert", "main", "operator", "TEST", "TEST_F", "TEST_P", "TYPED_TEST",
    "TYPED_TEST_P", "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P",
    "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
    "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST", "FRIEND_TEST",
}
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
DIRECTIVE = re.compile(r"\s*using\s+namespace\s+:*([A-Za-z0-9_:]+)")


class Source:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.tokens = set(IDENT.findall(text))
        self.entries = set()  # "NAME" or "NAME=WHAT" (using-declarations, aliases)
        self.directives = set()
        for line in text.splitlines():
            if directive := DIRECTIVE.match(line):
                self.directives.add(directive.group(1))
                continue
            if not re.match(r"[A-Za-z_#]", line) or re.match(r"namespace\s*[A-Za-z0-9_:]*\s*\{", line):
                continue
            compact = re.sub(r"\s+", "", line)
            if m := re.match(r"#\s*define\s+([A-Za-z_]\w*)", line):
                name = m.group(1)
            elif line.startswith("#"):
                continue
            elif m := re.match(r"using((\w*::)*(\w+));", compact):
                name = m.group(3) + "=" + m.group(1)
            elif m := re.match(r"(using|namespace)(\w+)=(.*);", compact):
                name = m.group(2) + "=" + m.group(3)
            elif m := re.match(r"(struct|class|union|enum|enum\s+class|enum\s+struct)\s+([A-Za-z_]\w*)", line):
                name = m.group(2)
            elif m := re.search(r"([A-Za-z_]\w*)\s*[(=;{\[]", line):
                name = m.group(1)
            else:
                continue
            if name.split("=")[0] not in SKIP:
                self.entries.add(name)
        self.directives -= {"std", "std::literals", "std::chrono_literals", "std::string_literals",
                            "std::literals::chrono_literals", "std::literals::string_literals"}

    def reaches(self, other):
        """True when a declaration of this file can change a name of `other`."""
        for entry in self.entries:
            base = entry.split("=")[0]
            if base in other.tokens and not ("=" in entry and entry in other.entries):
                return True
        return False


def meet(a, b):
    return a.directives != b.directives or a.reaches(b) or b.reaches(a)


def main():
    batch = int(sys.argv[1])
    sources = [Source(p) for p in sys.argv[2:]]
    groups = []
    for source in sources:
        for group in groups:
            if len(group) < batch and not any(meet(source, other) for other in group):
                group.append(source)
                break
        else:
            groups.append([source])
    index = 0
    for group in groups:
        if len(group) == 1:
            print(f"-1\t{group[0].path}")
            continue
        for source in group:
            print(f"{index}\t{source.path}")
        index += 1


if __name__ == "__main__":
    main()
