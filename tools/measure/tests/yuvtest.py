"""Helpers of the end-to-end tests: running the tools, writing raw frames,
and the measures computed the slow, literal way (float32 steps emulated)."""
import math
import os
import random
import struct
import subprocess
import tempfile
import unittest

BIN = os.environ.get("WP_BIN_DIR", "")
SANITIZED = os.environ.get("WP_SANITIZE") == "1"

# Bytes per sample, and chroma samples per frame in halves of the luma count.
FORMATS = {
    "yuv420p": (1, 1), "yuv422p": (1, 2), "yuv444p": (1, 4),
    "yuv420p10le": (2, 1), "yuv422p10le": (2, 2), "yuv444p10le": (2, 4),
}


def run(tool, *args, env_extra=None, preexec=None, stdin=None, timeout=300):
    env = dict(os.environ)
    if SANITIZED:
        # Allocation-failure cases ask for absurd sizes on purpose.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    env.update(env_extra or {})
    return subprocess.run([os.path.join(BIN, tool)] + [str(a) for a in args],
                          capture_output=True, env=env, preexec_fn=preexec,
                          stdin=stdin, timeout=timeout)


def chroma_count(fmt, w, h):
    return w * h * FORMATS[fmt][1] // 2


def pack(fmt, samples):
    if FORMATS[fmt][0] == 1:
        return bytes(samples)
    return struct.pack("<%dH" % len(samples), *samples)


def frame(fmt, luma, chroma):
    return pack(fmt, luma) + pack(fmt, chroma)


def random_frame(fmt, w, h, rng, limit=None):
    top = limit if limit is not None else (255 if FORMATS[fmt][0] == 1 else 1023)
    luma = [rng.randint(0, top) for _ in range(w * h)]
    chroma = [rng.randint(0, top) for _ in range(chroma_count(fmt, w, h))]
    return luma, chroma


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def sample_value(fmt, s):
    return float(s) if FORMATS[fmt][0] == 1 else f32(s * 0.25)


def reference_psnr(fmt, ref_luma, dis_luma):
    total = 0.0
    for r, d in zip(ref_luma, dis_luma):
        diff = f32(sample_value(fmt, r) - sample_value(fmt, d))
        total += f32(diff * diff)
    mse = max(total / len(ref_luma), 1e-10)
    peak, cap = (255.0, 60.0) if FORMATS[fmt][0] == 1 else (255.75, 72.0)
    v = 10 * math.log10(peak * peak / mse)
    return v if cap > v else cap


def reference_moments(fmt, luma):
    s = q = 0.0
    for x in luma:
        v = sample_value(fmt, x)
        s += v
        q += f32(v * v)
    return s / len(luma), q / len(luma)


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def rng(self, seed):
        return random.Random(seed)
