"""The bring-up image's tests share this: a boot of their own, and probes
started by writing a probe's address where the fixture's main looks."""

import unittest

from harness import Machine


class BringupMachine(unittest.TestCase):
    """A fresh boot of the bring-up image for each class of tests."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine("bringup", lifetime=120).start()
        cls.addClassCleanup(cls.machine.close)
        cls.machine.wait_for_memory("tick_count", lambda ticks: ticks >= 50, timeout=30)

    def tearDown(self):
        self.machine.clear_breakpoints()
        self.machine.cont()

    def run_probe(self, name):
        """Asks the fixture to run probe `name`; returns the count of probes
        done before it, for waiting on."""
        m = self.machine
        done = m.read_u64("probes_done")
        m.write_u64("probe_request", m.address(name))
        return done
