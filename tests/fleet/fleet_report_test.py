#!/usr/bin/env python3
"""The fleet report and the pictures on a recorded fleet run (recorded_run/:
3 devices, two handlers each, a 6 s outage, scripts/fleet.sh --out), as
recorded and with faults put into the subscriber's log.

  fleet_report_test.py [PLOT_PYTHON]

PLOT_PYTHON runs plots.py (Debian's python, which has python3-matplotlib);
without matplotlib the picture tests are skipped.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts", "demo")
REPORT = os.path.join(SCRIPTS, "fleet_report.py")
PLOTS = os.path.join(SCRIPTS, "plots.py")
RECORDED = os.path.join(HERE, "recorded_run")
PLOT_PYTHON = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/python3"


def sub_lines():
    with open(os.path.join(RECORDED, "sub.log"), encoding="utf-8") as f:
        return f.read().splitlines(keepends=True)


class RecordedRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fleet-report-test.")
        self.run_dir = os.path.join(self.tmp, "run")
        shutil.copytree(RECORDED, self.run_dir)
        self.rates = os.path.join(self.tmp, "rates.json")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write_sub_log(self, lines):
        with open(os.path.join(self.run_dir, "sub.log"), "w", encoding="utf-8") as f:
            f.writelines(lines)

    def summary(self):
        p = subprocess.run([sys.executable, REPORT, "summary", self.run_dir, "--rates", self.rates],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    def test_recorded_run_passes_and_every_message_is_counted_once(self):
        rc, out = self.summary()
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.splitlines()[-1],
                         "fleet: 3 devices, 0 missing, 0 duplicates, peak 12 msg/s")
        with open(self.rates, encoding="utf-8") as f:
            rates = json.load(f)
        lines = sub_lines()
        groups = sum(1 for line in lines if '"data_list"' in line)
        caps = [line for line in lines if "/capability " in line]
        with open(os.path.join(RECORDED, "fleet.json"), encoding="utf-8") as f:
            back = json.load(f)["broker_back"]
        replayed_caps = sum(1 for line in caps if float(line.split()[0]) >= back)
        self.assertEqual(sum(b[1] + b[2] for b in rates["bins"]), len(lines))
        self.assertEqual(sum(b[2] for b in rates["bins"]), groups + replayed_caps)
        self.assertEqual(replayed_caps, 6)  # one per handler and device
        self.assertEqual([b[0] for b in rates["bins"]], list(range(len(rates["bins"]))))
        self.assertLess(rates["outage"][0], rates["outage"][1])

    def test_faults_in_the_replay_fail_the_run(self):
        lines = sub_lines()
        first_group = next(i for i, line in enumerate(lines) if '"data_list"' in line)
        group_size = len(json.loads(lines[first_group].split(" ", 2)[2])["data_list"])
        cases = [
            ("a group lost", lines[:first_group] + lines[first_group + 1:],
             "%d missing, 0 duplicates" % group_size),
            ("a group received twice", lines[:first_group + 1] + lines[first_group:],
             "0 missing, %d duplicates" % group_size),
        ]
        for name, faulty, expected in cases:
            with self.subTest(name):
                self.write_sub_log(faulty)
                rc, out = self.summary()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out.splitlines()[-1])
                self.assertIn("FAIL dev-", out)

    def test_a_late_group_is_reported_not_failed(self):
        # A loaded machine can deliver two groups close together: measured, not checked.
        lines = sub_lines()
        device = lines[next(i for i, line in enumerate(lines) if '"data_list"' in line)].split()[1]
        idx = [i for i, line in enumerate(lines) if '"data_list"' in line and line.split()[1] == device]
        t_first = float(lines[idx[0]].split()[0])
        rest = lines[idx[1]].split(" ", 1)[1]
        lines[idx[1]] = "%.6f %s" % (t_first + 1.0, rest)
        self.write_sub_log(lines)
        rc, out = self.summary()
        self.assertEqual(rc, 0, out)
        self.assertIn("timing, not checked       : 1 device(s) missed: consecutive groups", out)


class Pictures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fleet-plots-test.")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def draw(self, *args):
        out = os.path.join(self.tmp, "picture.png")
        p = subprocess.run([PLOT_PYTHON, PLOTS, *args, "--output", out],
                           capture_output=True, text=True, timeout=120)
        if p.returncode == 77:
            self.skipTest(p.stderr.strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        return os.path.getsize(out)

    def test_timeline_of_one_device(self):
        self.draw("timeline",
                  "--record", os.path.join(RECORDED, "devices", "dev-0002", "record.jsonl"),
                  "--sub-log", os.path.join(RECORDED, "sub.log"))

    def test_fleet_rates_alone_and_side_by_side(self):
        rates = os.path.join(self.tmp, "rates.json")
        subprocess.run([sys.executable, REPORT, "summary", RECORDED, "--rates", rates],
                       check=True, capture_output=True, timeout=60)
        with open(rates, encoding="utf-8") as f:
            data = json.load(f)
        data["jitter"] = 20
        other = os.path.join(self.tmp, "rates-jitter.json")
        with open(other, "w", encoding="utf-8") as f:
            json.dump(data, f)
        alone = self.draw("fleet", rates)
        both = self.draw("fleet", rates, other)
        self.assertGreater(both, alone)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
