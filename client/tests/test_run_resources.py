"""The files installed beside wreckpost: the strings file and the spinner
image (with the image script's LZW encoder checked against a real decoder)."""
import importlib.machinery
import importlib.util
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import wptest

# Keys the client looks up, with the number of "%s" each must carry.
REQUIRED_KEYS = {
    "WreckpostVendorTitle": 1, "WreckpostTitle": 0, "WreckpostProductErrorText2": 2,
    "WreckpostErrorText": 1, "WreckpostDescriptionText2": 1, "CheckSendReport": 1,
    "CheckAllowEmail": 1, "Restart": 1, "Quit2": 1, "ErrorEndOfLife": 1,
    "WreckpostDefault": 0, "WreckpostSorry": 0, "isRTL": 0,
    "ErrorBadArguments": 0, "ErrorExtraFileExists": 0, "ErrorExtraFileRead": 0,
    "ErrorNoProductName": 0, "ErrorNoServerURL": 0, "ErrorNoSettingsPath": 0,
    "ErrorDumpFileExists": 0, "ErrorCreateDumpDir": 0, "ErrorDumpFileMove": 0,
    "ErrorExtraFileMove": 0, "Details": 0, "CommentGrayText": 0, "CheckIncludeURL": 0,
    "EmailGrayText": 0, "ReportPreSubmit2": 0, "ReportDuringSubmit2": 0,
    "ReportSubmitSuccess": 0, "ReportSubmitFailed": 0, "ReportFailureReason": 1,
    "ReportRetryLater": 0, "ViewReportTitle": 0,
    "ExtraReportInfo": 0, "CrashID": 1, "CrashDetailsURL": 1,
}


def read_table(path):
    table = {}
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8").split("\n"):
            if "=" in line:
                key, value = line.split("=", 1)
                table[key] = value
    return table


def count_conversions(value):
    count, i = 0, 0
    while i < len(value) - 1:
        if value[i] == "%":
            if value[i + 1] == "s":
                count += 1
            i += 2
        else:
            i += 1
    return count


def load_throbber_script():
    path = os.path.join(wptest.SOURCE_DIR, "client", "ui", "make-throbber")
    loader = importlib.machinery.SourceFileLoader("make_throbber", path)
    spec = importlib.util.spec_from_loader("make_throbber", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def gif_with(module, width, height, pixels, palette_bits):
    """A one-frame GIF built with the script's own encoder."""
    import struct
    gif = bytearray(b"GIF89a")
    gif += struct.pack("<HHBBB", width, height, 0x80 | 0x70 | (palette_bits - 1), 0, 0)
    for i in range(1 << palette_bits):
        gif += bytes((i * 255 // ((1 << palette_bits) - 1),) * 3)
    gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code = max(2, palette_bits)
    gif.append(min_code)
    gif += module.sub_blocks(module.lzw_encode(bytes(pixels), min_code))
    gif.append(0x3B)
    return bytes(gif)


class StringsFile(unittest.TestCase):
    def test_every_key_present_with_its_conversions(self):
        table = read_table(os.path.join(wptest.BIN_DIR, "wreckpost.ini"))
        for key, conversions in REQUIRED_KEYS.items():
            with self.subTest(key=key):
                self.assertIn(key, table)
                self.assertTrue(table[key] or key == "WreckpostTitle", key)
                self.assertEqual(count_conversions(table[key]), conversions, table[key])
                self.assertNotIn("\r", table[key])
        self.assertEqual(table["isRTL"], "no")

    def test_translations_are_complete_and_keep_the_conversions(self):
        english = read_table(os.path.join(wptest.BIN_DIR, "wreckpost.ini"))
        for language in ("de", "fr"):
            table = read_table(os.path.join(wptest.BIN_DIR, "wreckpost.%s.ini" % language))
            self.assertEqual(sorted(table), sorted(english), language)
            for key, value in english.items():
                with self.subTest(language=language, key=key):
                    self.assertEqual(count_conversions(table[key]), count_conversions(value))
                    # Translated, not copied (the title and the flag excepted).
                    if key not in ("isRTL", "Details"):
                        self.assertNotEqual(table[key], value)


@unittest.skipUnless(shutil.which("convert"), "ImageMagick's convert is needed to decode GIFs")
class SpinnerImage(unittest.TestCase):
    def decode_gray(self, path, frame=None):
        source = path if frame is None else "%s[%d]" % (path, frame)
        out = subprocess.run(["convert", source, "-coalesce", "-depth", "8", "gray:-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return out.stdout

    def test_installed_spinner_is_an_animated_16_pixel_gif(self):
        path = os.path.join(wptest.BIN_DIR, "Throbber-small.gif")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:6], b"GIF89a")
        self.assertIn(b"NETSCAPE2.0", data)
        info = subprocess.run(["identify", "-format", "%w %h %T\n", path],
                              stdout=subprocess.PIPE, text=True, check=True).stdout.split("\n")
        frames = [line for line in info if line]
        self.assertEqual(len(frames), 8)
        for line in frames:
            self.assertEqual(line, "16 16 10")
        # The frames differ: the spinner turns.
        self.assertNotEqual(self.decode_gray(path, 0), self.decode_gray(path, 1))
        self.assertEqual(self.decode_gray(path, 0), self.decode_gray(path, 0))

    def test_encoder_round_trips_through_a_real_decoder(self):
        module = load_throbber_script()
        rng = random.Random(7)
        cases = [
            # Noise fills the 12-bit table and forces several clear codes.
            (200, 150, 4, [rng.randrange(16) for _ in range(200 * 150)]),
            # Long runs grow codes quickly; two colours use the minimum code size.
            (300, 100, 1, [(i // 700) % 2 for i in range(300 * 100)]),
            (1, 1, 2, [3]),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for width, height, bits, pixels in cases:
                with self.subTest(size=(width, height, bits)):
                    path = os.path.join(tmp, "t.gif")
                    with open(path, "wb") as f:
                        f.write(gif_with(module, width, height, pixels, bits))
                    levels = [i * 255 // ((1 << bits) - 1) for i in range(1 << bits)]
                    self.assertEqual(self.decode_gray(path), bytes(levels[p] for p in pixels))


if __name__ == "__main__":
    unittest.main()
