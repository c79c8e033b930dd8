// On-disk records of the standard minidump format, as little-endian packed
// structures (the format aligns 64-bit members only to 4 bytes).
#pragma once
#include <cstdint>

constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;
constexpr uint32_t kStreamThreadList = 3;
constexpr uint32_t kStreamModuleList = 4;
constexpr uint32_t kStreamMemoryList = 5;
constexpr uint32_t kStreamException = 6;
constexpr uint32_t kStreamSystemInfo = 7;
constexpr uint32_t kStreamMiscInfo = 15;
constexpr uint32_t kStreamLinuxMaps = 0x47670009;
constexpr uint16_t kCpuAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64 = 0x00100000;
// Control, integer, segment and floating-point registers are present.
constexpr uint32_t kContextAmd64Full = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint32_t kCodeViewElf = 0x4270454c;  // "BpEL"
constexpr uint32_t kMiscInfoProcessId = 0x1;

#pragma pack(push, 4)
// Where a block lies in the dump: its byte count and its offset (RVA) from the start of the file.
struct MdLocation {
  uint32_t dataSize;
  uint32_t rva;
};

// Starts the file; directoryRva points at streamCount directory entries of 12 bytes each, so 7
// streams take 84 bytes.
struct MdHeader {
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t directoryRva;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct MdDirectoryEntry {
  uint32_t streamType;
  MdLocation location;
};

// A captured memory range: its address in the process and where its bytes sit in the file.
struct MdMemoryDescriptor {
  uint64_t start;
  MdLocation memory;
};

// 48 bytes: four 32-bit fields, teb, a 16-byte stack descriptor and an 8-byte context location.
struct MdThread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MdMemoryDescriptor stack;
  MdLocation context;
};

// The pack setting matters here: reserved0 falls at offset 92, which natural alignment would push
// to 96, giving 112 bytes instead of 108.
struct MdModule {
  uint64_t base;
  uint32_t size;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint32_t nameRva;
  uint32_t versionInfo[13];
  MdLocation cvRecord;
  MdLocation miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

// 168 bytes: 40 before information, 15 parameters of 8 bytes, then the context location;
// parameterCount says how many parameters are used.
struct MdException {
  uint32_t threadId;
  uint32_t alignment;
  uint32_t code;
  uint32_t flags;
  uint64_t record;
  uint64_t address;
  uint32_t parameterCount;
  uint32_t unusedAlignment;
  uint64_t information[15];
  MdLocation context;
};

struct MdSystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t processorCount;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved;
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedFeatures;
};

// flags tells which of the following fields hold values, such as kMiscInfoProcessId for processId.
struct MdMiscInfo {
  uint32_t size;
  uint32_t flags;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

// 1232 bytes: the integer registers end with rip at offset 248, followed by the 512-byte
// floating-point save area, 26 vector registers of 16 bytes and six 64-bit control values.
struct MdContextAmd64 {
  uint64_t home[6];
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fltSave[512];
  uint8_t vectorRegister[26 * 16];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};
#pragma pack(pop)

// These are the record sizes of the format; adding or moving a field in the structures above fails
// the build here.
static_assert(sizeof(MdHeader) == 32, "header layout");
static_assert(sizeof(MdDirectoryEntry) == 12, "directory layout");
static_assert(sizeof(MdThread) == 48, "thread layout");
static_assert(sizeof(MdModule) == 108, "module layout");
static_assert(sizeof(MdException) == 168, "exception layout");
static_assert(sizeof(MdSystemInfo) == 56, "system info layout");
static_assert(sizeof(MdMemoryDescriptor) == 16, "memory descriptor layout");
static_assert(sizeof(MdContextAmd64) == 1232, "context layout");
