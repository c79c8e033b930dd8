// The minidump reader over well-formed and hostile input.
#include "dump_builder.h"
#include "minidump_reader.h"
#include "stack_traces_json.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The return value of ParseMinidump is ignored; tests look only at what it recorded in the
// Minidump, status included.
Minidump Parse(const std::vector<uint8_t>& bytes) {
  Minidump dump;
  ParseMinidump(ByteView{bytes.data(), bytes.size()}, dump);
  return dump;
}

// Little-endian read. The top byte is cast before shifting so that a byte of 0x80 or more is not
// shifted into the sign bit of int. There is no bounds check.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Directory entry i: type, size, rva.
size_t EntryOffset(size_t i) { return 32 + i * 12; }

// The entry count is read from header offset 8. The first entry of the given type wins, and
// SIZE_MAX means none.
size_t FindStream(const std::vector<uint8_t>& bytes, uint32_t type) {
  for (size_t i = 0; i < U32At(bytes, 8); ++i)
    if (U32At(bytes, EntryOffset(i)) == type) return i;
  return SIZE_MAX;
}

TEST(MinidumpReader, ReadsEveryStreamOfAWellFormedDump) {
  Minidump dump = Parse(SampleDump());
  EXPECT_EQ(dump.status, "OK");
  EXPECT_TRUE(dump.problems.empty());
  ASSERT_EQ(dump.threads.size(), 1u);
  EXPECT_EQ(dump.threads[0].id, 77u);
  ASSERT_TRUE(dump.threads[0].hasContext);
  EXPECT_EQ(dump.threads[0].context.rip, 0x401000u);
  EXPECT_EQ(dump.threads[0].context.rsp, 0x7ffd00000010u);
  EXPECT_EQ(dump.threads[0].context.rbp, 0x7ffd00000040u);
  EXPECT_EQ(dump.threads[0].stack.start, 0x7ffd00000000u);
  // 64 words of 8 bytes, which is 512 bytes.
  EXPECT_EQ(dump.threads[0].stack.size, 64u * 8);
  ASSERT_EQ(dump.modules.size(), 2u);
  EXPECT_EQ(dump.modules[0].path, "/opt/demo/app");
  EXPECT_EQ(dump.modules[0].codeId, "deadbeef");
  EXPECT_EQ(dump.modules[0].size, 0x10000u);
  // The second module has no code id, and it reads as an empty string.
  EXPECT_EQ(dump.modules[1].codeId, "");
  EXPECT_TRUE(dump.hasException);
  EXPECT_EQ(dump.exceptionCode, 11u);
  EXPECT_EQ(dump.exceptionAddress, 0x10u);
  EXPECT_EQ(CrashingThreadIndex(dump), 0);
  ASSERT_EQ(dump.executable.size(), 2u);
  EXPECT_EQ(dump.executable[0].start, 0x401000u);
}

TEST(MinidumpReader, NamesAreDecodedFromUtf16IncludingSurrogatePairs) {
  DumpBuilder b;
  std::vector<uint8_t> name;
  // "/é/😀" then an unpaired high surrogate.
  const uint16_t units[] = {'/', 0x00e9, '/', 0xd83d, 0xde00, 0xd800};
  // The length prefix counts bytes, not code units: six units give 12.
  PutU32(name, sizeof units);
  for (uint16_t u : units) PutU16(name, u);
  BuiltLocation where = b.Append(name);
  std::vector<uint8_t> list;
  // One module record: base 0x1000, size 0x1000, two zero words, then the rva of the name.
  PutU32(list, 1);
  PutU64(list, 0x1000);
  PutU32(list, 0x1000);
  PutU32(list, 0);
  PutU32(list, 0);
  PutU32(list, where.rva);
  // Pads the single record to the 108 bytes of a minidump module record, after the 4-byte count.
  list.resize(4 + 108, 0);
  b.AddStream(4, b.Append(list));
  Minidump dump = Parse(b.Finish());
  ASSERT_EQ(dump.modules.size(), 1u);
  // é gives C3 A9, the pair D83D DE00 gives F0 9F 98 80, and the unpaired D800 gives the
  // replacement character EF BF BD.
  EXPECT_EQ(dump.modules[0].path, "/\xc3\xa9/\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(MinidumpReader, RejectsWhatIsNotAMinidump) {
  // Zero bytes get their own status before any signature check.
  EXPECT_EQ(Parse({}).status, "ERROR_EMPTY_FILE");
  EXPECT_EQ(Parse({'M', 'D'}).status, "ERROR_NOT_MINIDUMP");
  std::vector<uint8_t> elf = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  elf.resize(200, 0);
  // Long enough for a header but without the minidump signature.
  EXPECT_EQ(Parse(elf).status, "ERROR_NOT_MINIDUMP");
  std::vector<uint8_t> sample = SampleDump();
  // The signature is present, but 20 bytes fall short of the 32-byte header.
  EXPECT_EQ(Parse(std::vector<uint8_t>(sample.begin(), sample.begin() + 20)).status, "ERROR_TRUNCATED_HEADER");
  std::vector<uint8_t> version = sample;
  // Changes only the low byte of the version word at offset 4.
  version[4] = 0x94;
  EXPECT_EQ(Parse(version).status, "ERROR_BAD_VERSION");
}

// Any truncation must be noticed somewhere. A prefix that parses without fault yet reports OK
// fails the test.
TEST(MinidumpReader, EveryPrefixOfADumpIsReadWithoutFaultAndNeverClaimsOk) {
  std::vector<uint8_t> sample = SampleDump();
  for (size_t n = 0; n < sample.size(); ++n) {
    std::vector<uint8_t> prefix(sample.begin(), sample.begin() + static_cast<long>(n));
    Minidump dump = Parse(prefix);
    EXPECT_NE(dump.status, "OK") << "prefix of " << n << " bytes";
  }
}

TEST(MinidumpReader, HugeCountsAreBoundedByTheBytesPresent) {
  std::vector<uint8_t> sample = SampleDump();
  std::vector<uint8_t> streams = sample;
  // About four billion directory entries cannot fit in the file.
  PokeU32(streams, 8, 0xfffffff0u);
  EXPECT_EQ(Parse(streams).status, "ERROR_BAD_DIRECTORY");

  for (uint32_t type : {3u, 4u}) {
    std::vector<uint8_t> bytes = sample;
    size_t entry = FindStream(bytes, type);
    ASSERT_NE(entry, SIZE_MAX);
    // The word at the entry's rva is the stream's record count. It is set to three billion while
    // the records present stay as they were.
    PokeU32(bytes, U32At(bytes, EntryOffset(entry) + 8), 3000000000u);
    Minidump dump = Parse(bytes);
    EXPECT_EQ(dump.status, type == 3 ? "ERROR_BAD_THREAD_LIST" : "ERROR_BAD_MODULE_LIST");
    // What the stream really holds is still read.
    EXPECT_EQ(type == 3 ? dump.threads.size() : dump.modules.size(), type == 3 ? 1u : 2u);
  }
}

TEST(MinidumpReader, StreamsAndRecordsPointingPastTheEndAreSkipped) {
  std::vector<uint8_t> sample = SampleDump();
  std::vector<uint8_t> bytes = sample;
  size_t entry = FindStream(bytes, 4);
  // This moves the module list to 10 bytes before the end, too close for its records.
  PokeU32(bytes, EntryOffset(entry) + 8, static_cast<uint32_t>(bytes.size() - 10));
  Minidump dump = Parse(bytes);
  EXPECT_EQ(dump.status, "ERROR_STREAM_OUT_OF_BOUNDS");
  EXPECT_TRUE(dump.modules.empty());
  // The thread list is unaffected by the broken module stream.
  EXPECT_EQ(dump.threads.size(), 1u);

  // A thread whose context and stack lie beyond the file.
  bytes = sample;
  // The thread list's rva; records begin after its 4-byte count.
  size_t list = U32At(bytes, EntryOffset(FindStream(bytes, 3)) + 8);
  PokeU32(bytes, list + 4 + 36, 0xfffffff0u);  // stack rva
  PokeU32(bytes, list + 4 + 44, 0xfffffff0u);  // context rva
  dump = Parse(bytes);
  EXPECT_EQ(dump.status, "ERROR_BAD_CONTEXT");
  ASSERT_EQ(dump.threads.size(), 1u);
  EXPECT_FALSE(dump.threads[0].hasContext);
  // The thread is kept, with no context and an empty stack.
  EXPECT_EQ(dump.threads[0].stack.size, 0u);
}

TEST(MinidumpReader, DirectoriesThatOverlapThemselvesOrRepeatStreamsEnd) {
  std::vector<uint8_t> sample = SampleDump();
  // The directory placed over the header: its "entries" are header bytes.
  std::vector<uint8_t> bytes = sample;
  // Offset 12 is the directory rva.
  PokeU32(bytes, 12, 0);
  Minidump dump = Parse(bytes);
  EXPECT_NE(dump.status, "OK");
  EXPECT_TRUE(dump.threads.empty());

  // Every entry names the thread list: read once.
  bytes = sample;
  size_t threads = FindStream(bytes, 3);
  // Copies all 12 bytes of the thread-list entry over every entry, so every entry has type 3 and
  // points at the same stream.
  for (size_t i = 0; i < U32At(bytes, 8); ++i)
    for (size_t k = 0; k < 12; ++k) bytes[EntryOffset(i) + k] = bytes[EntryOffset(threads) + k];
  dump = Parse(bytes);
  EXPECT_EQ(dump.threads.size(), 1u);
  // Only one thread comes out although several entries name the list. The exception stream's entry
  // was overwritten, hence ERROR_NO_EXCEPTION.
  EXPECT_EQ(dump.status, "ERROR_NO_EXCEPTION");
}

TEST(MinidumpReader, UnsupportedProcessorIsReported) {
  DumpBuilder b;
  b.AddSystemInfo(12);  // 64-bit ARM
  b.AddThreadList({});
  EXPECT_EQ(Parse(b.Finish()).status, "ERROR_UNSUPPORTED_CPU");
}

}  // namespace

namespace {

// The file is read piece by piece when needed: one that shrinks after its
// directory was read (another process truncating it) costs the pieces that
// are gone, as a bad range would, and nothing else.
TEST(MinidumpReader, AFileThatShrinksUnderTheReaderLosesOnlyWhatIsGone) {
  std::vector<uint8_t> bytes = SampleDump();
  // mkstemp rewrites the XXXXXX in place, so the path must be a writable array.
  char path[] = "/tmp/reader-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  DumpSource source;
  std::string status;
  ASSERT_TRUE(OpenDumpFile(path, source, status));
  Minidump dump;
  ParseMinidump(source, dump);
  EXPECT_EQ(dump.status, "OK");
  // The file is cut to 64 bytes after parsing but before BuildStackTraces reads the stack words.
  ASSERT_EQ(ftruncate(fd, 64), 0);
  close(fd);
  unlink(path);
  Json::Value traces = BuildStackTraces(dump, true);
  ASSERT_EQ(traces["threads"].size(), 1u);
  EXPECT_EQ(traces["threads"][0]["frames"].size(), 1u);  // the context; the stack is gone
  // Modules were already read during parsing and survive the truncation.
  EXPECT_EQ(traces["modules"].size(), 2u);

  // The name was unlinked, so reopening fails.
  EXPECT_FALSE(OpenDumpFile(path, source, status));
  EXPECT_EQ(status, "ERROR_CANNOT_OPEN_DUMP");
}

}  // namespace
