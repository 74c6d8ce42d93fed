"""Machine code in the image that cannot work in this kernel: system-call
instructions, accesses below the stack pointer, reads of FS or GS."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ["QB_BUILD"]
CHECKER = os.path.join(os.environ["QB_SOURCE"], "tools", "check-image-code.py")

# One function per case: its body, and the fault the checker must report
# (None: it must pass).
CASES = {
    "makes_syscall": ("syscall", "system-call instruction"),
    "makes_sysenter": ("sysenter", "system-call instruction"),
    "makes_int80": ("int $0x80", "system-call instruction"),
    "stores_below_rsp": ("movl $1, -4(%rsp)", "access below the stack pointer"),
    "loads_below_rsp": ("mov -0x10(%rsp,%rax,1), %rbx", "access below the stack pointer"),
    "reads_fs_memory": ("mov %fs:0, %rax", "FS/GS read"),
    "reads_gs_memory": ("mov %gs:8, %rax", "FS/GS read"),
    "reads_fs_base": ("rdfsbase %rax", "FS/GS read"),
    "reads_gs_selector": ("mov %gs, %ax", "FS/GS read"),
    "pushes_fs": ("push %fs", "FS/GS read"),
    "uses_own_frame": ("sub $16, %rsp\n\tmovl $1, 8(%rsp)\n\tadd $16, %rsp", None),
    "computes_below_rsp": ("lea -8(%rsp), %rax", None),
    "loads_fs_selector": ("mov %ax, %fs", None),
    "isr_common": ("push %fs\n\tpush %gs\n\tpop %gs\n\tpop %fs", None),
}


def run_checker(path):
    return subprocess.run(["/usr/bin/python3", CHECKER, path],
                          capture_output=True, text=True)


def offenders(output):
    """{function: set of faults} from the checker's report."""
    found = {}
    for line in output.splitlines():
        _, function, fault, _ = line.split(": ", 3)
        found.setdefault(function, set()).add(fault)
    return found


class CheckerTest(unittest.TestCase):
    def test_reports_each_fault_by_function(self):
        source = "".join(
            f"\t.globl {name}\n\t.type {name},@function\n{name}:\n\t{body}\n\tret\n"
            for name, (body, _) in CASES.items())
        with tempfile.TemporaryDirectory() as tmp:
            asm = os.path.join(tmp, "cases.s")
            obj = os.path.join(tmp, "cases.o")
            with open(asm, "w") as f:
                f.write("\t.text\n" + source)
            subprocess.run(["as", "--64", "-o", obj, asm], check=True)
            result = run_checker(obj)
        expected = {name: {fault} for name, (_, fault) in CASES.items() if fault}
        self.assertEqual(offenders(result.stdout), expected)
        self.assertEqual(result.returncode, 1)


class ImageTest(unittest.TestCase):
    def check_clean(self, path):
        self.assertTrue(os.path.exists(path), f"{path} is not built")
        result = run_checker(path)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_kernel_image(self):
        # Everything linked in: boot, kernel, Lua, SQLite, musl and libgcc.
        self.check_clean(os.path.join(BUILD, "quillbase.elf"))

    def test_whole_musl_library(self):
        # Also the parts of musl that the image does not link today.
        self.check_clean(os.path.join(BUILD, "musl", "lib", "libc.a"))


if __name__ == "__main__":
    unittest.main()
