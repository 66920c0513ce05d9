#!/usr/bin/env python3
"""scripts/build-and-test.sh, run in a scratch copy of the source tree whose
install, check and fuzz scripts and whose cmake and ctest are stand-ins: each
stand-in notes its stage and fails when told to. When a stage fails, the run
stops there with that stage's status and says which stages passed, which
failed and which did not run."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

PRESET_STAGES = [s % p for p in ("native", "native-asan", "mingw")
                 for s in ("%s configure", "%s build", "%s test")]
STAGES = ["install packages"] + PRESET_STAGES + ["fuzz"]
CI_STAGES = ["check root", "install packages", "check packages"] + PRESET_STAGES + ["fuzz"]

# Each stand-in names its stage from its arguments, notes it in $STAGE_LOG,
# and fails with $FAIL_STATUS when it is $FAIL_STAGE (or sends the script
# SIGTERM when it is $INTERRUPT_STAGE: SIGINT may be ignored from the start in
# a shell run in the background, and then no trap can catch it).
STAND_IN = r"""#!/bin/sh
%s
echo "$stage" >> "$STAGE_LOG"
if [ "$stage" = "${INTERRUPT_STAGE:-}" ]; then kill -TERM "$PPID"; sleep 0.2; fi
if [ "$stage" = "${FAIL_STAGE:-}" ]; then exit "$FAIL_STATUS"; fi
exit 0
"""
STAND_INS = {
    "scripts/install-deps.sh": 'stage="install packages"',
    "scripts/check-ci-machine.sh":
        'case "$1" in root) stage="check root" ;; *) stage="check packages" ;; esac',
    "scripts/fuzz.sh": 'stage="fuzz"; echo "FUZZ_SECONDS=$FUZZ_SECONDS" >> "$STAGE_LOG"',
    "bin/cmake": 'if [ "$1" = --build ]; then stage="$3 build"; else stage="$2 configure"; fi',
    "bin/ctest": 'stage="$2 test"',
}


class BuildAndTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="aclferry-build-script-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "build-and-test.sh"),
                    os.path.join(self.root, "scripts"))
        for name, body in STAND_INS.items():
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write(STAND_IN % body)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.root, "stages.log")

    def run_script(self, ci, **env):
        full = dict(os.environ, STAGE_LOG=self.log, FAIL_STATUS="3",
                    PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        full.pop("FUZZ_SECONDS", None)
        full["CI"] = "true" if ci else ""
        full.update(env)
        p = subprocess.run(["sh", os.path.join(self.root, "scripts", "build-and-test.sh")],
                           env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
        ran = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                ran = f.read().splitlines()
            os.remove(self.log)
        return p, ran

    def summary(self, stage, what, passed, not_run):
        return ("== stage \"%s\" %s; stopped\n"
                "   passed:  %s\n"
                "   failed:  %s\n"
                "   not run: %s\n" % (stage, what, ", ".join(passed) or "none", stage,
                                      ", ".join(not_run) or "none"))

    def test_every_stage_passes(self):
        for ci, stages in ((False, STAGES), (True, CI_STAGES)):
            with self.subTest(ci=ci):
                p, ran = self.run_script(ci)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual([s for s in ran if not s.startswith("FUZZ")], stages)
                self.assertIn("FUZZ_SECONDS=20", ran)
                self.assertEqual(p.stderr, "")
                self.assertTrue(p.stdout.endswith(
                    "== all stages passed: %s\n" % ", ".join(stages)), p.stdout)

    def test_a_failed_stage_stops_the_run_and_says_where(self):
        for ci, stages in ((False, STAGES), (True, CI_STAGES)):
            for i, failing in enumerate(stages):
                with self.subTest(ci=ci, failing=failing):
                    p, ran = self.run_script(ci, FAIL_STAGE=failing)
                    self.assertEqual(p.returncode, 3)
                    self.assertEqual([s for s in ran if not s.startswith("FUZZ")],
                                     stages[:i + 1])
                    self.assertEqual(p.stderr, self.summary(
                        failing, "failed (exit status 3)", stages[:i], stages[i + 1:]))
                    self.assertNotIn("all stages passed", p.stdout)

    def test_an_interrupt_stops_the_run_and_says_where(self):
        i = STAGES.index("native-asan build")
        p, ran = self.run_script(False, INTERRUPT_STAGE=STAGES[i])
        self.assertEqual(p.returncode, 128 + signal.SIGTERM)
        self.assertEqual(ran, STAGES[:i + 1])
        self.assertEqual(p.stderr, self.summary(STAGES[i], "was interrupted", STAGES[:i],
                                                STAGES[i + 1:]))


if __name__ == "__main__":
    unittest.main()
