"""psnr against an independent implementation: ffmpeg's psnr filter on the
same 8-bit pair agrees to 0.01 dB per frame."""
import re
import shutil
import subprocess
import unittest

from yuvtest import ToolTest, frame, random_frame, run


@unittest.skipIf(shutil.which("ffmpeg") is None, "ffmpeg is not installed (Debian package ffmpeg)")
class PeerCrossCheck(ToolTest):
    def test_psnr_agrees_with_ffmpeg(self):
        w, h, frames = 64, 48, 6
        rng = self.rng(11)
        ref, dis = [], []
        for n in range(frames):
            luma, chroma = random_frame("yuv420p", w, h, rng)
            # Noise growing frame by frame: from about 50 dB down to about 20.
            spread = 1 + 6 * n
            noisy = [min(255, max(0, x + rng.randint(-spread, spread))) for x in luma]
            ref.append(frame("yuv420p", luma, chroma))
            dis.append(frame("yuv420p", noisy, chroma))
        a = self.write("ref.yuv", b"".join(ref))
        b = self.write("dis.yuv", b"".join(dis))
        raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "%dx%d" % (w, h)]
        p = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"] + raw + ["-i", a] + raw +
                           ["-i", b, "-lavfi", "psnr=stats_file=-", "-f", "null", "-"],
                           capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        peer = [float(v) for v in re.findall(rb"psnr_y:([0-9.]+)", p.stdout)]
        self.assertEqual(len(peer), frames, p.stdout)
        r = run("psnr", "yuv420p", a, b, w, h)
        ours = [float(line.split()[2]) for line in r.stdout.decode().splitlines()]
        self.assertEqual(len(ours), frames)
        for n, (x, y) in enumerate(zip(ours, peer)):
            self.assertAlmostEqual(x, y, delta=0.01, msg="frame %d" % n)


if __name__ == "__main__":
    unittest.main()
