#!/usr/bin/python3
"""bench/summary.py on results written as Google Benchmark writes them: a
benchmark that stopped with an error, or whose file is cut short, gives no
figure and is named; one filtered out or that gave its figure is not.

Usage: bench_summary_test.py SUMMARY_PY"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SUMMARY = None


def run(*args):
    return subprocess.run([sys.executable, SUMMARY, *args], capture_output=True, text=True, timeout=60)


def write(folder, name, benchmarks):
    path = os.path.join(folder, f"{name}.json")
    with open(path, "w") as f:
        json.dump({"context": {}, "benchmarks": benchmarks}, f)
    return path


GOOD = {"name": "BM_DataChannelThroughput/65536/real_time", "run_type": "iteration", "real_time": 100.0,
        "time_unit": "ms", "bytes_per_second": 150e6}
STOPPED = {"name": "BM_DataChannelThroughput/16384/real_time", "run_type": "iteration", "error_occurred": True,
           "error_message": "messages did not arrive", "real_time": 0.0, "time_unit": "ms"}


class NoFigure(unittest.TestCase):
    def test_each_kind_of_file(self):
        with tempfile.TemporaryDirectory() as folder:
            stopped = write(folder, "bench_rtc_data_channel", [GOOD, STOPPED])
            filtered = write(folder, "bench_scale", [])
            good = write(folder, "bench_proto", [GOOD])
            cut = os.path.join(folder, "bench_capture.json")
            with open(cut, "w") as f:
                f.write('{"context": {}, "benchmarks": [{"name": "BM_')
            for path, fails, named in ((stopped, True, "BM_DataChannelThroughput/16384/real_time: messages did not arrive"),
                                       (cut, True, "bench_capture"), (filtered, False, None), (good, False, None)):
                with self.subTest(path=os.path.basename(path)):
                    done = run("--no-figure", path)
                    self.assertEqual(done.returncode, 1 if fails else 0, done.stderr)
                    if named:
                        self.assertIn(named, done.stderr)
                    else:
                        self.assertEqual(done.stderr, "")

            # The whole table: the figure that came is shown beside its goal,
            # the one that did not is marked and its benchmark named.
            table = run(folder)
            self.assertEqual(table.returncode, 0, table.stderr)
            lines = table.stdout.splitlines()
            row64 = next(line for line in lines if line.startswith("data channel throughput, 64 KiB"))
            self.assertIn("150 MB/s", row64)
            self.assertNotIn("MISSED", row64)
            row16 = next(line for line in lines if line.startswith("data channel throughput, 16 KiB"))
            self.assertIn("no figure", row16)
            self.assertIn("no figure from bench_rtc_data_channel: BM_DataChannelThroughput/16384/real_time: "
                          "messages did not arrive", table.stdout)
            self.assertIn("no figure from bench_capture", table.stdout)

    def test_a_rate_below_its_goal_is_missed(self):
        with tempfile.TemporaryDirectory() as folder:
            write(folder, "bench_rtc_data_channel", [dict(GOOD, bytes_per_second=60e6)])
            table = run(folder)
            row64 = next(line for line in table.stdout.splitlines()
                         if line.startswith("data channel throughput, 64 KiB"))
            self.assertIn("MISSED", row64)


if __name__ == "__main__":
    SUMMARY = sys.argv.pop(1)
    unittest.main()
