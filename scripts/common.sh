# Shared by scripts/run and scripts/test: package installation and the build.
# Source it; it defines functions only.

QT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The CMake options of the builds that scripts/test runs. The release build
# keeps line tables only (-g1), as the sanitizer builds do: backtraces and
# reports still name files and lines, and full debug information took about a
# quarter of the compile time. The sanitizer builds compile at -O1, which
# takes about half the time of -O2.
QT_RELEASE_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQT_WERROR=ON)
QT_ASAN_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1"
    -DQT_WERROR=ON -DQT_SANITIZE=address,undefined,float-cast-overflow -DQT_BUILD_BENCH=OFF)
QT_TSAN_FLAGS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1" "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1"
    -DQT_WERROR=ON -DQT_SANITIZE=thread -DQT_BUILD_BENCH=OFF -DQT_THREADED_TESTS_ONLY=ON)

qt_jobs() {
    nproc 2>/dev/null || echo 2
}

# CTest's parallel level on this machine, or on one of CORES cores: twice the
# cores. Many tests spend much of their time waiting (on local servers,
# time-outs, their own threads), and no test depends on how fast it runs
# (scripts/stress-tests runs them on overloaded cores).
qt_test_jobs() {
    echo $((2 * ${1:-$(qt_jobs)}))
}

# Installs the packages of scripts/packages.txt that are missing. apt-get update
# runs once, and only when something is missing.
qt_install_packages() {
    local missing=()
    local pkg
    while read -r pkg; do
        pkg="${pkg%%#*}"
        pkg="$(echo "$pkg" | tr -d '[:space:]')"
        [ -z "$pkg" ] && continue
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done < "$QT_ROOT/scripts/packages.txt"
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        local sudo=""
        if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
        # Debian starts a service (nginx) as soon as it is installed; the tests run
        # only servers of their own, so installs go through a policy-rc.d that
        # refuses service starts.
        local policy=/usr/sbin/policy-rc.d
        local own_policy=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
            $sudo chmod 755 "$policy"
            own_policy=1
        fi
        $sudo apt-get update -qq
        local status=0
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
            status=$?
        if [ "$own_policy" = 1 ]; then $sudo rm -f "$policy"; fi
        return "$status"
    fi
}

# qt_build DIR [cmake options...]: configures and builds incrementally; with
# QT_BUILD_TARGETS set, only those targets. Compiles through ccache when it is
# installed (unless the options name a compiler launcher of their own).
qt_build() {
    local dir="$1"
    shift
    local generator=()
    if command -v ninja >/dev/null 2>&1 && [ ! -f "$dir/CMakeCache.txt" ]; then
        generator=(-G Ninja)
    fi
    local launcher=()
    if command -v ccache >/dev/null 2>&1 && [[ " $* " != *"_COMPILER_LAUNCHER="* ]]; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    mkdir -p "$dir"
    cmake -S "$QT_ROOT" -B "$dir" "${generator[@]}" "${launcher[@]}" "$@" >"$dir/configure.log" 2>&1 || {
        cat "$dir/configure.log"
        return 1
    }
    if [ -n "${QT_BUILD_TARGETS:-}" ]; then
        # shellcheck disable=SC2086
        cmake --build "$dir" -j "$(qt_jobs)" --target $QT_BUILD_TARGETS
    else
        cmake --build "$dir" -j "$(qt_jobs)"
    fi
}

# After a failed CTest run whose console output is in file $1: for each failed
# test (at most five), its failure lines and the last lines of its output
# without the test framework's own lines, so that the end of a long log says
# why, not only which. (CTest's own LastTest.log is no source: a script test that runs ctest
# rewrites it.)
qt_failure_digest() {
    local output="$1" line number name shown=0
    echo "== why the failed tests failed (each one's failure lines and the end of its output; the whole is above)"
    while IFS= read -r line && [ "$shown" -lt 5 ]; do
        number="${line%% - *}"
        number="${number//[!0-9]/}"
        name="${line#* - }"
        name="${name% (*}"
        shown=$((shown + 1))
        echo "-- $name"
        # A test framework's "FILE:LINE: Failure" and the 4 lines after it (the
        # first 6 such), then the last 8 lines; every line cut to 160 bytes, so
        # that a long value (a diff of two files) cannot hide the rest.
        awk -v number="$number" '
            function cut(text) { return length(text) > 160 ? substr(text, 1, 160) " ..." : text }
            $0 ~ ("^ *[0-9]+/[0-9]+ Test +#" number ": ") { inside = 1; next }
            inside && (/^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/) { inside = 0 }
            !inside { next }
            /:[0-9]+: Failure$/ && failures < 6 { ++failures; after = 5 }
            after > 0 { reasons[r++] = cut($0); --after }
            !/^\[(==========|----------|  PASSED  |  FAILED  |  SKIPPED |       OK | RUN      )\]/ &&
                !/^(Running main\(\)|Note: Google Test filter| [0-9]+ FAILED TESTS?$|$)/ { kept[n++ % 8] = cut($0) }
            END {
                for (i = 0; i < r; ++i) print "   " reasons[i]
                if (r > 0) print "   ..."
                for (i = (n > 8 ? n - 8 : 0); i < n; ++i) print "   " kept[i % 8]
            }
        ' "$output"
    done < <(sed -n '/^The following tests FAILED:$/,/^Errors while running CTest$/p' "$output" | grep -E '^\s+[0-9]+ - ')
}
