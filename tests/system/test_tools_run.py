"""tools/quillbase-run: a Lua file typed into the real system through the
keyboard, its standard output taken back exactly through port 0xE9."""

import os
import re
import subprocess
import unittest

from harness import Machine, build_dir, image_iso, source_dir
from harness.lua_runner import Booted, lua_pieces, run_lua, wait_ready

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "run_every_char.lua")
RUN = os.path.join(source_dir(), "tools", "quillbase-run")


def host_lua_output(path):
    """What the host build of the same Lua prints for the file."""
    return subprocess.run([os.path.join(build_dir(), "qb_lua"), path],
                          capture_output=True, check=True, timeout=30).stdout


@unittest.skipUnless(os.path.exists(image_iso("quillbase")), "build/quillbase.iso is missing")
class QuillbaseRun(unittest.TestCase):
    def test_every_character_class_round_trips(self):
        result = subprocess.run([RUN, FIXTURE], capture_output=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout, host_lua_output(FIXTURE))

    def test_failures_give_their_status_and_message(self):
        with Machine(lifetime=240) as machine:
            target = Booted(machine)
            wait_ready(target)
            cases = [
                ("runs", 'print("Fine")', b"Fine\n", 0, ""),
                ("raises", 'io.write("before ")\nerror("Boom")', b"before ", 1, "raises:2: Boom"),
                ("does not compile", "x = = 1", b"", 1, "does not compile:1:"),
                ("after failures", 'print(1 + 1)', b"2\n", 0, ""),
            ]
            for name, source, stdout, status, message in cases:
                with self.subTest(name):
                    got = run_lua(target, source, name, timeout=60)
                    self.assertEqual(got[:2], (stdout, status))
                    self.assertIn(message, got[2])
            with self.subTest("keys lost on the way are typed again"):
                send, batches = target.send_events, []

                def drop_some(events):
                    batches.append(events)
                    if len(batches) not in (3, 40, 41):
                        send(events)
                target.send_events = drop_some
                got = run_lua(target, 'print("Still whole")', "lossy", timeout=60)
                target.send_events = send
                self.assertEqual(got, (b"Still whole\n", 0, ""))

class Encoding(unittest.TestCase):
    def test_pieces_are_typeable_and_fit_a_line(self):
        text = "Aa'\\\n\t`~é1Z2" * 40
        pieces = lua_pieces(text, budget=56)
        self.assertTrue(all(len(p) <= 56 for p in pieces))
        self.assertEqual(eval_lua_pieces(pieces), text.encode())


def eval_lua_pieces(pieces):
    """Decodes the pieces as Lua reads them inside single quotes."""
    out = bytearray()
    for piece in pieces:
        i = 0
        while i < len(piece):
            if piece[i] != "\\":
                out += piece[i].encode()
                i += 1
            elif piece[i + 1] == "n":
                out += b"\n"
                i += 2
            else:
                digits = re.match(r"\d{1,3}", piece[i + 1:]).group()
                out.append(int(digits))
                i += 1 + len(digits)
    return bytes(out)


if __name__ == "__main__":
    unittest.main()
