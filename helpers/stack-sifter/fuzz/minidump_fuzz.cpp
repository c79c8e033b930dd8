// libFuzzer target: the minidump reader, the stack walk of every thread and
// the JSON composition, over arbitrary bytes in memory.
#include "minidump_reader.h"
#include "stack_traces_json.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Minidump dump;
  ParseMinidump(ByteView{data, size}, dump);
  Json::Value traces = BuildStackTraces(dump, true);
  return traces.isObject() ? 0 : 0;
}
