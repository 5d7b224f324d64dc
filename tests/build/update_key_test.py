"""Which update key a build carries: configures the project as a builder
would, for each build type with and without the tests, and reads the key
that the program is built with. Only a build with the tests carries the test
key, whose private half is in the repository; any other build carries the
key it was given, or none (no update is accepted)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TEST_KEY = "em4VmDkBTERZijeejXIHLb8rmUH1XtbJ3MXpztnpYgE="
OWN_KEY = "Yo1xvtzP1fH8ZrM9mQpVwD6q3sJc0kLrNw2aXbTgE4U="


def configure(source, work, *options):
    build = tempfile.mkdtemp(prefix="key-", dir=work)
    r = subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DTOLVEXAN_BENCH=OFF", *options],
                       capture_output=True, text=True)
    info = os.path.join(build, "apps", "desktop", "build_info.cpp")
    text = open(info).read() if r.returncode == 0 and os.path.exists(info) else None
    shutil.rmtree(build, ignore_errors=True)
    if text is None:
        return None, r.stdout + r.stderr
    m = re.search(r'update_key_text\(\) \{ return "([^"\\]*)\\n"; \}', text)
    if not m:
        return None, "no key in " + info
    return m.group(1), ""


def main():
    source, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    failures = []
    cases = [
        (["-DCMAKE_BUILD_TYPE=Release", "-DTOLVEXAN_TESTS=OFF"], ""),
        (["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTOLVEXAN_TESTS=OFF"], ""),
        (["-DCMAKE_BUILD_TYPE=MinSizeRel", "-DTOLVEXAN_TESTS=OFF"], ""),
        (["-DCMAKE_BUILD_TYPE=Debug", "-DTOLVEXAN_TESTS=OFF"], ""),
        (["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTOLVEXAN_TESTS=OFF", "-DTOLVEXAN_UPDATE_KEY=" + OWN_KEY], OWN_KEY),
        (["-DCMAKE_BUILD_TYPE=Debug", "-DTOLVEXAN_TESTS=ON"], TEST_KEY),
        (["-DCMAKE_BUILD_TYPE=Debug", "-DTOLVEXAN_TESTS=ON", "-DTOLVEXAN_UPDATE_KEY=" + OWN_KEY], OWN_KEY),
        # Asked for by name without the tests: refused.
        (["-DCMAKE_BUILD_TYPE=MinSizeRel", "-DTOLVEXAN_TESTS=OFF", "-DTOLVEXAN_UPDATE_KEY=" + TEST_KEY], None),
    ]
    for options, want in cases:
        got, why = configure(source, work, *options)
        if got != want:
            failures.append(f"{' '.join(options)}: key {got!r}, expected {want!r} {why[-300:] if want is not None else ''}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
