// The stack walk and the JSON it becomes.
#include "dump_builder.h"
#include "minidump_reader.h"
#include "stack_traces_json.h"
#include "stack_walker.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  std::vector<uint8_t> bytes;
  Minidump dump;
};

void ParseInto(Parsed& p) { ParseMinidump(ByteView{p.bytes.data(), p.bytes.size()}, p.dump); }

std::vector<StackFrame> WalkCrashed(const Minidump& dump) {
  const DumpThread& thread = dump.threads.at(static_cast<size_t>(CrashingThreadIndex(dump)));
  std::vector<uint8_t> storage;
  return WalkStack(dump, thread.context, StackMemoryFor(dump, thread, thread.context, storage));
}

TEST(StackWalker, FollowsTheFramePointerChain) {
  Parsed p{SampleDump(), {}};
  ParseInto(p);
  std::vector<StackFrame> frames = WalkCrashed(p.dump);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].ip, 0x401000u);
  EXPECT_EQ(frames[0].how, FoundBy::Context);
  const uint64_t expected[] = {0x401100, 0x401200, 0x401300};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i + 1].ip, expected[i]);
    EXPECT_EQ(frames[i + 1].how, FoundBy::FramePointer);
  }
  EXPECT_EQ(frames.size(), 4u);  // nothing code-like above the last record
}

TEST(StackWalker, ScansForReturnAddressesInExecutableCodeWhenTheChainBreaks) {
  const uint64_t stack = 0x7ffe00000000;
  DumpBuilder b;
  // rbp is not a stack address; the stack holds data, a read-only address
  // of the module (not executable per the maps), and two return addresses.
  BuiltLocation context = b.AppendContext(0x7f0000001000, stack, 0x1234);
  BuiltLocation memory = b.AppendWords({5, 0x400010, 0x999, 0x401111, 0, 0x7f0000003000});
  b.AddThreadList({{5, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}, {0x7f0000000000, 0x200000, "/lib/libc.so.6", {}}});
  b.AddException(5, 6, 0, context);
  b.AddLinuxMaps("400000-401000 r--p 0 0:0 0 /opt/demo/app\n401000-410000 r-xp 0 0:0 0 /opt/demo/app\n"
                 "7f0000000000-7f0000200000 r-xp 0 0:0 0 /lib/libc.so.6\n");
  Parsed p{b.Finish(), {}};
  ParseInto(p);
  std::vector<StackFrame> frames = WalkCrashed(p.dump);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].ip, 0x401111u);
  EXPECT_EQ(frames[1].how, FoundBy::Scan);
  EXPECT_EQ(frames[1].sp, stack + 4 * 8);
  EXPECT_EQ(frames[2].ip, 0x7f0000003000u);
  EXPECT_EQ(frames[2].how, FoundBy::Scan);
}

TEST(StackWalker, LongChainsStopAtTheFrameLimitAndLoopsDoNotSpin) {
  const uint64_t stack = 0x10000000;
  const size_t records = 3000;
  std::vector<uint64_t> words;
  for (size_t i = 0; i < records; ++i) {
    words.push_back(stack + (i + 1) * 16);  // saved rbp: the next record
    words.push_back(0x401000 + i);
  }
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x401000, stack, stack);
  BuiltLocation memory = b.AppendWords(words);
  b.AddThreadList({{1, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}});
  b.AddException(1, 11, 0, context);
  Parsed p{b.Finish(), {}};
  ParseInto(p);
  EXPECT_EQ(WalkCrashed(p.dump).size(), kMaxFrames);

  // A record whose saved rbp points at itself: the walk does not come back
  // to it; it moves strictly upwards and then scans.
  DumpBuilder loop;
  BuiltLocation c2 = loop.AppendContext(0x401000, stack, stack);
  BuiltLocation m2 = loop.AppendWords({stack, 0x401234, stack, 0x401234});
  loop.AddThreadList({{1, c2, stack, m2}});
  loop.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}});
  loop.AddException(1, 11, 0, c2);
  Parsed q{loop.Finish(), {}};
  ParseInto(q);
  std::vector<StackFrame> frames = WalkCrashed(q.dump);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].how, FoundBy::FramePointer);
  EXPECT_EQ(frames[2].how, FoundBy::Scan);
  EXPECT_EQ(frames[2].sp, stack + 32);
}

TEST(StackTracesJson, DescribesCrashModulesAndFrames) {
  Parsed p{SampleDump(), {}};
  ParseInto(p);
  Json::Value traces = BuildStackTraces(p.dump, false);
  EXPECT_EQ(traces["status"].asString(), "OK");
  EXPECT_EQ(traces["crash_info"]["reason"].asString(), "SIGSEGV");
  EXPECT_EQ(traces["crash_info"]["address"].asString(), "0x10");
  EXPECT_EQ(traces["crash_info"]["crashing_thread"].asInt(), 0);
  ASSERT_EQ(traces["modules"].size(), 2u);
  EXPECT_EQ(traces["modules"][0]["filename"].asString(), "app");
  EXPECT_EQ(traces["modules"][0]["base_address"].asString(), "0x400000");
  EXPECT_EQ(traces["modules"][0]["end_address"].asString(), "0x410000");
  EXPECT_EQ(traces["modules"][0]["code_id"].asString(), "deadbeef");
  ASSERT_EQ(traces["threads"].size(), 1u);
  const Json::Value& frames = traces["threads"][0]["frames"];
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["ip"].asString(), "0x401000");
  EXPECT_EQ(frames[0]["found_by"].asString(), "context");
  EXPECT_EQ(frames[2]["module_index"].asInt(), 0);
  EXPECT_EQ(frames[2]["module_offset"].asString(), "0x1200");
  EXPECT_EQ(frames[2]["found_by"].asString(), "frame_pointer");
}

TEST(StackTracesJson, FullWalksEveryThreadOtherwiseOnlyTheCrashedOne) {
  const uint64_t stack = 0x7ffe00000000;
  DumpBuilder b;
  BuiltLocation c1 = b.AppendContext(0x401000, stack, 0);
  BuiltLocation c2 = b.AppendContext(0x402000, stack, 0);
  BuiltLocation memory = b.AppendWords({0x401500});
  b.AddThreadList({{10, c1, stack, memory}, {11, c2, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {}}});
  b.AddException(11, 8, 0x402000, c2);
  Parsed p{b.Finish(), {}};
  ParseInto(p);
  Json::Value one = BuildStackTraces(p.dump, false);
  ASSERT_EQ(one["threads"].size(), 1u);
  EXPECT_EQ(one["threads"][0]["index"].asInt(), 1);
  EXPECT_EQ(one["threads"][0]["thread_id"].asUInt(), 11u);
  EXPECT_EQ(one["threads"][0]["frames"][0]["ip"].asString(), "0x402000");
  EXPECT_EQ(one["crash_info"]["reason"].asString(), "SIGFPE");
  Json::Value all = BuildStackTraces(p.dump, true);
  ASSERT_EQ(all["threads"].size(), 2u);
  EXPECT_EQ(all["threads"][0]["frames"][1]["ip"].asString(), "0x401500");
}

TEST(StackTracesJson, ErrorsStillDescribeWhatWasRead) {
  Json::Value error = StackTracesError("ERROR_CANNOT_OPEN_DUMP");
  EXPECT_EQ(error["status"].asString(), "ERROR_CANNOT_OPEN_DUMP");
  std::vector<uint8_t> bytes = SampleDump();
  bytes.resize(bytes.size() - 40);  // cuts the maps stream short of its end
  Minidump dump;
  ParseMinidump(ByteView{bytes.data(), bytes.size()}, dump);
  Json::Value traces = BuildStackTraces(dump, false);
  EXPECT_EQ(traces["status"].asString(), "ERROR_STREAM_OUT_OF_BOUNDS");
  EXPECT_EQ(traces["threads"][0]["frames"].size(), 4u);
}

}  // namespace

namespace {

// The call-frame step decides first; where it has no rule the walk falls
// back to frame pointers, where it says there is no caller the walk ends,
// and a caller below its callee is taken only from a signal frame.
TEST(StackWalker, CallFrameRulesComeFirstAndFallBackOnlyWhereNoneApplies) {
  Parsed p{SampleDump(), {}};  // frame records return to 0x401100, 0x401200, 0x401300
  ParseInto(p);
  const DumpThread& thread = p.dump.threads[0];
  std::vector<uint8_t> storage;
  MemoryBlock stack = StackMemoryFor(p.dump, thread, thread.context, storage);
  std::vector<uint64_t> looked;
  // From 0x401000 the rules give 0x401500 (one word up, its activation
  // flag as the test sets it); 0x401500 has none; 0x401200 is outermost.
  bool signalFrame = false;
  CfiStepper cfi = [&](const StackFrame& callee, const WordReader& read, StackFrame& caller) {
    looked.push_back(LookupAddress(callee));
    uint64_t word = 0;
    EXPECT_TRUE(read(callee.sp, word));
    if (callee.ip == 0x401000) {
      caller.ip = 0x401500;
      caller.sp = signalFrame ? callee.sp - 8 : callee.sp + 8;
      caller.fp = callee.fp;
      caller.activation = signalFrame;
      return StepResult::Found;
    }
    return callee.ip == 0x401200 ? StepResult::Outermost : StepResult::NoRule;
  };
  std::vector<StackFrame> frames = WalkStack(p.dump, thread.context, stack, nullptr, cfi);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].ip, 0x401500u);
  EXPECT_EQ(frames[1].how, FoundBy::Cfi);
  EXPECT_EQ(frames[2].ip, 0x401100u);
  EXPECT_EQ(frames[2].how, FoundBy::FramePointer);
  EXPECT_EQ(frames[3].ip, 0x401200u);  // and nothing above it
  // The innermost frame is looked up where it stands, callers one byte
  // before their return address.
  EXPECT_EQ(looked, (std::vector<uint64_t>{0x401000, 0x4014ff, 0x4010ff, 0x4011ff}));

  // A caller below its callee: only a frame a signal interrupted.
  signalFrame = true;
  looked.clear();
  frames = WalkStack(p.dump, thread.context, stack, nullptr, cfi);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].how, FoundBy::Cfi);
  EXPECT_TRUE(frames[1].activation);
  ASSERT_GE(looked.size(), 2u);
  EXPECT_EQ(looked[1], 0x401500u);  // an activation: no byte back
}

}  // namespace
