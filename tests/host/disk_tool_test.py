"""quillbase-disk on image files: what goes in comes out byte for byte,
the tree keeps its shape and refuses what it must, a damaged store fails
its check, and an image that is foreign or that a running system holds
open is refused and left as it was."""

import fcntl
import hashlib
import os
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import unittest

TOOL = os.path.join(os.environ.get("QB_SOURCE", "."), "tools", "quillbase-disk")
MIB = 1 << 20
CHUNK = 4096 - 64  # a stored file's chunk, as userland/stored_files.lua cuts it

# The bytes of a file that crosses chunks and holds every byte value.
BINARY = bytes(range(256)) * (3 * CHUNK // 256) + b"\0\xff tail"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DiskTool(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qb-disk-tool-")
        self.image = self.local("disk.img")
        with open(self.image, "wb") as f:
            f.truncate(4 * MIB)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def local(self, name, data=None):
        path = os.path.join(self.directory, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def run_tool(self, *arguments, image=None):
        """The tool on the image: its status, standard output's bytes and
        standard error's text."""
        done = subprocess.run([TOOL, image or self.image, *arguments],
                              capture_output=True, timeout=120)
        return done.returncode, done.stdout, done.stderr.decode()

    def ok(self, *arguments):
        status, out, err = self.run_tool(*arguments)
        self.assertEqual((status, err), (0, ""), arguments)
        return out

    def refused(self, *arguments, image=None):
        """The tool fails with one line on standard error, which it gives."""
        status, out, err = self.run_tool(*arguments, image=image)
        self.assertNotEqual(status, 0, arguments)
        self.assertEqual(out, b"", arguments)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("quillbase-disk: "), err)
        return err

    def listing(self, path="/"):
        return [tuple(line.split("\t")) for line in self.ok("ls", path).decode().splitlines()]

    def test_put_then_get_gives_the_same_bytes(self):
        cases = [
            ("binary across chunks", "/bin/data.bin", BINARY),
            ("empty", "/empty", b""),
            ("one whole chunk", "/chunk", b"c" * CHUNK),
            ("text, deep", "/bin/deep/notes.txt", b"first line\nsecond line\n"),
        ]
        self.ok("mkdir", "/bin")
        self.ok("mkdir", "/bin/deep")
        for name, path, data in cases:
            with self.subTest(name):
                self.ok("put", self.local("in", data), path)
                self.assertEqual(self.ok("get", path), data, "to standard output")
                self.ok("get", path, self.local("out"))
                with open(self.local("out"), "rb") as f:
                    self.assertEqual(f.read(), data, "to a local file")
        with self.subTest("replaced by a shorter file"):
            self.ok("put", self.local("in", b"short"), "/bin/data.bin")
            self.assertEqual(self.ok("get", "/bin/data.bin"), b"short")
        self.ok("check")

    def test_a_put_file_is_the_store_tree_the_system_reads(self):
        self.ok("put", self.local("in", BINARY), "/data.bin")
        host = sqlite3.connect(f"file:{self.image}?mode=ro", uri=True)
        try:
            size, = host.execute("SELECT size FROM nodes WHERE parent = 1 AND name = 'data.bin'").fetchone()
            data = b"".join(row[0] for row in host.execute(
                "SELECT data FROM chunks JOIN nodes ON nodes.id = chunks.node"
                " WHERE nodes.name = 'data.bin' ORDER BY number"))
        finally:
            host.close()
        self.assertEqual((size, data), (len(BINARY), BINARY))

    def test_directories_nest_and_list_in_name_order_with_kinds(self):
        self.ok("mkdir", "/a")
        self.ok("mkdir", "a/b/")
        self.ok("mkdir", "//a//b//c")
        for name, data in (("c", b"12"), ("B", b""), ("a.txt", b"abc")):
            self.ok("put", self.local("in", data), "/a/" + name)
        # In the order of the names' bytes, as the system lists them.
        self.assertEqual(self.listing("/a"), [
            ("file", "0", "B"), ("file", "3", "a.txt"), ("directory", "0", "b"), ("file", "2", "c")])
        self.assertEqual(self.listing("/a/b"), [("directory", "0", "c")])
        self.assertEqual(self.listing(), [("directory", "0", "a")])
        self.assertEqual(self.listing("/a/b/c"), [])

    def test_what_the_tree_refuses(self):
        self.ok("mkdir", "/dir")
        self.ok("put", self.local("in", b"x"), "/dir/file")
        cases = [
            ("mkdir without its parent", ("mkdir", "/none/new"), "No such file or directory"),
            ("mkdir of what exists", ("mkdir", "/dir"), "File exists"),
            ("rm of a non-empty directory", ("rm", "/dir"), "Directory not empty"),
            ("rm of what is not there", ("rm", "/dir/none"), "No such file or directory"),
            ("get of what is not there", ("get", "/none"), "No such file or directory"),
            ("get of a directory", ("get", "/dir"), "Is a directory"),
            ("get into a full local file", ("get", "/dir/file", "/dev/full"), "/dev/full: No space left"),
            ("ls of a file", ("ls", "/dir/file"), "Not a directory"),
            ("put over a directory", ("put", self.local("in"), "/dir"), "Is a directory"),
            ("put under a file", ("put", self.local("in"), "/dir/file/x"), "Not a directory"),
            ("put of a missing local file", ("put", self.local("none"), "/x"), "No such file or directory"),
            ("put of a local directory", ("put", self.directory, "/x"), "Is a directory"),
            ("put of more than the disk holds", ("put", self.local("big", bytes(3 * MIB)), "/big"),
             "No space left on device"),
            ("a path through ..", ("mkdir", "/dir/../up"), "names nothing on the disk"),
            ("a path in /tmp", ("put", self.local("in"), "/tmp/x"), "names nothing on the disk"),
            ("a path in /dev", ("ls", "/dev"), "names nothing on the disk"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                self.assertIn(message, self.refused(*arguments))
        self.assertEqual(self.listing(), [("directory", "0", "dir")], "nothing made")
        self.assertEqual(self.ok("get", "/dir/file"), b"x", "nothing removed")
        self.ok("rm", "/dir/file")
        self.ok("rm", "/dir")
        self.assertEqual(self.listing(), [])

    def test_a_misused_command_line_is_refused_before_the_image_is_touched(self):
        for arguments in [(), ("bogus",), ("ls", "/a", "/b"), ("get",), ("put", "one"), ("check", "x")]:
            with self.subTest(arguments):
                self.assertIn("usage", self.refused(*arguments))
        self.assertEqual(digest(self.image), hashlib.sha256(bytes(4 * MIB)).hexdigest(),
                         "the empty image is not formatted")

    def test_check_fails_on_a_store_damaged_on_purpose(self):
        self.ok("put", self.local("in", BINARY), "/data.bin")
        self.ok("put", self.local("in", b"x"), "/small")
        self.ok("check")

        def last_page_overwritten(image):
            with open(image, "r+b") as f:
                header = f.read(100)
                page_size, = struct.unpack(">H", header[16:18])
                pages, = struct.unpack(">I", header[28:32])
                f.seek((pages - 1) * page_size)
                f.write(b"\xaa" * page_size)

        def node_moved_under_nothing(image):
            host = sqlite3.connect(image)
            host.execute("UPDATE nodes SET parent = 999 WHERE name = 'small'")
            host.commit()
            host.close()

        pristine = self.local("pristine.img")
        shutil.copyfile(self.image, pristine)
        for damage in (last_page_overwritten, node_moved_under_nothing):
            with self.subTest(damage.__name__):
                shutil.copyfile(pristine, self.image)
                damage(self.image)
                self.assertIn("not whole", self.refused("check"))

    def test_an_image_that_is_no_store_is_refused_and_unchanged(self):
        ext2 = bytearray(2 * MIB)
        ext2[1080:1082] = b"\x53\xef"  # the superblock's magic
        plain = self.local("plain.db")
        host = sqlite3.connect(plain)
        host.execute("CREATE TABLE t(v)")
        host.commit()
        host.close()
        with open(plain, "ab") as f:
            f.truncate(MIB)
        images = [
            ("random bytes", self.local("random.img", os.urandom(2 * MIB)), "something other than a store"),
            ("ext2", self.local("ext2.img", bytes(ext2)), "something other than a store"),
            ("a plain SQLite database", plain, "something other than a store"),
            ("under 1 MiB", self.local("small.img", bytes(MIB // 2)), "smaller than 1 MiB"),
            ("not whole sectors", self.local("odd.img", bytes(MIB + 100)), "512-byte sectors"),
        ]
        commands = [("ls",), ("get", "/x"), ("put", self.local("in", b"x"), "/x"), ("rm", "/x"),
                    ("mkdir", "/x"), ("check",)]
        for name, image, message in images:
            before = digest(image)
            for command in commands:
                with self.subTest(name, command=command[0]):
                    self.assertIn(message, self.refused(*command, image=image))
            self.assertEqual(digest(image), before, name)

    def test_a_missing_image_is_refused_and_not_made(self):
        missing = self.local("missing.img")
        for command in [("ls",), ("put", self.local("in", b"x"), "/x"), ("mkdir", "/x")]:
            with self.subTest(command[0]):
                self.assertIn("No such file or directory", self.refused(*command, image=missing))
        self.assertFalse(os.path.exists(missing))

    def test_an_image_a_running_system_holds_is_refused(self):
        self.ok("put", self.local("in", b"kept"), "/kept")
        before = digest(self.image)
        # QEMU's locking: shared locks on bytes of the image, each for a
        # permission it takes (from byte 100) or refuses to share (from 200),
        # on an open file description of its own.
        holder = os.open(self.image, os.O_RDWR)
        try:
            for byte in (100, 101, 201):
                fcntl.fcntl(holder, fcntl.F_OFD_SETLK,
                            struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, byte, 1, 0))
            for command in [("ls",), ("get", "/kept"), ("put", self.local("in", b"x"), "/x"), ("check",)]:
                with self.subTest(command[0]):
                    self.assertIn("in use by a running system", self.refused(*command))
            self.assertEqual(digest(self.image), before)
        finally:
            os.close(holder)
        self.assertEqual(self.ok("get", "/kept"), b"kept", "free again once the system lets go")


if __name__ == "__main__":
    unittest.main()
