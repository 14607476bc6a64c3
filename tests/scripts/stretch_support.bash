# Shared by the stretcher's table tests (source it): skips (exit 77) when sox,
# python3 with numpy or a tool named as an argument is missing, enters the
# test's scratch folder, and sets
#   full   1, or 0 in the sanitizer builds, which run a few rows of each table
stretch_table_prepare() {
    local tool
    for tool in sox "$@"; do
        command -v "$tool" >/dev/null || exit 77
    done
    "$PYTHON" -c 'import numpy' 2>/dev/null || exit 77
    mkdir -p "$QT_TEST_TMP_DIR"
    cd "$QT_TEST_TMP_DIR"
    full=1
    if grep -q '^QT_SANITIZE:STRING=.' "$QT_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then full=0; fi
}
