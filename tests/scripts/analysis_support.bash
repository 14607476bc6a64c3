# Shared by the analysis script tests (source it): checks what they need, skips
# (exit 77) when sox or python3 with numpy is missing, and sets
#   work       the test's empty scratch folder
#   fixtures   tests/scripts/media_fixtures.py
#   PYTHON     the python3 with numpy
# Extra tools the test needs are named as arguments: analysis_prepare lame ffmpeg
#
# analysis_fixture VAR KIND:PARAMS sets VAR to the path of that music fixture of
# media_fixtures.py, made once per build tree beside the C++ tests' fixtures.
analysis_prepare() {
    : "${QT_HOST:?}" "${QT_TEST_TMP_DIR:?}" "${QT_SOURCE_DIR:?}"
    PYTHON="${PYTHON:-/usr/bin/python3}"
    local tool
    for tool in sox "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
    done
    "$PYTHON" -c 'import numpy' 2>/dev/null || { echo "python3 with numpy is not installed: skipped"; exit 77; }
    [ -x "$QT_HOST" ] || { echo "the host $QT_HOST is not built" >&2; exit 1; }
    work="$QT_TEST_TMP_DIR"
    rm -rf "$work"
    mkdir -p "$work"
    fixtures="$QT_SOURCE_DIR/tests/scripts/media_fixtures.py"
}

analysis_fixture() {
    local dir="${QT_BUILD_DIR:-$work}/test-tmp/media-fixtures"
    "$PYTHON" "$fixtures" make "$dir" "$2.wav" || exit $?
    printf -v "$1" '%s' "$dir/$2.wav"
}
