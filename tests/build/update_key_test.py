"""Which update key a build carries. Only a build with the tests carries the
test key, whose private half is in the repository; any other build carries
the key it was given, or none (no update is accepted).

The choice itself is asked of the configuration's own function, case by
case (a script run of CMake, a fraction of a second each); one real
configuration without the tests, and the configuration of this very build,
show that the program is built with the key so chosen.

update_key_test.py SOURCE_DIR BUILD_DIR WORK_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TEST_KEY = "em4VmDkBTERZijeejXIHLb8rmUH1XtbJ3MXpztnpYgE="
OWN_KEY = "Yo1xvtzP1fH8ZrM9mQpVwD6q3sJc0kLrNw2aXbTgE4U="
REFUSED = "refused"


def chosen(source, tests, key):
    r = subprocess.run(["cmake", f"-DSOURCE={source}", f"-DTESTS={tests}", f"-DKEY={key}", "-P",
                        os.path.join(source, "tests", "build", "update_key_choice.cmake")],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return REFUSED, r.stderr
    m = re.search(r"^key=(.*)$", r.stderr, re.M)
    return (m.group(1), "") if m else (None, r.stderr)


def built_key(build):
    """The key in a configured build's generated source, or None."""
    info = os.path.join(build, "apps", "desktop", "build_info.cpp")
    if not os.path.exists(info):
        return None
    m = re.search(r'update_key_text\(\) \{ return "([^"\\]*)\\n"; \}', open(info).read())
    return m.group(1) if m else None


def cached(build, name):
    m = re.search(rf"^{name}:\w+=(.*)$", open(os.path.join(build, "CMakeCache.txt")).read(), re.M)
    return m.group(1) if m else ""


def main():
    source, build, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    failures = []
    cases = [
        ("OFF", "", ""),
        ("OFF", OWN_KEY, OWN_KEY),
        ("OFF", TEST_KEY, REFUSED),  # asked for by name without the tests
        ("ON", "", TEST_KEY),
        ("ON", OWN_KEY, OWN_KEY),
        ("ON", TEST_KEY, TEST_KEY),
        ("ON", "not a key!", REFUSED),
        ("OFF", "not a key!", REFUSED),
    ]
    for tests, key, want in cases:
        got, why = chosen(source, tests, key)
        if got != want:
            failures.append(f"tests {tests}, key {key!r}: {got!r}, expected {want!r} {why[-300:]}")

    # This build carries what its own configuration chose.
    tests = "OFF" if cached(build, "TOLVEXAN_TESTS").upper() in ("OFF", "0", "FALSE", "NO") else "ON"
    want, why = chosen(source, tests, cached(build, "TOLVEXAN_UPDATE_KEY"))
    if built_key(build) != want:
        failures.append(f"this build (tests {tests}): key {built_key(build)!r}, expected {want!r} {why[-300:]}")

    # A builder's configuration without the tests, of the type that the
    # tests' own builds have: its key only.
    scratch = tempfile.mkdtemp(prefix="key-", dir=work)
    try:
        r = subprocess.run(["cmake", "-S", source, "-B", scratch, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                            "-DTOLVEXAN_TESTS=OFF", "-DTOLVEXAN_BENCH=OFF", "-DTOLVEXAN_UPDATE_KEY=" + OWN_KEY],
                           capture_output=True, text=True)
        if r.returncode != 0 or built_key(scratch) != OWN_KEY:
            failures.append(f"configured without the tests: key {built_key(scratch)!r}, expected {OWN_KEY!r} "
                            f"{(r.stdout + r.stderr)[-300:]}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
