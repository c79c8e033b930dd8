"""End-to-end checks of the blockdec program: record framing, messages,
exit statuses and the ends of input and output. Every check runs with the
default number of decoding threads, with one (the single-threaded loop) and
with four."""
import os
import signal
import struct
import subprocess
import sys
import unittest

BIN = os.path.join(os.environ["WP_BIN_DIR"], "blockdec")


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, code):
        self.bits.extend(int(c) for c in code)

    def tobytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def flat_payload(width, height, luma_dc_code="00", tables=bytes(range(1, 65))):
    """Blocks with no coefficients but the DC code given for luma (a category
    0 code gives 128 everywhere)."""
    bits = Bits()
    for _ in range(0, height, 8):
        for _ in range(0, width, 8):
            bits.put(luma_dc_code + "1010")
        for _ in range(0, width, 16):
            bits.put("0000")  # chroma: DC category 0, end of block
            bits.put("0000")
            bits.put(luma_dc_code + "1010")
            bits.put(luma_dc_code + "1010")
    return b"HEADER!!" + bits.tobytes() + tables


def record(width, height, payload, swap_uv=0, size=None):
    size = len(payload) if size is None else size
    return struct.pack("<iiii", width, height, swap_uv, size) + payload


def with_threads(threads):
    env = dict(os.environ)
    env.pop("BLOCKDEC_THREADS", None)
    if threads is not None:
        env["BLOCKDEC_THREADS"] = str(threads)
    return env


class Cli(unittest.TestCase):
    threads = None

    def run_bin(self, data, **kw):
        return subprocess.run([BIN], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=with_threads(self.threads), **kw)

    def test_empty_and_truncated_input(self):
        for data in [b"", b"\x10\x00", record(16, 8, flat_payload(16, 8))[:-1],
                     record(16, 8, flat_payload(16, 8))[:15]]:
            r = self.run_bin(data)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_flat_frames_and_bad_dimensions(self):
        good = record(640, 480, flat_payload(640, 480))
        data = record(0, 8, b"\x01" * 100) + good + record(1024, 768, flat_payload(16, 8)) + \
            record(32767, 32767, b"") + record(16, 32768, b"") + good
        r = self.run_bin(data)
        self.assertEqual(r.returncode, 0)
        frame = struct.pack("<i", 460800) + bytes([128]) * 460800
        neg = struct.pack("<i", -1)
        self.assertEqual(r.stdout, neg + frame + neg + neg + neg + frame)
        wrapped = (3 * 32767 * 32767) & 0xFFFFFFFF
        wrapped = int((wrapped - (1 << 32)) / 2)
        self.assertEqual(r.stderr.decode(),
                         f"{BIN}: error: width or height out of bounds\n"
                         f"{BIN}: error: dest_buf too small, need: 1179648\n"
                         f"{BIN}: error: dest_buf too small, need: {wrapped}\n"
                         f"{BIN}: error: width or height out of bounds\n")

    def test_dc_levels_and_swapped_chroma(self):
        # Luma DC category 2 with bits 11: +3 per block, times multiplier 3.
        tables = bytes([2]) + bytes(range(1, 32)) + bytes(range(1, 33))
        r = self.run_bin(record(16, 8, flat_payload(16, 8, "01111", tables), swap_uv=1))
        self.assertEqual(r.returncode, 0)
        y = r.stdout[4:4 + 128]
        # levels 3, 6 (top), 9, 12 (bottom); sample = (16777216 + 23168*3*level) >> 17
        expect = [(16777216 + 23168 * 3 * lv) >> 17 for lv in (3, 6, 9, 12)]
        self.assertEqual(y[0:8], bytes([expect[0]]) * 8)
        self.assertEqual(y[8:16], bytes([expect[1]]) * 8)
        self.assertEqual(y[64 + 0:64 + 8], bytes([expect[2]]) * 8)
        self.assertEqual(y[64 + 8:64 + 16], bytes([expect[3]]) * 8)

    def test_oversized_payload_ends_the_program(self):
        data = record(16, 8, flat_payload(16, 8)) + record(16, 8, b"", size=200001) + \
            record(16, 8, flat_payload(16, 8))
        r = self.run_bin(data)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), f"{BIN}: error: src_buf too small, need: 200001\n")
        self.assertEqual(len(r.stdout), 4 + 192)
        r = self.run_bin(record(16, 8, b"", size=-5))
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (2, f"{BIN}: error: src_buf too small, need: -5\n"))

    def test_check_order(self):
        # The payload size is judged before the dimensions (nothing is read
        # or reported for the frame), the dimensions before the frame size,
        # and the frame size before the payload's length after zero-word
        # removal (a frame that is too large is reported even when empty).
        r = self.run_bin(record(0, 8, b"", size=200001) + record(16, 8, flat_payload(16, 8)))
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr.decode(), f"{BIN}: error: src_buf too small, need: 200001\n")
        r = self.run_bin(record(0, 32767, b"") + record(1024, 768, b"") + record(1024, 768, bytes(80)) +
                record(16, 8, bytes(80)))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, struct.pack("<i", -1) * 4)
        self.assertEqual(r.stderr.decode(),
                         f"{BIN}: error: width or height out of bounds\n"
                         f"{BIN}: error: dest_buf too small, need: 1179648\n"
                         f"{BIN}: error: dest_buf too small, need: 1179648\n")

    def test_closed_reader_with_sigpipe_ignored(self):
        data = record(640, 480, flat_payload(640, 480)) * 40
        # The reader takes one byte and leaves; the next write fails with EPIPE.
        reader = subprocess.Popen(["head", "-c", "1"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        proc = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=reader.stdin,
                                stderr=subprocess.PIPE, env=with_threads(self.threads),
                                preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        reader.stdin.close()
        try:
            out, err = proc.communicate(data, timeout=120)
        except BrokenPipeError:
            err = b""
        reader.wait(timeout=120)
        self.assertEqual(proc.wait(timeout=120), 0)
        self.assertEqual(err, b"")

    def test_read_and_write_errors(self):
        fd = os.open(os.path.dirname(BIN), os.O_RDONLY)
        try:
            r = subprocess.run([BIN], stdin=fd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=with_threads(self.threads))
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), f"{BIN}: error reading: Is a directory\n")
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                r = subprocess.run([BIN], input=record(16, 8, flat_payload(16, 8)) * 5,
                                   stdout=full, stderr=subprocess.PIPE,
                                   env=with_threads(self.threads))
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(),
                             f"{BIN}: error writing: No space left on device\n")


class CliSingleThread(Cli):
    threads = 1


class CliFourThreads(Cli):
    threads = 4


if __name__ == "__main__":
    unittest.main(verbosity=2)
