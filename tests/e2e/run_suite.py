"""Runs one end-to-end script the way CTest does:

    python3 run_suite.py test_capture

like `python3 -m unittest -v test_capture`, but the exit status is 77 (CTest's
"skipped") when every case of the script was skipped, so that a suite that
cannot run here shows as skipped rather than passed.
"""

import sys
import unittest

SKIPPED = 77


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    # A class skipped in setUpClass counts as one skip and runs no test.
    if result.skipped and len(result.skipped) >= result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
