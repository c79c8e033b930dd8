/*
 * Holds the fixed list of annotation names and the subset of them, by position, that a crash ping
 * may carry, and checks both at compile time. Static asserts reject an allowlist that is out of
 * range or not strictly ascending, and a name table with a null or repeated entry. The allowlist
 * is folded at compile time into a bit set of 64-bit words. IsPingAllowed is then a range check
 * and one bit test, while LookupAnnotation scans the names linearly with strcmp.
 */
#include "ping/annotation_table.h"

#include <cstring>

// Fixed order: PingAllowlist refers to these positions.
constexpr const char* AnnotationNameTable[kAnnotationCount] = {
    "A11yHandlerRegistered", "AbortMessage", "Accessibility", "AccessibilityClient",
    "AccessibilityInProcClient", "ActualStreamLen", "AdapterDeviceID", "AdapterDriverVendor",
    "AdapterDriverVersion", "AdapterSubsysID", "AdapterVendorID", "Add-ons",
    "AppInitDLLs", "AsyncShutdownModule", "AsyncShutdownTimeout", "AvailablePageFile",
    "AvailablePhysicalMemory", "AvailableSwapMemory", "AvailableVirtualMemory", "BIOS_Manufacturer",
    "BlockedDllList", "BlocklistInitFailed", "BreakpadReserveAddress", "BreakpadReserveSize",
    "Bug_1086977", "Bug_1541161", "BuildID", "CPUMicrocodeVersion",
    "ClassRegistrationInfoChild", "ClassRegistrationInfoParent", "CoMarshalInterfaceFailure",
    "CoUnmarshalInterfaceResult",
    "ContainsMemoryReport", "ContentSandboxCapabilities", "ContentSandboxCapable",
    "ContentSandboxEnabled", "ContentSandboxLevel", "CpuUsageFlashProcess1",
    "CpuUsageFlashProcess2", "CrashAddressLikelyWrong",
    "CrashTime", "CreateStreamOnHGlobalFailure", "CycleCollector", "DOMCleaveEnabled",
    "DOMIPCEnabled", "DesktopEnvironment", "DeviceResetReason", "EMCheckCompatibility",
    "EventLoopNestingLevel", "ExpectedStreamLen", "FlashProcessDump", "FramePoisonBase",
    "FramePoisonSize", "QMPLibraryPath", "QMPPlugin", "GPUProcessLaunchCount",
    "GPUProcessStatus", "GetHGlobalFromStreamFailure", "GraphicsCriticalError",
    "GraphicsSanityTest", "GraphicsStartupTest", "HangMonitorDescription",
    "HasDeviceTouchScreen", "IAccessibleConfig",
    "IPCFatalErrorMsg", "IPCFatalErrorProtocol", "IPCMessageName", "IPCMessageSize",
    "IPCReadErrorReason", "IPCShutdownState", "IPCSystemError", "IPCTransportFailureReason",
    "IndexedDBShutdownTimeout", "InstallTime", "InterfaceRegistrationInfoChild",
    "InterfaceRegistrationInfoParent", "IpcCreateEndpointsQxresult", "IpcCreatePipeCloExecErrno",
    "IpcCreatePipeFcntlErrno", "IpcCreatePipeSocketPairErrno",
    "IpcCreateTransportDupErrno", "IsGarbageCollecting", "IsWayland", "IsWaylandDRM",
    "JSLargeAllocationFailure", "JSOutOfMemory", "JavaStackTrace", "LauncherProcessState",
    "LocalStorageShutdownTimeout", "LowCommitSpaceEvents", "MainThreadRunnableName",
    "MarshalActCtxManifestPath", "MemoryErrorCorrection", "OrvCrashReason", "Notes",
    "OOMAllocationSize",
    "PHCAllocStack", "PHCBaseAddress", "PHCFreeStack", "PHCKind", "PHCUsableSize",
    "PluginCpuUsage", "PluginFilename", "PluginHang",
    "PluginHangUIDuration", "PluginName", "PluginVersion", "ProcessType", "ProductID",
    "ProductName", "ProxyStreamSize", "ProxyStreamSizeFrom",
    "ProxyStreamUnmarshalStatus", "ProxyStreamValid", "PurgeablePhysicalMemory",
    "RDDProcessStatus", "ReleaseChannel", "RemoteType", "SafeMode", "SecondsSinceLastCrash",
    "ServerURL", "ShutdownProgress", "StartupCrash", "StartupTime", "StatFailure",
    "StorageConnectionNotClosed", "SystemMemoryUsePercentage", "TelemetryClientId",
    "TelemetryEnvironment", "TelemetryServerURL", "TelemetrySessionId", "TestKey",
    "TestUnicode", "TextureUsage", "ThreadIdNameMapping", "TotalPageFile",
    "TotalPhysicalMemory", "TotalVirtualMemory", "URL", "UnknownNetAddrSocketFamily",
    "UnmarshalActCtx", "UnmarshalActCtxManifestPath", "UptimeTS", "User32BeforeBlocklist",
    "VRProcessStatus", "Vendor", "Version", "Winsock_LSP", "additional_minidumps",
    "ipc_channel_error", "qxAsyncShutdownComponent", "useragent_locale",
};

// The annotations whose values may leave the machine in a ping, ascending.
// constexpr (the header's extern declaration keeps the linkage external) so
// the bit set below is built from this very list at compile time.
constexpr uint32_t PingAllowlist[kPingAllowlistSize] = {
    14,  15,  16,  17,  18,  20,  21,  26,  32,  40,  43,  48,
    72,  81,  88,  89,  90,  92,  93,  95,  108, 109, 114, 116,
    117, 119, 121, 122, 126, 133, 135, 136, 137, 142, 143, 149,
};

namespace {

// Runs only at compile time, through the static_assert below. Keeping every index below
// kAnnotationCount means MakeAllowBits never writes past its words. Strictly ascending also rules
// out duplicates, so the bit set ends up with exactly kPingAllowlistSize bits.
constexpr bool AllowlistAscendingAndInRange() {
    for (int i = 0; i < kPingAllowlistSize; ++i) {
        if (PingAllowlist[i] >= static_cast<uint32_t>(kAnnotationCount)) return false;
        if (i > 0 && PingAllowlist[i] <= PingAllowlist[i - 1]) return false;
    }
    return true;
}
static_assert(AllowlistAscendingAndInRange(), "ping allowlist must be ascending and in range");

// A strcmp that can run in a constant expression. The loop stops at the end of a or at the first
// difference. The final test is true only when both strings end together, so "Build" and "BuildID"
// differ because '\0' is not 'I'.
constexpr bool SameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Lookup returns the first match; a duplicate would hide its later twin.
constexpr bool NamesUnique() {
    for (int i = 0; i < kAnnotationCount; ++i) {
        // A short initialiser list would leave null entries at the end.
        if (AnnotationNameTable[i] == nullptr) return false;
    }
    // Every pair is compared once, 152 * 151 / 2 = 11476 comparisons, all at compile time.
    for (int i = 0; i < kAnnotationCount; ++i) {
        for (int j = i + 1; j < kAnnotationCount; ++j) {
            if (SameName(AnnotationNameTable[i], AnnotationNameTable[j])) return false;
        }
    }
    return true;
}
static_assert(NamesUnique(), "annotation names must be present and unique");

// Words needed for one bit per annotation, rounded up: (152 + 63) / 64 = 3.
constexpr int kWords = (kAnnotationCount + 63) / 64;

struct AllowBits {
    uint64_t words[kWords];
};

constexpr AllowBits MakeAllowBits() {
    AllowBits bits{};
    for (int i = 0; i < kPingAllowlistSize; ++i) {
        // Index 149, for example, sets bit 149 % 64 = 21 of word 149 / 64 = 2, and index 14 sets
        // bit 14 of word 0. The words are value-initialised to zero, so only listed indices end up
        // set.
        bits.words[PingAllowlist[i] / 64] |= uint64_t{1} << (PingAllowlist[i] % 64);
    }
    return bits;
}

constexpr AllowBits kAllowBits = MakeAllowBits();

}  // namespace

// The first match wins, compared with strcmp, so matching is exact and case-sensitive. A null name
// returns kAnnotationNotFound before any comparison.
int LookupAnnotation(const char* name) {
    if (name == nullptr) return kAnnotationNotFound;
    for (int i = 0; i < kAnnotationCount; ++i) {
        if (std::strcmp(AnnotationNameTable[i], name) == 0) return i;
    }
    return kAnnotationNotFound;
}

bool IsPingAllowed(int index) {
    // The range check must come first: a negative index would give a negative word position, and
    // an index of 192 or more would read past the three words.
    if (index < 0 || index >= kAnnotationCount) return false;
    return (kAllowBits.words[index / 64] >> (index % 64)) & 1u;
}
