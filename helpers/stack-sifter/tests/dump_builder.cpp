/*
 * Serializes little-endian minidump bytes for tests. The constructor reserves a zeroed header and
 * a directory with room for 16 entries. The Append methods place raw data after that room at
 * 4-byte-aligned offsets and return its size and offset. The Add methods build stream records from
 * such locations and register one directory entry (type, size, offset) each. Data a record points
 * to must be appended before the record itself, and Finish, which writes the header and copies the
 * directory into the reserved room, comes last.
 */
#include "dump_builder.h"

namespace {
constexpr uint32_t kDirectoryCapacity = 16;
// 32 header bytes plus 16 entries of 12 bytes each, so the body starts at offset 224.
constexpr uint32_t kBodyStart = 32 + kDirectoryCapacity * 12;
}  // namespace

// Low byte first: PutU32 of 0x0010000f pushes 0f 00 10 00.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place; offset + 4 must not exceed out.size().
void PokeU32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

DumpBuilder::DumpBuilder() : bytes(kBodyStart, 0) {}

BuiltLocation DumpBuilder::Append(const std::vector<uint8_t>& data) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  BuiltLocation where{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(bytes.size())};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return where;
}

BuiltLocation DumpBuilder::AppendContext(uint64_t rip, uint64_t rsp, uint64_t rbp) {
  // A 1232-byte record, zero except for a fixed word at 0x30 and rsp, rbp and rip at 0x98, 0xA0
  // and 0xF8.
  std::vector<uint8_t> context(1232, 0);
  PokeU32(context, 0x30, 0x0010000f);
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) context[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put64(0x98, rsp);
  put64(0xA0, rbp);
  put64(0xF8, rip);
  return Append(context);
}

BuiltLocation DumpBuilder::AppendWords(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> data;
  for (uint64_t w : words) PutU64(data, w);
  return Append(data);
}

void DumpBuilder::AddStream(uint32_t type, BuiltLocation where) {
  PutU32(directory_, type);
  PutU32(directory_, where.size);
  PutU32(directory_, where.rva);
  ++streams_;
}

void DumpBuilder::AddThreadList(const std::vector<BuiltThread>& threads) {
  std::vector<uint8_t> s;
  PutU32(s, static_cast<uint32_t>(threads.size()));
  // Each thread takes 48 bytes: id, three zero words, a zero 64-bit field, stack start, then the
  // stack and context locations.
  for (const BuiltThread& t : threads) {
    PutU32(s, t.id);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU64(s, 0);
    PutU64(s, t.stackStart);
    PutU32(s, t.stack.size);
    PutU32(s, t.stack.rva);
    PutU32(s, t.context.size);
    PutU32(s, t.context.rva);
  }
  AddStream(3, Append(s));
}

void DumpBuilder::AddModuleList(const std::vector<BuiltModule>& modules) {
  std::vector<BuiltLocation> names, records;
  for (const BuiltModule& m : modules) {
    std::vector<uint8_t> name;
    // The length counts bytes, two per character, without the trailing zero unit: "/opt/demo/app"
    // (13 characters) gives 26.
    PutU32(name, static_cast<uint32_t>(m.path.size() * 2));
    for (unsigned char c : m.path) PutU16(name, c);  // test paths are ASCII
    PutU16(name, 0);
    names.push_back(Append(name));
    BuiltLocation record;
    if (!m.buildId.empty()) {
      std::vector<uint8_t> cv;
      PutU32(cv, 0x4270454c);
      cv.insert(cv.end(), m.buildId.begin(), m.buildId.end());
      record = Append(cv);
    }
    // Without a build id the record location stays at size 0, offset 0.
    records.push_back(record);
  }
  std::vector<uint8_t> s;
  PutU32(s, static_cast<uint32_t>(modules.size()));
  // Names and records are already appended, so their offsets are known here; each module entry
  // takes 108 bytes.
  for (size_t i = 0; i < modules.size(); ++i) {
    PutU64(s, modules[i].base);
    PutU32(s, modules[i].size);
    PutU32(s, 0);
    PutU32(s, 0);
    PutU32(s, names[i].rva);
    for (int k = 0; k < 13; ++k) PutU32(s, 0);
    PutU32(s, records[i].size);
    PutU32(s, records[i].rva);
    for (int k = 0; k < 2; ++k) PutU32(s, 0);
    PutU64(s, 0);
    PutU64(s, 0);
  }
  AddStream(4, Append(s));
}

void DumpBuilder::AddException(uint32_t threadId, uint32_t code, uint64_t address, BuiltLocation context) {
  std::vector<uint8_t> s;
  PutU32(s, threadId);
  PutU32(s, 0);
  PutU32(s, code);
  PutU32(s, 1);
  PutU64(s, 0);
  PutU64(s, address);
  PutU32(s, 0);
  PutU32(s, 0);
  for (int k = 0; k < 15; ++k) PutU64(s, 0);
  PutU32(s, context.size);
  PutU32(s, context.rva);
  AddStream(6, Append(s));
}

void DumpBuilder::AddSystemInfo(uint16_t architecture) {
  std::vector<uint8_t> s(56, 0);
  s[0] = static_cast<uint8_t>(architecture);
  s[1] = static_cast<uint8_t>(architecture >> 8);
  PokeU32(s, 20, 0x8201);
  AddStream(7, Append(s));
}

void DumpBuilder::AddLinuxMaps(const std::string& text) {
  AddStream(0x47670009, Append(std::vector<uint8_t>(text.begin(), text.end())));
}

std::vector<uint8_t> DumpBuilder::Finish() {
  // Works on a copy, so the builder can still be extended and finished again.
  std::vector<uint8_t> out = bytes;
  PokeU32(out, 0, 0x504d444d);
  PokeU32(out, 4, 0xa793);
  PokeU32(out, 8, streams_);
  PokeU32(out, 12, 32);
  // Only the reserved room is filled, so at most 16 entries are copied.
  for (size_t i = 0; i < directory_.size() && i < kDirectoryCapacity * 12; ++i) out[32 + i] = directory_[i];
  return out;
}

std::vector<uint8_t> SampleDump() {
  const uint64_t stack = 0x7ffd00000000;
  // Frame records (saved rbp, return address) at stack+0x40, +0x80, +0xc0;
  // the chain ends with a zero saved rbp.
  std::vector<uint64_t> words(64, 0);
  // The word index is the offset divided by 8: the record at stack+0x40 holds saved rbp stack+0x80
  // at index 8 and return address 0x401100 at index 9, and the context's rbp points at this first
  // record.
  words[0x40 / 8] = stack + 0x80;
  words[0x40 / 8 + 1] = 0x401100;
  words[0x80 / 8] = stack + 0xc0;
  words[0x80 / 8 + 1] = 0x401200;
  words[0xc0 / 8] = 0;
  words[0xc0 / 8 + 1] = 0x401300;
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x401000, stack + 0x10, stack + 0x40);
  BuiltLocation memory = b.AppendWords(words);
  b.AddSystemInfo(9);
  b.AddThreadList({{77, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {0xde, 0xad, 0xbe, 0xef}},
                   {0x7f0000000000, 0x200000, "/lib/libc.so.6", {}}});
  b.AddException(77, 11, 0x10, context);
  b.AddLinuxMaps("400000-401000 r--p 00000000 08:01 1 /opt/demo/app\n"
                 "401000-402000 r-xp 00001000 08:01 1 /opt/demo/app\n"
                 "7f0000000000-7f0000200000 r-xp 00000000 08:01 2 /lib/libc.so.6\n");
  return b.Finish();
}
