"""The port's libc.a, run on the host without musl's start-up, FS base,
environment or auxiliary vector (fixtures/port_probe.c)."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ["QB_BUILD"]
MUSL = os.path.join(BUILD, "musl")
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "fixtures", "port_probe.c")
# The probe is built as the kernel's code is: nothing may read FS.
PROBE_FLAGS = ["-O2", "-std=c11", "-D_GNU_SOURCE", "-nostdinc",
               "-isystem", os.path.join(MUSL, "include"),
               "-fno-stack-protector", "-fno-pie", "-mno-red-zone",
               "-fcf-protection=none"]


class PortLibcTest(unittest.TestCase):
    def test_probe(self):
        libgcc = subprocess.run(["gcc", "-print-libgcc-file-name"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with tempfile.TemporaryDirectory() as tmp:
            probe = os.path.join(tmp, "probe")
            subprocess.run(["gcc", *PROBE_FLAGS, "-nostdlib", "-static", "-no-pie",
                            "-o", probe, PROBE,
                            os.path.join(MUSL, "lib", "libc.a"), libgcc],
                           check=True)
            result = subprocess.run([probe], capture_output=True, text=True,
                                    env={}, timeout=60)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
