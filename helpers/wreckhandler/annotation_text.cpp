/*
 * Writes the crash-time annotation file as one JSON object. WriteAnnotationFile resets a single
 * static Output, has VisitAnnotations call PutMember for each annotation, then appends the
 * CrashTime member and flushes. Bytes collect in a 4096-byte buffer that is written with
 * RawWriteAll whenever it fills and once at the end. Every visited member ends in a comma, so
 * CrashTime must come last for the object to stay valid JSON. Because the one Output is shared,
 * calls must not overlap.
 */
#include "annotation_text.h"

#include "annotation_table.h"
#include "raw_io.h"

namespace {

// ok turns false at the first failed write and stays false; length counts the bytes buffered but
// not yet written.
struct Output {
  int fd;
  bool ok;
  size_t length;
  char buffer[4096];
};

Output output;

// length is reset even when ok is already false, so later Puts go on filling the buffer but
// nothing more reaches the file.
void Flush(Output& out) {
  if (out.ok && out.length > 0 && !RawWriteAll(out.fd, out.buffer, out.length)) out.ok = false;
  out.length = 0;
}

// When the buffer is full it is flushed before the next byte goes in, so text of any length fits
// through the 4096-byte buffer.
void Put(Output& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (out.length == sizeof out.buffer) Flush(out);
    out.buffer[out.length++] = text[i];
  }
}

// Length of the well-formed UTF-8 sequence at text (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8Length(const unsigned char* text, size_t left) {
  unsigned char c = text[0];
  size_t length;
  uint32_t cp;
  // C0 and C1 would only start overlong two-byte forms, and F5 to FF would exceed U+10FFFF, so
  // those lead bytes fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) length = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) length = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) length = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the value counts as malformed.
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (text[i] & 0x3F);
  }
  // For example, E0 80 80 decodes to 0 (below 0x800, overlong) and ED A0 80 decodes to 0xD800 (a
  // surrogate); both return 0.
  if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return length;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD so the file stays
// valid JSON whatever the application stored.
void PutQuoted(Output& out, const char* text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  Put(out, "\"", 1);
  for (size_t i = 0; i < length;) {
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      char escaped[2] = {'\\', static_cast<char>(c)};
      Put(out, escaped, 2);
    } else if (c == '\n') {
      Put(out, "\\n", 2);
    } else if (c == '\t') {
      Put(out, "\\t", 2);
    } else if (c == '\r') {
      Put(out, "\\r", 2);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      Put(out, escaped, 6);
    } else if (c < 0x80) {
      Put(out, text + i, 1);
    } else {
      // A malformed sequence costs one replacement character for its first byte only; decoding
      // resumes at the next byte.
      size_t n = Utf8Length(bytes + i, length - i);
      if (n == 0) {
        Put(out, "\\ufffd", 6);
        ++i;
        continue;
      }
      Put(out, text + i, n);
      i += n;
      continue;
    }
    ++i;
  }
  Put(out, "\"", 1);
}

void PutMember(const char* name, size_t nameLength, const char* value, size_t valueLength, void* context) {
  Output& out = *static_cast<Output*>(context);
  PutQuoted(out, name, nameLength);
  Put(out, ":", 1);
  PutQuoted(out, value, valueLength);
  Put(out, ",", 1);
}

}  // namespace

bool WriteAnnotationFile(int fd, uint64_t crashTime) {
  output.fd = fd;
  output.ok = true;
  output.length = 0;
  Put(output, "{", 1);
  VisitAnnotations(PutMember, &output);
  // 24 bytes hold any uint64_t, whose largest value has 20 decimal digits.
  char digits[24];
  TextBuffer time{digits, sizeof digits, 0};
  TextAppendDecimal(time, crashTime);
  Put(output, "\"CrashTime\":\"", 13);
  Put(output, digits, time.length);
  Put(output, "\"}\n", 3);
  Flush(output);
  return output.ok;
}
