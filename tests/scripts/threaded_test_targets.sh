#!/usr/bin/env bash
# The ThreadSanitizer pass of scripts/test builds only the target threaded_tests,
# whose executables tests/CMakeLists.txt finds by scanning the test sources
# (threaded-tests.txt: the regex of the threaded tests, then the targets). This
# checks the scan against the tests that CTest really has in this build: every
# test whose name the regex selects runs from an executable of that list, or is
# a script test whose programs the list holds. A miss would let the TSan pass
# skip a threaded suite without a word.
set -euo pipefail
list="$QT_BUILD_DIR/threaded-tests.txt"
[ -f "$list" ] || { echo "no $list: reconfigure the build" >&2; exit 1; }
mkdir -p "$QT_TEST_TMP_DIR"
regex="$(head -n 1 "$list")"
ctest --test-dir "$QT_BUILD_DIR" --show-only=json-v1 -R "$regex" >"$QT_TEST_TMP_DIR/tests.json"

"$PYTHON" - "$list" "$QT_TEST_TMP_DIR/tests.json" <<'PY'
import json, os, sys

lines = open(sys.argv[1]).read().split('\n')
regex, targets = lines[0], {t for t in lines[1:] if t}
tests = json.load(open(sys.argv[2]))['tests']
problems = []
executables = set()
for test in tests:
    command = test.get('command') or []
    if not command:
        problems.append(f'{test["name"]}: no command')
        continue
    program = os.path.basename(command[0])
    if program == 'bash':
        # A script test: the host, the extension and the test drivers must be there.
        if 'quarrytone_host' not in targets:
            problems.append(f'script test {test["name"]} is threaded but threaded_tests does not build the host')
        continue
    if program.endswith('_NOT_BUILT'):
        continue  # not built in this tree: nothing to compare
    executables.add(program)
    if program not in targets:
        problems.append(f'{test["name"]} runs from {program}, which threaded_tests does not build')
print(f'{len(tests)} tests match {regex!r}, from {sorted(executables)}; threaded_tests builds {sorted(targets)}')
if not tests:
    problems.append('no test matches the regex')
if problems:
    print('\n'.join(problems))
    sys.exit(1)
PY
