"""The tools' lines equal a literal float/double computation on random
videos of every format, odd sizes included."""
import unittest

from yuvtest import FORMATS, ToolTest, frame, random_frame, reference_moments, reference_psnr, run

# (width, height); the 4:2:0 formats get only even products.
SIZES = [(1, 2), (3, 2), (7, 6), (33, 17), (9, 1)]


class AgainstReference(ToolTest):
    def cases(self):
        for fmt in FORMATS:
            limits = [None] if FORMATS[fmt][0] == 1 else [None, 65535]
            for w, h in SIZES:
                if FORMATS[fmt][1] == 1 and w * h % 2:
                    continue
                for limit in limits:
                    yield fmt, w, h, limit

    def test_psnr_matches_line_by_line(self):
        for seed, (fmt, w, h, limit) in enumerate(self.cases()):
            rng = self.rng(seed)
            ref, dis, expected = [], [], []
            for n in range(3):
                r_luma, r_chroma = random_frame(fmt, w, h, rng, limit)
                # Mostly small differences, like a real coded video, plus
                # the odd large one.
                top = limit or (255 if FORMATS[fmt][0] == 1 else 1023)
                d_luma = [min(top, max(0, x + rng.choice([-3, -1, 0, 1, 2, 40]))) for x in r_luma]
                d_chroma = [rng.randint(0, top) for _ in r_chroma]
                ref.append(frame(fmt, r_luma, r_chroma))
                dis.append(frame(fmt, d_luma, d_chroma))
                expected.append("psnr: %d %f" % (n, reference_psnr(fmt, r_luma, d_luma)))
            a = self.write("ref", b"".join(ref))
            b = self.write("dis", b"".join(dis))
            r = run("psnr", fmt, a, b, w, h)
            self.assertEqual(r.returncode, 0, (fmt, w, h))
            self.assertEqual(r.stdout.decode().splitlines(), expected, (fmt, w, h, limit))

    def test_moment_matches_line_by_line(self):
        for seed, (fmt, w, h, limit) in enumerate(self.cases()):
            rng = self.rng(1000 + seed)
            data, expected = [], []
            for n in range(3):
                luma, chroma = random_frame(fmt, w, h, rng, limit)
                data.append(frame(fmt, luma, chroma))
                m1, m2 = reference_moments(fmt, luma)
                expected += ["1stmoment: %d %f" % (n, m1), "2ndmoment: %d %f" % (n, m2)]
            v = self.write("v", b"".join(data))
            r = run("moment", 2, fmt, v, w, h)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout.decode().splitlines(), expected, (fmt, w, h, limit))
            r = run("moment", 1, fmt, v, w, h)
            self.assertEqual(r.stdout.decode().splitlines(), expected[0::2], (fmt, w, h, limit))

    def test_larger_frames_cross_the_vector_and_block_lengths(self):
        # 300 x 219 samples: many whole vectors and integer blocks plus a tail.
        for fmt, limit in (("yuv444p", None), ("yuv422p10le", 65535)):
            rng = self.rng(7)
            w, h = 300, 219
            r_luma, r_chroma = random_frame(fmt, w, h, rng, limit)
            d_luma, d_chroma = random_frame(fmt, w, h, rng, limit)
            a = self.write("a", frame(fmt, r_luma, r_chroma))
            b = self.write("b", frame(fmt, d_luma, d_chroma))
            r = run("psnr", fmt, a, b, w, h)
            self.assertEqual(r.stdout.decode(), "psnr: 0 %f\n" % reference_psnr(fmt, r_luma, d_luma))
            m1, m2 = reference_moments(fmt, d_luma)
            r = run("moment", 2, fmt, b, w, h)
            self.assertEqual(r.stdout.decode(), "1stmoment: 0 %f\n2ndmoment: 0 %f\n" % (m1, m2))


    def test_full_word_frame_whose_sum_depends_on_the_order(self):
        # 2^49 is passed by the squares of the full-scale words; the words of
        # 1 that follow then only count when added one by one in plane order
        # (each is lost to rounding), which the second moment shows.
        w, h = 2048, 1076
        big = w * h - 4096
        luma = [65535] * big + [1] * 4096
        v = self.write("v", frame("yuv444p10le", luma, [0] * (2 * w * h)))
        s = q = 0.0
        for _ in range(big):
            s += 16383.75
            q += 268427264.0  # 16383.75 squared, rounded to single precision
        for _ in range(4096):
            s += 0.25
            q += 0.0625
        grouped = (big * 268427264.0 + 4096 * 0.0625) / (w * h)
        self.assertNotEqual("%f" % (q / (w * h)), "%f" % grouped)
        r = run("moment", 2, "yuv444p10le", v, w, h)
        self.assertEqual(r.stdout.decode(), "1stmoment: 0 %f\n2ndmoment: 0 %f\n" % (s / (w * h), q / (w * h)))


if __name__ == "__main__":
    unittest.main()
