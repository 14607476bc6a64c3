#!/usr/bin/env bash
# The ThreadSanitizer pass of scripts/test builds only the target
# threaded_tests, and each of its test executables from the sources that hold
# threaded tests only; tests/CMakeLists.txt finds both by scanning the test
# sources (threaded-tests.txt: the regex of the threaded tests, then per target
# its threaded sources). This checks the scan against the tests that this build
# really has: every test whose name the regex selects runs from a target of the
# list and is defined in one of its listed sources, or is a script test whose
# programs the list holds. A miss would let the TSan pass skip a threaded suite
# without a word.
set -euo pipefail
list="$QT_BUILD_DIR/threaded-tests.txt"
[ -f "$list" ] || { echo "no $list: reconfigure the build" >&2; exit 1; }
mkdir -p "$QT_TEST_TMP_DIR"
regex="$(head -n 1 "$list")"
ctest --test-dir "$QT_BUILD_DIR" --show-only=json-v1 -R "$regex" >"$QT_TEST_TMP_DIR/tests.json"

"$PYTHON" - "$list" "$QT_TEST_TMP_DIR" "$QT_BUILD_DIR" <<'PY'
import json, os, subprocess, sys

list_path, tmp, build = sys.argv[1:4]
lines = [l for l in open(list_path).read().split('\n')[1:] if l]
regex = open(list_path).readline().strip()
sources = {}
for line in lines:
    fields = line.split('\t')
    sources[fields[0]] = {os.path.realpath(f) for f in fields[1:]}
tests = json.load(open(os.path.join(tmp, 'tests.json')))['tests']

problems = []
files_of = {}  # executable path -> {test name: source file}


def defined_in(executable):
    if executable not in files_of:
        out = os.path.join(tmp, 'list.json')
        subprocess.run([executable, '--gtest_list_tests', f'--gtest_output=json:{out}'], check=True,
                       stdout=subprocess.DEVNULL, cwd=os.path.join(build, 'tests'))
        names = {}
        for suite in json.load(open(out))['testsuites']:
            for test in suite['testsuite']:
                path = test['file']
                if not os.path.isabs(path):
                    path = os.path.join(build, path)  # as the compiler was given it, from the build folder
                names[suite['name'] + '.' + test['name']] = os.path.realpath(path)
        files_of[executable] = names
    return files_of[executable]


checked = 0
for test in tests:
    name, command = test['name'], test.get('command') or []
    if not command:
        problems.append(f'{name}: no command')
        continue
    program = os.path.basename(command[0])
    if program == 'bash':
        if 'quarrytone_host' not in sources:
            problems.append(f'script test {name} is threaded, but threaded_tests does not build the host')
        continue
    if program.endswith('_NOT_BUILT'):
        continue  # not built in this tree: nothing to compare
    if program not in sources:
        problems.append(f'{name} runs from {program}, which threaded_tests does not build')
        continue
    # The test's own GoogleTest name is in its filter (CTest's name may show a
    # parameter or a type instead).
    filters = [a[len('--gtest_filter='):] for a in command if a.startswith('--gtest_filter=')]
    source = defined_in(command[0]).get(filters[0] if filters else name)
    if source is None:
        problems.append(f'{name}: {program} does not list it')
    elif source not in sources[program]:
        problems.append(f'{name} is defined in {source}, which the threaded build of {program} leaves out')
    checked += 1
print(f'{len(tests)} tests match {regex!r}; {checked} checked against threaded_tests '
      f'({", ".join(sorted(sources))})')
if not tests:
    problems.append('no test matches the regex')
if problems:
    print('\n'.join(problems))
    sys.exit(1)
PY
