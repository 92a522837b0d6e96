#!/usr/bin/env python3
"""The report step of bench/run.sh on a small stored results folder
(bench/testdata/results: hyperfine exports, peak memory, the machine and the
graphical client's start-up), so that a report that cannot be written is found
before a ten-minute benchmark run ends in it. Medians there are chosen so that
the ratios are plain numbers."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class report_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "BENCHMARKS.md")
            cls.run_result = subprocess.run(
                [sys.executable, os.path.join(HERE, "report.py"), os.path.join(HERE, "testdata", "results"), out],
                capture_output=True, text=True)
            cls.text = ""
            if os.path.exists(out):
                with open(out) as f:
                    cls.text = f.read()

    def test_the_report_is_written(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr)
        self.assertTrue(self.text.startswith("# Benchmarks\n"), self.text[:200])

    def test_each_row_holds_the_median_its_spread_and_the_ratio_to_its_floor(self):
        # The ratio's range: the fastest run against the floor's slowest, and
        # the slowest against the floor's fastest.
        rows = [
            "| list | 10k | 250 ms (240 ms–260 ms, n=3) | 100 ms | 2.50× (2.18–2.60×) | — | — | 11.90× | 25.0 MB |",
            "| install closure-root (20 packages, 20 MB) | 10k | 450 ms (440 ms–500 ms, n=3) | 500 ms "
            "| 0.90× (0.80–1.00×) | 4500 ms | 10.00× | 1.10× | 13.7 MB |",
            "| install closure-root (20 packages, 20 MB) | 10k, nginx | 400 ms (350 ms–450 ms, n=3) | 500 ms "
            "| 0.80× (0.70–0.90×) | 4500 ms | 11.25× | — | 13.7 MB |",
            "| remove the 20 packages (one command) | 10k | 160 ms (150 ms–200 ms, n=3) | 100 ms "
            "| 1.60× (1.50–2.00×) | — | — | 1.33× | 11.2 MB |",
            "| install large-1 (one 50 MB archive) | 10k | 600 ms (600 ms–600 ms, n=2) | 500 ms "
            "| 1.20× (1.20–1.20×) | — | — | — | 12.7 MB |",
        ]
        for row in rows:
            self.assertIn(row + "\n", self.text)

    def test_targets_are_judged_met_or_missed(self):
        verdicts = [
            "| list at 10k: at most 1.3× the floor | 2.50× (2.18–2.60×) | **missed** |",
            "| install at 10k, nginx: at most 0.8× the floor | 0.80× (0.70–0.90×) | met |",
            "| update (first) at 10k: at most 1.5× the floor followed by one flush | 1.50× (1.38–1.74×) | met |",
            "| update again at 10k: at most 1.2× one conditional request | 1.25× (1.25–1.50×) | **missed** |",
            "| remove at 10k, 20 commands: at most 2.0× the floor | 3.50× (2.50–4.00×) | **missed** |",
            "| remove at 1k, one command: at most 1.2× the flushed floor | 1.20× (1.10–1.30×) | met |",
            "| peak memory of every command at 10k: under 100 MB | 29.3 MB (largest: update) | met |",
        ]
        for verdict in verdicts:
            self.assertIn(verdict + "\n", self.text)
        # update + list + the small start + 1 s = 4.5 s against 3.9 s.
        self.assertIn("= 4500 ms | 3900 ms (3800 ms–4200 ms, n=3) | met |\n", self.text)
        # A fresh home: update + list + 0.5 s = 2.5 s against 2.6 s.
        self.assertIn("= 2500 ms | 2600 ms (2500 ms–2700 ms, n=3) | **missed** |\n", self.text)

    def test_the_hand_run_load_table_and_the_findings_are_carried_over(self):
        for name in ("load_results.md", "findings.md"):
            with open(os.path.join(HERE, name)) as f:
                first_line = f.readline().rstrip("\n")
            self.assertIn(first_line + "\n", self.text)


if __name__ == "__main__":
    unittest.main()
