"""The harness never leaves a QEMU behind: not after close(), not when a
machine outlives its lifetime, not when the test process itself is killed.
The machines here are held at the reset vector and never boot."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import unittest

from harness import Machine, wait_until


def process_gone(pid):
    """True once `pid` has ended (a zombie waiting for its reaper counts)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class NoStrayQemu(unittest.TestCase):
    def test_close_ends_qemu_and_removes_its_files(self):
        machine = Machine("bringup", paused=True).start()
        pid, files = machine.process.pid, machine.debugcon_path
        self.assertEqual(machine.status(), "prelaunch")
        machine.close()
        self.assertTrue(process_gone(pid))
        self.assertFalse(os.path.exists(files))
        machine.close()

    def test_lifetime_bounds_a_machine(self):
        with Machine("bringup", paused=True, lifetime=1) as machine:
            wait_until(machine.exited, 10, "the lifetime to end QEMU")
            self.assertTrue(machine.expired)

    def test_killed_test_process_takes_qemu_along(self):
        script = textwrap.dedent("""
            import os
            import time
            from harness import Machine
            machine = Machine("bringup", paused=True).start()
            print(machine.process.pid, os.path.dirname(machine.debugcon_path), flush=True)
            time.sleep(60)
        """)
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 text=True, env=os.environ)
        try:
            pid, files = child.stdout.readline().split()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        wait_until(lambda: process_gone(int(pid)), 10, f"QEMU {pid} to end with its test")
        shutil.rmtree(files)


if __name__ == "__main__":
    unittest.main()
