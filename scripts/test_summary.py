#!/usr/bin/python3
"""What a phase of scripts/test.sh ran, from the JUnit XML files that ctest
(--output-junit) and pytest (--junitxml) write.

  test_summary.py counts FILE...    prints "RUN SKIPPED FAILED" (tests)
  test_summary.py skips FILE...     prints one line per reason a test was
                                    skipped: "COUNT<TAB>SUITES<TAB>REASON",
                                    the most frequent first

A GoogleTest skip's reason is the message that GTEST_SKIP printed (the
lines between "FILE:LINE: Skipped" and "[  SKIPPED ]" in the test's
output); a pytest skip's is its message. A file that is missing or cannot
be read counts nothing."""
import collections
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP = re.compile(r"^\S.*:\d+: Skipped\n(.*?)^\[  SKIPPED \]", re.S | re.M)


def cases(paths):
    for path in paths:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            continue
        yield from root.iter("testcase")


def skip_reason(case):
    """The reason `case` was skipped, or None when it ran."""
    skipped = case.find("skipped")
    if skipped is None and case.get("status") not in ("notrun", "disabled"):
        return None
    found = GTEST_SKIP.search(case.findtext("system-out") or "")
    if found:
        text = " ".join(line.strip() for line in found.group(1).splitlines() if line.strip())
        if text:
            return text
    message = skipped.get("message", "") if skipped is not None else ""
    if message.startswith("SKIP_REGULAR_EXPRESSION") or not message:
        return "no reason given"
    # pytest: "reason" or "FILE:LINE: reason".
    return re.sub(r"^\S+:\d+: ", "", message)


def suite(case):
    """The test's suite: GoogleTest's "Prefix/Suite" or pytest's module."""
    name = case.get("name", "").split("  #")[0]
    if case.get("classname") and case.get("classname") != case.get("name"):
        return case.get("classname")
    return name.rsplit(".", 1)[0] if "." in name else name


def main(argv):
    if len(argv) < 2 or argv[1] not in ("counts", "skips"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    run = skipped = failed = 0
    reasons = collections.OrderedDict()
    for case in cases(argv[2:]):
        reason = skip_reason(case)
        if reason is not None:
            skipped += 1
            reasons.setdefault(reason, []).append(suite(case))
            continue
        run += 1
        if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
            failed += 1
    if argv[1] == "counts":
        print(run, skipped, failed)
        return 0
    for reason, suites in sorted(reasons.items(), key=lambda kv: -len(kv[1])):
        print("%d\t%s\t%s" % (len(suites), ", ".join(sorted(set(suites))), reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
