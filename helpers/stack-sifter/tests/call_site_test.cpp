// Call-site recognition and its use by the stack scan.
#include "call_site.h"
#include "dump_builder.h"
#include "stack_walker.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// The candidate follows `tail`, padded in front with bytes that are no call.
bool Check(std::vector<uint8_t> tail) {
  std::vector<uint8_t> before(kCallSiteBytes - tail.size(), 0x90);
  before.insert(before.end(), tail.begin(), tail.end());
  return EndsWithCall(before.data());
}

TEST(CallSite, RecognisesDirectAndIndirectCalls) {
  EXPECT_TRUE(Check({0xE8, 0x10, 0x20, 0x30, 0x40}));              // call rel32
  EXPECT_TRUE(Check({0xFF, 0xD0}));                                // call rax
  EXPECT_TRUE(Check({0x41, 0xFF, 0xD3}));                          // call r11
  EXPECT_TRUE(Check({0xFF, 0x10}));                                // call [rax]
  EXPECT_TRUE(Check({0xFF, 0x14, 0x24}));                          // call [rsp]
  EXPECT_TRUE(Check({0xFF, 0x50, 0x08}));                          // call [rax+8]
  EXPECT_TRUE(Check({0xFF, 0x54, 0x24, 0x08}));                    // call [rsp+8]
  EXPECT_TRUE(Check({0xFF, 0x90, 0x00, 0x01, 0x00, 0x00}));        // call [rax+0x100]
  EXPECT_TRUE(Check({0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}));        // call [rip+0x1000]
  EXPECT_TRUE(Check({0xFF, 0x94, 0xC8, 0x00, 0x01, 0x00, 0x00}));  // call [rax+rcx*8+0x100]
}

TEST(CallSite, RejectsOtherInstructionsAndMisalignedEncodings) {
  EXPECT_FALSE(Check({}));                          // only padding
  EXPECT_FALSE(Check({0xFF, 0xE0}));                // jmp rax (FF /4)
  EXPECT_FALSE(Check({0xFF, 0xC0}));                // inc eax (FF /0)
  EXPECT_FALSE(Check({0xE9, 0x10, 0x20, 0x30, 0x40}));  // jmp rel32
  EXPECT_FALSE(Check({0xFF, 0x50}));                // call [rax+disp8] missing its displacement
  EXPECT_FALSE(Check({0xFF, 0x15, 0x00, 0x10}));    // rip-relative call cut short
  EXPECT_FALSE(Check({0xC3}));                      // ret
}

TEST(CallSite, ScanSkipsCandidatesWhoseCodeIsKnownNotToFollowACall) {
  const uint64_t stack = 0x7ffe00000000;
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x401000, stack, 0);
  // Two code pointers: 0x401500 (after a jmp) and 0x401600 (after a call).
  BuiltLocation memory = b.AppendWords({0x401500, 0x401600});
  b.AddThreadList({{1, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}});
  b.AddException(1, 11, 0, context);
  std::vector<uint8_t> bytes = b.Finish();
  Minidump dump;
  ParseMinidump(ByteView{bytes.data(), bytes.size()}, dump);
  const DumpThread& t = dump.threads[0];
  std::vector<uint8_t> storage;
  MemoryBlock block = StackMemoryFor(dump, t, t.context, storage);

  std::map<uint64_t, std::vector<uint8_t>> code = {
      {0x1500, {0x90, 0x90, 0xE9, 1, 2, 3, 4}},
      {0x1600, {0x90, 0x90, 0xE8, 1, 2, 3, 4}},
  };
  int calls = 0;
  CodeBytesReader reader = [&](int module, uint64_t offset, uint8_t* out, size_t count) {
    ++calls;
    auto it = code.find(offset);
    if (module != 0 || count != kCallSiteBytes || it == code.end()) return false;
    std::copy(it->second.begin(), it->second.end(), out);
    return true;
  };
  std::vector<StackFrame> checked = WalkStack(dump, t.context, block, reader);
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[1].ip, 0x401600u);
  EXPECT_EQ(calls, 2);

  // Without code both are taken; with code unknown, nothing is rejected.
  EXPECT_EQ(WalkStack(dump, t.context, block).size(), 3u);
  code.clear();
  EXPECT_EQ(WalkStack(dump, t.context, block, reader).size(), 3u);
}

}  // namespace

namespace {

// The innermost frame sits in a library without frame pointers, so rbp
// still holds the frame of its caller's caller.
TEST(CallSite, InnermostFrameInCodeWithoutFramePointersDoesNotHideItsCaller) {
  const uint64_t stack = 0x7ffe00000000;
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x7f0000001000, stack, stack + 0x20);
  // [rsp] = return into the app's caller (0x401600); the frame record at
  // rbp returns further up (0x401700).
  BuiltLocation memory = b.AppendWords({0x401600, 0, 0, 0, 0, 0x401700});
  b.AddThreadList({{1, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}, {0x7f0000000000, 0x10000, "/lib/libc.so.6", {}}});
  b.AddException(1, 6, 0, context);
  std::vector<uint8_t> bytes = b.Finish();
  Minidump dump;
  ParseMinidump(ByteView{bytes.data(), bytes.size()}, dump);
  const DumpThread& t = dump.threads[0];
  std::vector<uint8_t> storage;
  MemoryBlock block = StackMemoryFor(dump, t, t.context, storage);
  CodeBytesReader calls = [](int module, uint64_t, uint8_t* out, size_t count) {
    const uint8_t call[kCallSiteBytes] = {0x90, 0x90, 0xE8, 0, 0, 0, 0};
    std::copy(call, call + count, out);
    return module == 0;
  };

  std::vector<StackFrame> frames = WalkStack(dump, t.context, block, calls);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].ip, 0x401600u);
  EXPECT_EQ(frames[1].how, FoundBy::Scan);
  EXPECT_EQ(frames[2].ip, 0x401700u);
  EXPECT_EQ(frames[2].how, FoundBy::FramePointer);

  // Without code to confirm the candidate, the frame record is trusted.
  frames = WalkStack(dump, t.context, block);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].ip, 0x401700u);
}

}  // namespace
