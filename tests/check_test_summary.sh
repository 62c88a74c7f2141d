#!/usr/bin/env bash
# scripts/test_summary.py on JUnit files as ctest and pytest write them:
# tests run, skipped and failed counted; a GoogleTest skip's reason is the
# message GTEST_SKIP printed (lines joined), one without a message says so,
# pytest's message loses its FILE:LINE; identical reasons are one line with
# their count and suites, the most frequent first; a missing file counts
# nothing.
#
#   check_test_summary.sh SOURCE-DIR
set -u
root=$1
summary=$root/scripts/test_summary.py
fail() { echo "FAIL: $*" >&2; exit 1; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT

# A skipped GoogleTest case of ctest's junit, named $1, its output lines $2.
skipped() {
    printf '\t<testcase name="%s" classname="%s" time="0.01" status="notrun">\n' "$1" "$1"
    printf '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n\t\t<system-out>%s</system-out>\n\t</testcase>\n' "$2"
}
lacks='Note: Google Test filter = x
[ RUN      ] x
tests/unit/kernel_checks.h:40: Skipped
this processor lacks
  AVX-512F and AVX-512VL
[  SKIPPED ] x (0 ms)'
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<testsuite name="(empty)" tests="6" failures="1" disabled="0" skipped="4">'
    skipped 'Kernels/KernelTest.A/Avx512  # GetParam() = Avx512' "$lacks"
    skipped 'Kernels/EncryptKernelTest.B/Avx512  # GetParam() = Avx512' "$lacks"
    skipped 'Kernels/KernelTest.C/Avx512  # GetParam() = Avx512' "$lacks"
    skipped 'Other.Silent' '[  SKIPPED ] Other.Silent (0 ms)'
    printf '\t<testcase name="Ok.Passes" classname="Ok.Passes" time="0.1" status="run"><system-out>ok</system-out></testcase>\n'
    printf '\t<testcase name="Bad.Fails" classname="Bad.Fails" time="0.1" status="fail"><failure message="Failed"/></testcase>\n'
    echo '</testsuite>'
} >"$dir/ctest.xml"
cat >"$dir/pytest.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest" errors="0" failures="0" skipped="1" tests="2">
<testcase classname="tests.test_extract" name="test_modes" time="0.1"><skipped type="pytest.skip" message="needs a user other than root">python/tests/test_extract.py:40: needs a user other than root</skipped></testcase>
<testcase classname="tests.test_extract" name="test_other" time="0.1"/>
</testsuite></testsuites>
XML

got=$(/usr/bin/python3 "$summary" counts "$dir/ctest.xml" "$dir/missing.xml")
[ "$got" = "2 4 1" ] || fail "counts give '$got', want '2 4 1'"
got=$(/usr/bin/python3 "$summary" skips "$dir/ctest.xml")
want=$(printf '3\tKernels/EncryptKernelTest, Kernels/KernelTest\tthis processor lacks AVX-512F and AVX-512VL\n1\tOther\tno reason given')
[ "$got" = "$want" ] || fail "skips give '$got', want '$want'"
got=$(/usr/bin/python3 "$summary" counts "$dir/pytest.xml")
[ "$got" = "1 1 0" ] || fail "pytest counts give '$got', want '1 1 0'"
got=$(/usr/bin/python3 "$summary" skips "$dir/pytest.xml")
want=$(printf '1\ttests.test_extract\tneeds a user other than root')
[ "$got" = "$want" ] || fail "pytest skips give '$got', want '$want'"
got=$(/usr/bin/python3 "$summary" counts "$dir/missing.xml")
[ "$got" = "0 0 0" ] || fail "a missing file gives '$got', want '0 0 0'"
echo "test summary: counts and skip reasons as expected"
