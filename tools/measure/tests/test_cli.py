"""psnr and moment through the real binaries: command lines, messages,
streams, exit statuses and the end-of-input rules."""
import os
import resource
import subprocess
import threading
import unittest

from yuvtest import BIN, SANITIZED, ToolTest, chroma_count, frame, run

PSNR_USAGE = (b"usage: psnr fmt ref dis w h\nfmts:\n\tyuv420p\n\tyuv422p\n\tyuv444p\n"
              b"\tyuv420p10le\n\tyuv422p10le\n\tyuv444p10le\n")
MOMENT_USAGE = (b"usage: moment order fmt video w h\norder:\n\t1\n\t2\nfmts:\n\tyuv420p\n"
                b"\tyuv422p\n\tyuv444p\n\tyuv420p10le\n\tyuv422p10le\n\tyuv444p10le\n")


def psnr_lines(result):
    return result.stdout.decode().splitlines()


class CommandLines(ToolTest):
    def test_usage_errors_print_usage_on_stdout_with_status_2(self):
        for args in [(), ("yuv420p", "a", "b", "4"), ("yuv420p", "a", "b", "0", "2"),
                     ("yuv420p", "a", "b", "4", "x2"), ("yuv420p", "a", "b", "-4", "2"),
                     ("yuv420p", "a", "b", "4", "4294967296"),
                     # Held in 32 bits: 2^31 wraps negative, and strtol's
                     # clamp to the largest long becomes -1.
                     ("yuv420p", "a", "b", "2147483648", "2"),
                     ("yuv420p", "a", "b", "4", "99999999999999999999")]:
            r = run("psnr", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, PSNR_USAGE, b""), args)
        for args in [("1", "yuv420p", "v", "4"), ("3", "yuv420p", "v", "4", "2"),
                     ("0", "yuv420p", "v", "4", "2"), ("x", "yuv420p", "v", "4", "2"),
                     ("2", "yuv420p", "v", "4", "0"), ("4294967299", "yuv420p", "v", "4", "2")]:
            r = run("moment", *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, MOMENT_USAGE, b""), args)

    def test_numbers_parse_like_strtol(self):
        # Leading blanks and signs are taken, trailing text ignored, extra
        # arguments ignored; 2^32 + 4 is 4 once held in 32 bits.
        v = self.write("v", frame("yuv420p", [10] * 8, [0] * 4))
        r = run("moment", "2x", "yuv420p", v, " +4", "2px", "extra")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, b"1stmoment: 0 10.000000\n2ndmoment: 0 100.000000\n")
        r = run("moment", "4294967297", "yuv420p", v, 4, 2)
        self.assertEqual((r.returncode, r.stdout), (0, b"1stmoment: 0 10.000000\n"))
        r = run("psnr", "yuv420p", v, v, "4294967300", "2")
        self.assertEqual((r.returncode, psnr_lines(r)), (0, ["psnr: 0 60.000000"]))

    def test_odd_420_product_is_refused_before_opening_files(self):
        for fmt in ("yuv420p", "yuv420p10le"):
            r = run("psnr", fmt, "/nonexistent/a", "/nonexistent/b", 3, 3)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertEqual(r.stderr, b"(width * height) % 2 != 0, width = 3, height = 3.\n")
            r = run("moment", 1, fmt, "/nonexistent/a", 5, 1)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertEqual(r.stderr, b"(width * height) % 2 != 0, width = 5, height = 1.\n")

    def test_format_names_are_exact(self):
        for name in ("YUV420P", "yuv420", "yuv420p ", "yuv420p10", "yuv444p10be", ""):
            r = run("psnr", name, "/nonexistent/a", "/nonexistent/b", 4, 2)
            self.assertEqual((r.returncode, r.stdout), (1, b""), name)
            self.assertEqual(r.stderr, b"unknown format %s.\n" % name.encode(), name)
            r = run("moment", 2, name, "/nonexistent/a", 4, 2)
            self.assertEqual(r.stderr, b"unknown format %s.\n" % name.encode(), name)
            self.assertEqual(r.returncode, 1)

    def test_unopenable_files(self):
        good = self.write("good", b"")
        missing = os.path.join(self.dir, "missing")
        r = run("psnr", "yuv444p", missing, good, 2, 2)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"fopen ref_path %s failed.\n" % missing.encode())
        r = run("psnr", "yuv444p", good, missing, 2, 2)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(missing.encode(), r.stderr)
        self.assertIn(b"fopen", r.stderr)
        r = run("moment", 1, "yuv444p", missing, 2, 2)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"fopen video_path %s failed.\n" % missing.encode())


class Limits(ToolTest):
    def test_width_limit_ends_silently_with_status_1(self):
        empty = self.write("empty", b"")
        for tool, args in (("psnr", ("yuv444p", empty, empty)), ("moment", (1, "yuv444p", empty))):
            r = run(tool, *args, 536870905, 1)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""), tool)

    def test_first_buffer_that_cannot_be_allocated_is_named(self):
        empty = self.write("empty", b"")
        r = run("psnr", "yuv444p", empty, empty, 536870904, 100000)
        self.assertEqual((r.returncode, r.stdout), (1, b"error: aligned_malloc failed for ref_buf.\n"))
        r = run("moment", 1, "yuv444p", empty, 536870904, 100000)
        self.assertEqual((r.returncode, r.stdout), (1, b"error: aligned_malloc failed for pic_buf.\n"))

    @unittest.skipIf(SANITIZED, "an address-space limit breaks the sanitizer runtime")
    def test_later_buffers_fail_under_an_address_space_limit(self):
        empty = self.write("empty", b"")

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        # Float planes of 600 MB: the second one no longer fits in 1 GiB.
        r = run("psnr", "yuv444p", empty, empty, 1024, 146484, preexec=limit)
        self.assertEqual((r.returncode, r.stdout), (1, b"error: aligned_malloc failed for dis_buf.\n"))
        # Planes of 300 MB fit twice, the 600 MB scratch buffer does not.
        r = run("psnr", "yuv444p", empty, empty, 1024, 73242, preexec=limit)
        self.assertEqual((r.returncode, r.stdout), (1, b"error: aligned_malloc failed for temp_buf.\n"))
        r = run("moment", 1, "yuv444p", empty, 1024, 146484, preexec=limit)
        self.assertEqual((r.returncode, r.stdout), (1, b"error: aligned_malloc failed for temp_buf.\n"))

    @unittest.skipIf(SANITIZED, "an address-space limit breaks the sanitizer runtime")
    def test_row_buffer_that_cannot_be_allocated_is_a_read_error(self):
        # One row of 100 MB: the planes (400 MB each, scratch 800 MB) fit
        # under the limit, the row buffer of the luma read does not. Nothing
        # has been read, so the file is not at its end: an error, silently.
        empty = self.write("empty", b"")
        w, planes = 100000000, {"psnr": 1600000000, "moment": 1200000000}
        cases = {"psnr": ("yuv444p", empty, empty, w, 1), "moment": (1, "yuv444p", empty, w, 1)}
        for tool, args in cases.items():
            for headroom_mib, status in ((48, 1), (160, 0)):
                lim = planes[tool] + (headroom_mib << 20)

                def limit():
                    resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
                r = run(tool, *args, preexec=limit)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, b"", b""),
                                 (tool, headroom_mib))


class EndOfInput(ToolTest):
    W, H = 4, 2  # yuv420p frames: 8 luma bytes, 4 chroma bytes

    def frames(self, values):
        return b"".join(frame("yuv420p", [v] * 8, [v] * 4) for v in values)

    def test_empty_files_give_no_lines_and_status_0(self):
        empty = self.write("empty", b"")
        r = run("psnr", "yuv420p", empty, empty, self.W, self.H)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = run("moment", 2, "yuv420p10le", empty, self.W, self.H)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_shorter_input_decides_the_number_of_lines(self):
        ref = self.write("ref", self.frames([1, 2, 3]))
        dis = self.write("dis", self.frames([2, 3, 4, 5, 6]))
        for a, b in ((ref, dis), (dis, ref)):
            r = run("psnr", "yuv420p", a, b, self.W, self.H)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(psnr_lines(r), ["psnr: %d 48.130804" % n for n in range(3)])
            # Progress: frames done before this one, of the whole frames in
            # the shorter regular file.
            self.assertEqual(r.stderr, b"Frame: 0/3\rFrame: 1/3\rFrame: 2/3\r")

    def test_progress_total_is_0_for_a_pipe(self):
        data = self.frames([5, 5])
        ref = self.write("ref", data)
        with open(ref, "rb") as stdin:
            r = run("psnr", "yuv420p", ref, "/dev/stdin", self.W, self.H, stdin=stdin)
        self.assertEqual(r.stderr, b"Frame: 0/2\rFrame: 1/2\r")  # a regular file as stdin
        p = subprocess.Popen([os.path.join(BIN, "psnr"), "yuv420p", ref, "/dev/stdin", "4", "2"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(data, timeout=60)
        r = subprocess.CompletedProcess(p.args, p.returncode, out, err)
        self.assertEqual(r.stderr, b"Frame: 0/0\rFrame: 1/0\r")
        self.assertEqual(psnr_lines(r), ["psnr: 0 60.000000", "psnr: 1 60.000000"])

    def test_file_ending_inside_a_luma_plane(self):
        data = self.frames([7, 8, 9])
        v = self.write("v", data[:12 * 2 + 5])
        r = run("moment", 1, "yuv420p", v, self.W, self.H)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, b"1stmoment: 0 7.000000\n1stmoment: 1 8.000000\n")
        ref = self.write("ref", data)
        r = run("psnr", "yuv420p", ref, v, self.W, self.H)
        self.assertEqual((r.returncode, len(psnr_lines(r))), (0, 2))

    def test_short_last_chroma_is_reported_and_the_frame_still_measured(self):
        full = self.frames([10, 20])
        cut = full[:-1]
        ref, dis, cut_path = self.write("ref", full), self.write("dis", self.frames([11, 22])), self.write("cut", cut)
        r = run("moment", 2, "yuv420p", cut_path, self.W, self.H)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"dis fread u and v failed.\n")
        self.assertEqual(r.stdout.decode().splitlines()[-2:], ["1stmoment: 1 20.000000", "2ndmoment: 1 400.000000"])
        # Distorted chroma short: its message, no progress for that frame.
        r = run("psnr", "yuv420p", dis, cut_path, self.W, self.H)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"Frame: 0/1\rdis fread u and v failed.\n")
        self.assertEqual(psnr_lines(r), ["psnr: 0 48.130804", "psnr: 1 42.110204"])
        # Reference chroma short: the distorted chroma is not read, so the
        # distorted file's own short chroma goes unreported.
        r = run("psnr", "yuv420p", cut_path, cut_path, self.W, self.H)
        self.assertEqual(r.stderr, b"Frame: 0/1\rref fread u and v failed.\n")
        self.assertEqual(psnr_lines(r), ["psnr: 0 60.000000", "psnr: 1 60.000000"])

    def test_read_error_is_not_end_of_input(self):
        # A directory opens but cannot be read: an error, status 1, no message.
        v = self.write("v", self.frames([1]))
        r = run("psnr", "yuv420p", v, self.dir, self.W, self.H)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
        r = run("moment", 1, "yuv420p", self.dir, self.W, self.H)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))

    def test_reference_end_comes_before_a_distorted_error(self):
        # The reference luma is read in full before the distorted one: when
        # it ends inside a large plane the run ends normally, even though the
        # distorted "file" cannot be read at all.
        w, h = 1024, 1024
        ref = self.write("ref", bytes(w * h // 2))
        r = run("psnr", "yuv420p", ref, self.dir, w, h)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        full = self.write("full", bytes(w * h * 3 // 2))
        r = run("psnr", "yuv420p", full, self.dir, w, h)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))


class ReadOrder(ToolTest):
    def test_pipes_are_read_one_whole_luma_plane_after_the_other(self):
        # A writer that feeds two pipes in the order of the frame read
        # (reference luma, distorted luma, reference chroma, distorted
        # chroma), one after the other, is never left waiting by the reader,
        # even when a plane is far larger than a pipe's buffer.
        w, h = 1024, 1024
        ref_fifo, dis_fifo = os.path.join(self.dir, "ref"), os.path.join(self.dir, "dis")
        os.mkfifo(ref_fifo)
        os.mkfifo(dis_fifo)
        chroma = bytes(w * h // 2)
        parts = [(0, bytes([10]) * (w * h)), (1, bytes([12]) * (w * h)), (0, chroma), (1, chroma)]

        def feed():
            try:
                with open(ref_fifo, "wb") as ref, open(dis_fifo, "wb") as dis:
                    for _ in range(2):
                        for which, data in parts:
                            f = (ref, dis)[which]
                            f.write(data)
                            f.flush()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        try:
            r = run("psnr", "yuv420p", ref_fifo, dis_fifo, w, h, timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("psnr and the writer wait for each other")
        writer.join(60)
        self.assertEqual((r.returncode, r.stderr), (0, b"Frame: 0/0\rFrame: 1/0\r"))
        self.assertEqual(psnr_lines(r), ["psnr: 0 42.110204", "psnr: 1 42.110204"])


class Values(ToolTest):
    def test_identical_inputs_reach_the_cap(self):
        for fmt, cap in (("yuv422p", "60.000000"), ("yuv422p10le", "72.000000")):
            v = self.write("v", frame(fmt, [300 if "10" in fmt else 30] * 6, [0] * 6) * 2)
            r = run("psnr", fmt, v, v, 3, 2)
            self.assertEqual(psnr_lines(r), ["psnr: 0 " + cap, "psnr: 1 " + cap])

    def test_chroma_never_changes_the_output(self):
        a = self.write("a", frame("yuv444p", [1, 2, 3, 4], [0] * 8) + frame("yuv444p", [9, 9, 9, 9], [0] * 8))
        b = self.write("b", frame("yuv444p", [1, 2, 3, 5], [255] * 8) + frame("yuv444p", [9, 8, 9, 9], [99] * 8))
        c = self.write("c", frame("yuv444p", [1, 2, 3, 5], [0] * 8) + frame("yuv444p", [9, 8, 9, 9], [0] * 8))
        self.assertEqual(run("psnr", "yuv444p", a, b, 2, 2).stdout, run("psnr", "yuv444p", a, c, 2, 2).stdout)
        self.assertEqual(run("moment", 2, "yuv444p", b, 2, 2).stdout, run("moment", 2, "yuv444p", c, 2, 2).stdout)

    def test_ten_bit_words_take_all_sixteen_bits(self):
        # 1023 is 255.75; 65535 is 16383.75, whose square rounds in single
        # precision (268427264.0625 in double).
        v = self.write("v", frame("yuv444p10le", [1023] * 4, [0] * 8) + frame("yuv444p10le", [65535] * 4, [0] * 8))
        r = run("moment", 2, "yuv444p10le", v, 4, 1)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "1stmoment: 0 255.750000", "2ndmoment: 0 65408.062500",
            "1stmoment: 1 16383.750000", "2ndmoment: 1 268427264.000000"])
        zeros = self.write("z", frame("yuv444p10le", [0] * 4, [0] * 8) * 2)
        r = run("psnr", "yuv444p10le", v, zeros, 4, 1)
        # mse 255.75^2 gives 0 dB; a word beyond 10 bits gives a negative value.
        self.assertEqual(psnr_lines(r), ["psnr: 0 0.000000", "psnr: 1 -36.131953"])


class ReadPaths(ToolTest):
    """Regular files are read two frames at a time on two CPUs; one CPU, or a
    pipe, reads them one frame after the other. Every way gives the same
    lines, messages and status, also where the files end or come short."""

    def outcomes(self, tool, args):
        def one_cpu():
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        return [(r.returncode, r.stdout, r.stderr)
                for r in (run(tool, *args), run(tool, *args, preexec=one_cpu))]

    def piped(self, tool, args, data):
        """The first file given as /dev/stdin, a pipe fed with data."""
        p = subprocess.Popen([os.path.join(BIN, tool)] + [str(a) for a in args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(data, timeout=120)
        return (p.returncode, out, err)

    def test_every_read_path_gives_the_same_results(self):
        # Frames of 1.2 MB of luma (more than one piece) in full 16-bit words.
        fmt, w, h = "yuv420p10le", 1024, 600
        size = w * h * 3
        rng = self.rng(11)
        base = rng.randbytes(size * 5)
        noisy = bytearray(base)
        for i in range(0, len(noisy), 97):
            noisy[i] = rng.randrange(256)
        # Lines expected: whole frames, plus one whose luma is complete.
        cuts = {"whole": (size * 5, 5), "luma cut": (size * 4 + 5000, 4),
                "chroma cut": (size * 4 - 3, 4), "three": (size * 3, 3), "odd byte": (size * 2 + 1, 2)}
        for name, (cut, lines) in cuts.items():
            short = bytes(noisy[:cut])
            ref, dis = self.write("ref", base), self.write("dis", short)
            for a, b, a_data in ((ref, dis, base), (dis, ref, short)):
                files = self.outcomes("psnr", [fmt, a, b, w, h])
                self.assertEqual(files[0], files[1], name)
                self.assertEqual(len(files[0][1].splitlines()), lines, name)
                pipe = self.piped("psnr", [fmt, "/dev/stdin", b, w, h], a_data)
                self.assertEqual(pipe[:2], files[0][:2], name)
                # The progress total is 0 for a pipe.
                total = b"/%d\r" % (min(cut, len(base)) // size)
                self.assertEqual(pipe[2], files[0][2].replace(total, b"/0\r"), name)
            for order in (1, 2):
                files = self.outcomes("moment", [order, fmt, dis, w, h])
                self.assertEqual(files[0], files[1], name)
                self.assertEqual(len(files[0][1].splitlines()), lines * order, name)
                self.assertEqual(self.piped("moment", [order, fmt, "/dev/stdin", w, h], short),
                                 files[0], name)
        # Planes of a few samples, thousands of frames: the two threads
        # overlap on nearly every frame, so buffers they shared would show.
        for fmt, w, h in (("yuv444p", 9, 1), ("yuv420p10le", 8, 2), ("yuv422p", 64, 1)):
            size = len(frame(fmt, [0] * (w * h), [0] * chroma_count(fmt, w, h)))
            ref = self.write("ref", rng.randbytes(size * 4000))
            dis = self.write("dis", rng.randbytes(size * 4000))
            files = self.outcomes("psnr", [fmt, ref, dis, w, h])
            self.assertEqual(files[0], files[1], (fmt, w, h))
            self.assertEqual(len(files[0][1].splitlines()), 4000)
            files = self.outcomes("moment", [2, fmt, ref, w, h])
            self.assertEqual(files[0], files[1], (fmt, w, h))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_lines_that_cannot_be_written_are_an_error(self):
        v = self.write("v", frame("yuv420p", [9] * 8, [0] * 4) * 3)
        for tool, args in (("psnr", ["yuv420p", v, v, 4, 2]), ("moment", [2, "yuv420p", v, 4, 2])):
            with open("/dev/full", "wb") as full:
                r = subprocess.run([os.path.join(BIN, tool)] + [str(a) for a in args],
                                   stdout=full, stderr=subprocess.PIPE)
            self.assertEqual(r.returncode, 1, tool)
            self.assertTrue(r.stderr.endswith(b"%s: error writing: No space left on device\n" % tool.encode()),
                            r.stderr)


if __name__ == "__main__":
    unittest.main()
