#include "dump_writer.h"

#if defined(__x86_64__)

#include "elf_build_id.h"
#include "minidump_layout.h"
#include "other_threads.h"
#include "process_maps.h"
#include "raw_io.h"

#include <cpuid.h>
#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxModules = 4096;
constexpr size_t kMaxStreams = 9;
constexpr uint32_t kStreamComment = 10;  // ASCII text: what the limits left out
// How much of the crashing thread's stack is kept, starting at its pointer.
constexpr uint64_t kMaxStackBytes = 256 * 1024;
// Below the stack pointer lies the red zone a leaf function may use.
constexpr uint64_t kRedZone = 128;
// How far below its stack an overflowed thread's pointer may be (the
// kernel's guard gap is 256 pages, a thread's guard is a few pages).
constexpr uint64_t kMaxGuardGap = 1024 * 1024;
// Code bytes kept on each side of the faulting instruction.
constexpr uint64_t kCodeWindow = 256;

MdSystemInfo systemInfo;
char osVersion[512];

struct DumpFile {
  int fd;
  uint32_t offset;
  bool ok;
};

uint8_t copyBuffer[64 * 1024];
MdModule moduleTable[kMaxModules];
const Mapping* moduleMappings[kMaxModules];
MdDirectoryEntry directory[kMaxStreams];
MdContextAmd64 threadContext;

void Append(DumpFile& file, const void* data, size_t size) {
  if (!file.ok) return;
  if (!RawWriteAll(file.fd, data, size)) file.ok = false;
  file.offset += static_cast<uint32_t>(size);
}

void Align(DumpFile& file) {
  static const uint8_t zeros[8] = {};
  size_t pad = (8 - file.offset % 8) % 8;
  Append(file, zeros, pad);
}

// Copies [address, address+size) of the crashed image (through pid when
// not zero, else through the memory we share with it) into the file;
// unreadable pieces become zeros so the descriptors stay truthful in size.
void AppendMemory(DumpFile& file, uint64_t address, uint64_t size, pid_t pid = 0) {
  while (size > 0) {
    size_t chunk = size < sizeof copyBuffer ? static_cast<size_t>(size) : sizeof copyBuffer;
    bool copied = pid != 0 ? RawCopyProcessMemory(pid, copyBuffer, address, chunk)
                           : RawCopyMemory(copyBuffer, address, chunk);
    if (!copied)
      for (size_t i = 0; i < chunk; ++i) copyBuffer[i] = 0;
    Append(file, copyBuffer, chunk);
    address += chunk;
    size -= chunk;
  }
}

// A length-prefixed UTF-16LE string, decoded from UTF-8 bytes.
uint32_t AppendString(DumpFile& file, const char* text, size_t length) {
  static uint16_t units[4096];
  size_t count = 0;
  size_t i = 0;
  while (i < length && count + 2 < sizeof units / sizeof units[0]) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t extra = 0;
    if (c < 0x80) cp = c;
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    ++i;
    for (size_t k = 0; k < extra; ++k, ++i) {
      if (i >= length || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) { cp = 0xFFFD; break; }
      cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[count++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      units[count++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units[count++] = static_cast<uint16_t>(cp);
    }
  }
  Align(file);
  uint32_t rva = file.offset;
  uint32_t bytes = static_cast<uint32_t>(count * 2);
  Append(file, &bytes, sizeof bytes);
  units[count] = 0;
  Append(file, units, (count + 1) * 2);
  return rva;
}

void FillContext(const CrashFacts& facts, MdContextAmd64& out) {
  uint8_t* raw = reinterpret_cast<uint8_t*>(&out);
  for (size_t i = 0; i < sizeof out; ++i) raw[i] = 0;
  const greg_t* g = facts.context->uc_mcontext.gregs;
  out.contextFlags = kContextAmd64Full;
  out.rax = static_cast<uint64_t>(g[REG_RAX]);
  out.rcx = static_cast<uint64_t>(g[REG_RCX]);
  out.rdx = static_cast<uint64_t>(g[REG_RDX]);
  out.rbx = static_cast<uint64_t>(g[REG_RBX]);
  out.rsp = static_cast<uint64_t>(g[REG_RSP]);
  out.rbp = static_cast<uint64_t>(g[REG_RBP]);
  out.rsi = static_cast<uint64_t>(g[REG_RSI]);
  out.rdi = static_cast<uint64_t>(g[REG_RDI]);
  out.r8 = static_cast<uint64_t>(g[REG_R8]);
  out.r9 = static_cast<uint64_t>(g[REG_R9]);
  out.r10 = static_cast<uint64_t>(g[REG_R10]);
  out.r11 = static_cast<uint64_t>(g[REG_R11]);
  out.r12 = static_cast<uint64_t>(g[REG_R12]);
  out.r13 = static_cast<uint64_t>(g[REG_R13]);
  out.r14 = static_cast<uint64_t>(g[REG_R14]);
  out.r15 = static_cast<uint64_t>(g[REG_R15]);
  out.rip = static_cast<uint64_t>(g[REG_RIP]);
  out.eflags = static_cast<uint32_t>(g[REG_EFL]);
  // REG_CSGSFS packs cs, gs, fs and (on current kernels) ss, 16 bits each.
  uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out.segCs = static_cast<uint16_t>(segments);
  out.segGs = static_cast<uint16_t>(segments >> 16);
  out.segFs = static_cast<uint16_t>(segments >> 32);
  out.segSs = static_cast<uint16_t>(segments >> 48);
  if (out.segSs == 0) out.segSs = 0x2b;  // the user data selector
  if (facts.context->uc_mcontext.fpregs != nullptr &&
      RawCopyMemory(out.fltSave, reinterpret_cast<uint64_t>(facts.context->uc_mcontext.fpregs), sizeof out.fltSave)) {
    // mxcsr sits at byte 24 of the fxsave area.
    out.mxCsr = static_cast<uint32_t>(out.fltSave[24]) | static_cast<uint32_t>(out.fltSave[25]) << 8 |
                static_cast<uint32_t>(out.fltSave[26]) << 16 | static_cast<uint32_t>(out.fltSave[27]) << 24;
  }
}

// A thread's stack from its pointer (less the red zone a leaf function may
// use) up, bounded by the mapping it lies in.
MdMemoryDescriptor AppendStack(DumpFile& file, const ProcessMaps& maps, uint64_t rsp, pid_t pid) {
  uint64_t start = (rsp - kRedZone) & ~uint64_t{15};
  const Mapping* mapping = FindMapping(maps, rsp);
  if (mapping == nullptr || !mapping->readable) {
    // An overflowed stack: the pointer went into the guard below it, so
    // keep the stack that begins just above.
    mapping = FirstMappingAbove(maps, rsp);
    if (mapping == nullptr || !mapping->readable || mapping->start - rsp > kMaxGuardGap)
      return MdMemoryDescriptor{start, {0, 0}};
  }
  if (start < mapping->start) start = mapping->start;
  uint64_t end = mapping->end;
  if (end - start > kMaxStackBytes) end = start + kMaxStackBytes;
  Align(file);
  MdMemoryDescriptor stack{start, {static_cast<uint32_t>(end - start), file.offset}};
  AppendMemory(file, start, end - start, pid);
  return stack;
}

bool SameText(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool IsMappedElf(uint64_t address) {
  uint8_t magic[4];
  return RawCopyMemory(magic, address, sizeof magic) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

// Every file mapped from offset 0 that holds an ELF image is a module; it
// spans all later mappings of the same file.
uint32_t AppendModules(DumpFile& file, const ProcessMaps& maps, size_t& moduleCount) {
  moduleCount = 0;
  for (size_t i = 0; i < maps.count && moduleCount < kMaxModules; ++i) {
    const Mapping& m = maps.mappings[i];
    if (m.offset != 0 || !m.readable || m.pathLength == 0 || m.path[0] != '/') continue;
    bool seen = false;
    for (size_t k = 0; k < moduleCount && !seen; ++k)
      seen = SameText(moduleMappings[k]->path, moduleMappings[k]->pathLength, m.path, m.pathLength);
    if (seen || !IsMappedElf(m.start)) continue;
    // A module's segments follow its first mapping, with anonymous ones
    // (its .bss) between: the span ends at the next file.
    uint64_t end = m.end;
    for (size_t k = i + 1; k < maps.count; ++k) {
      const Mapping& next = maps.mappings[k];
      if (SameText(next.path, next.pathLength, m.path, m.pathLength)) end = next.end;
      else if (next.pathLength > 0) break;
    }
    moduleMappings[moduleCount] = &m;

    MdModule& module = moduleTable[moduleCount++];
    uint8_t* raw = reinterpret_cast<uint8_t*>(&module);
    for (size_t b = 0; b < sizeof module; ++b) raw[b] = 0;
    module.base = m.start;
    module.size = static_cast<uint32_t>(end - m.start);
    module.nameRva = AppendString(file, m.path, m.pathLength);

    uint8_t record[4 + kMaxBuildIdLength];
    size_t idLength = 0;
    if (ReadMappedBuildId(m.start, record + 4, idLength)) {
      uint32_t signature = kCodeViewElf;
      for (int b = 0; b < 4; ++b) record[b] = static_cast<uint8_t>(signature >> (8 * b));
      Align(file);
      module.cvRecord.rva = file.offset;
      module.cvRecord.dataSize = static_cast<uint32_t>(4 + idLength);
      Append(file, record, 4 + idLength);
    }
  }
  Align(file);
  uint32_t rva = file.offset;
  uint32_t count = static_cast<uint32_t>(moduleCount);
  Append(file, &count, sizeof count);
  Append(file, moduleTable, moduleCount * sizeof(MdModule));
  return rva;
}

}  // namespace

void PrepareDumpWriter() {
  systemInfo = MdSystemInfo{};
  systemInfo.processorArchitecture = kCpuAmd64;
  systemInfo.platformId = kPlatformLinux;
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  systemInfo.processorCount = static_cast<uint8_t>(processors > 0 && processors < 256 ? processors : 1);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    systemInfo.vendorId[0] = b;
    systemInfo.vendorId[1] = d;
    systemInfo.vendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    systemInfo.versionInformation = a;
    systemInfo.featureInformation = d;
    systemInfo.processorLevel = static_cast<uint16_t>((a >> 8) & 0xf);
    systemInfo.processorRevision = static_cast<uint16_t>(((a >> 4) & 0xf) << 8 | (a & 0xf));
  }
  struct utsname names;
  TextBuffer text{osVersion, sizeof osVersion, 0};
  if (uname(&names) == 0) {
    TextAppend(text, names.sysname);
    TextAppend(text, " ");
    TextAppend(text, names.release);
    TextAppend(text, " ");
    TextAppend(text, names.version);
    TextAppend(text, " ");
    TextAppend(text, names.machine);
    // "major.minor.build" of the kernel release, for the numeric fields.
    uint32_t parts[3] = {0, 0, 0};
    int part = 0;
    for (const char* p = names.release; *p != '\0' && part < 3; ++p) {
      if (*p >= '0' && *p <= '9') parts[part] = parts[part] * 10 + static_cast<uint32_t>(*p - '0');
      else if (*p == '.') ++part;
      else break;
    }
    systemInfo.majorVersion = parts[0];
    systemInfo.minorVersion = parts[1];
    systemInfo.buildNumber = parts[2];
  }
}

namespace {

MdThread threads[1 + kMaxOtherThreads];
uint64_t stackPointers[1 + kMaxOtherThreads];
MdMemoryDescriptor memory[2 + kMaxOtherThreads];
char comment[256];

struct ThreadsSoFar {
  DumpFile* file;
  uint32_t count;
};

// Each stopped thread's registers go to the file at once; its stack is
// written once the maps are read.
void RecordThread(pid_t tid, const MdContextAmd64& context, void* data) {
  ThreadsSoFar& so = *static_cast<ThreadsSoFar*>(data);
  Align(*so.file);
  MdLocation where{sizeof context, so.file->offset};
  Append(*so.file, &context, sizeof context);
  stackPointers[so.count] = context.rsp;
  threads[so.count++] = MdThread{static_cast<uint32_t>(tid), 0, 0, 0, 0, {context.rsp, {0, 0}}, where};
}

}  // namespace

bool WriteMinidump(int fd, const CrashFacts& facts) {
  DumpFile file{fd, 0, true};
  // Header and directory are written last, once every stream's place is known.
  size_t streamCount = 0;
  uint32_t directoryRva = sizeof(MdHeader);
  uint32_t firstStream = directoryRva + static_cast<uint32_t>(kMaxStreams * sizeof(MdDirectoryEntry));
  if (lseek(fd, firstStream, SEEK_SET) < 0) return false;
  file.offset = firstStream;

  // System information.
  MdSystemInfo info = systemInfo;
  info.csdVersionRva = AppendString(file, osVersion, CStringLength(osVersion));
  Align(file);
  directory[streamCount++] = {kStreamSystemInfo, {sizeof info, file.offset}};
  Append(file, &info, sizeof info);

  // The crashing thread's registers.
  FillContext(facts, threadContext);
  Align(file);
  MdLocation contextLocation{sizeof threadContext, file.offset};
  Append(file, &threadContext, sizeof threadContext);
  threads[0] = MdThread{static_cast<uint32_t>(facts.threadId), 0, 0, 0, 0, {threadContext.rsp, {0, 0}}, contextLocation};
  stackPointers[0] = threadContext.rsp;

  // The other threads, stopped while their registers and stacks are read
  // (they ran on until then).
  ThreadsSoFar so{&file, 1};
  size_t leftOut = 0;
  StopOtherThreads(facts.processId, facts.threadId, RecordThread, &so, leftOut);
  uint32_t threadCount = so.count;

  // The maps, read with every thread stopped, keeping their stacks.
  ProcessMaps maps{};
  bool haveMaps = ReadProcessMaps(facts.processId, facts.threadId, stackPointers, threadCount, kMaxGuardGap, maps);

  // Stacks: the crashing thread's (it waits for us in the handler) and the
  // stopped others'.
  uint32_t memoryCount = 0;
  for (uint32_t i = 0; i < threadCount && haveMaps; ++i) {
    MdMemoryDescriptor stack = AppendStack(file, maps, stackPointers[i], i == 0 ? 0 : facts.processId);
    threads[i].stack = stack;
    if (stack.memory.dataSize > 0) memory[memoryCount++] = stack;
  }
  ResumeThreads();
  // The code around the faulting instruction, for disassembly.
  const Mapping* codeMapping = haveMaps ? FindMapping(maps, threadContext.rip) : nullptr;
  if (codeMapping != nullptr && codeMapping->readable) {
    uint64_t start = threadContext.rip - kCodeWindow;
    uint64_t end = threadContext.rip + kCodeWindow;
    if (start < codeMapping->start || start > threadContext.rip) start = codeMapping->start;
    if (end > codeMapping->end) end = codeMapping->end;
    Align(file);
    memory[memoryCount++] = {start, {static_cast<uint32_t>(end - start), file.offset}};
    AppendMemory(file, start, end - start);
  }

  Align(file);
  directory[streamCount++] = {kStreamThreadList,
                              {static_cast<uint32_t>(4 + threadCount * sizeof(MdThread)), file.offset}};
  Append(file, &threadCount, sizeof threadCount);
  Append(file, threads, threadCount * sizeof(MdThread));

  // Modules.
  size_t moduleCount = 0;
  if (haveMaps) {
    uint32_t rva = AppendModules(file, maps, moduleCount);
    directory[streamCount++] = {kStreamModuleList,
                                {static_cast<uint32_t>(4 + moduleCount * sizeof(MdModule)), rva}};
  }

  // Exception: on Linux the code is the signal number, the flags its si_code.
  // None without a signal: a dump of a running process.
  if (facts.signalNumber != 0) {
    MdException exception{};
    exception.threadId = static_cast<uint32_t>(facts.threadId);
    exception.code = static_cast<uint32_t>(facts.signalNumber);
    exception.flags = static_cast<uint32_t>(facts.signalCode);
    exception.address = facts.faultAddress;
    exception.context = contextLocation;
    Align(file);
    directory[streamCount++] = {kStreamException, {sizeof exception, file.offset}};
    Append(file, &exception, sizeof exception);
  }

  // Memory list: the same bytes as the thread's stack plus the code window.
  Align(file);
  directory[streamCount++] = {kStreamMemoryList, {4 + memoryCount * static_cast<uint32_t>(sizeof(MdMemoryDescriptor)), file.offset}};
  Append(file, &memoryCount, sizeof memoryCount);
  Append(file, memory, memoryCount * sizeof(MdMemoryDescriptor));

  MdMiscInfo misc{sizeof(MdMiscInfo), kMiscInfoProcessId, static_cast<uint32_t>(facts.processId), 0, 0, 0};
  Align(file);
  directory[streamCount++] = {kStreamMiscInfo, {sizeof misc, file.offset}};
  Append(file, &misc, sizeof misc);

  if (haveMaps) {
    Align(file);
    directory[streamCount++] = {kStreamLinuxMaps, {static_cast<uint32_t>(maps.textLength), file.offset}};
    Append(file, maps.text, maps.textLength);
  }

  if (leftOut > 0 || (haveMaps && maps.dropped > 0)) {
    TextBuffer text{comment, sizeof comment, 0};
    TextAppend(text, "left out for the limits: ");
    TextAppendDecimal(text, leftOut);
    TextAppend(text, " threads, ");
    TextAppendDecimal(text, haveMaps ? maps.dropped : 0);
    TextAppend(text, " mappings");
    Align(file);
    directory[streamCount++] = {kStreamComment, {static_cast<uint32_t>(text.length + 1), file.offset}};
    Append(file, comment, text.length + 1);
  }

  // The directory's spare slots are left as zeros after the counted entries.
  MdHeader header{kMinidumpSignature, kMinidumpVersion, static_cast<uint32_t>(streamCount), directoryRva, 0,
                  static_cast<uint32_t>(time(nullptr)), 0};
  if (!file.ok) return false;
  if (!RawPwriteAll(fd, &header, sizeof header, 0)) return false;
  return RawPwriteAll(fd, directory, streamCount * sizeof(MdDirectoryEntry), directoryRva);
}

#else  // only x86-64 crashes are recorded; main refuses to crash elsewhere

void PrepareDumpWriter() {}
bool WriteMinidump(int, const CrashFacts&) { return false; }

#endif
