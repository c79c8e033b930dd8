/*
 * Checks the annotation table and the ping allowlist at run time. Each name must look up its own
 * index, and fixed positions must hold the names the allowlist depends on. Lookup must match only
 * exact names, and the bit set must agree name by name with a hand-written set of allowed names.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ping/annotation_table.h"

namespace {

TEST(AnnotationTable, EveryNameFindsItsOwnIndex) {
    // Also proves the names are unique: a duplicate would find its first twin.
    for (int i = 0; i < kAnnotationCount; ++i) {
        ASSERT_NE(AnnotationNameTable[i], nullptr) << i;
        EXPECT_EQ(LookupAnnotation(AnnotationNameTable[i]), i) << AnnotationNameTable[i];
    }
}

// 26, 93 and 149 are allowlisted, while 94 and 107 sit just beside allowlisted positions and must
// stay unlisted, so any shift in the table shows up here.
TEST(AnnotationTable, PositionsThatOtherTablesDependOn) {
    EXPECT_STREQ(AnnotationNameTable[0], "A11yHandlerRegistered");
    EXPECT_EQ(LookupAnnotation("BuildID"), 26);
    EXPECT_EQ(LookupAnnotation("OrvCrashReason"), 93);
    EXPECT_EQ(LookupAnnotation("Notes"), 94);
    EXPECT_EQ(LookupAnnotation("ProcessType"), 107);
    EXPECT_EQ(LookupAnnotation("TelemetryEnvironment"), 128);
    EXPECT_EQ(LookupAnnotation("ipc_channel_error"), 149);
    EXPECT_STREQ(AnnotationNameTable[kAnnotationCount - 1], "useragent_locale");
}

TEST(AnnotationTable, LookupIsExact) {
    // StackTraces is read by the ping document directly and is not a table entry, so it must never
    // resolve.
    for (const char* name : {"buildid", "BUILDID", "BuildID ", " BuildID", "Build", "BuildIDs", "",
                             "StackTraces", "Throttleable"}) {
        EXPECT_EQ(LookupAnnotation(name), kAnnotationNotFound) << '"' << name << '"';
    }
    EXPECT_EQ(LookupAnnotation(nullptr), kAnnotationNotFound);
}

TEST(PingAllowlist, AllowsExactlyTheListedNames) {
    // The allowlist refers to positions; naming them here catches a table
    // whose order has drifted.
    const std::set<std::string> allowed = {
        "AsyncShutdownTimeout", "AvailablePageFile", "AvailablePhysicalMemory",
        "AvailableSwapMemory", "AvailableVirtualMemory", "BlockedDllList",
        "BlocklistInitFailed", "BuildID", "ContainsMemoryReport", "CrashTime",
        "DOMCleaveEnabled", "EventLoopNestingLevel", "IndexedDBShutdownTimeout",
        "IsGarbageCollecting", "LocalStorageShutdownTimeout", "LowCommitSpaceEvents",
        "MainThreadRunnableName", "MemoryErrorCorrection", "OrvCrashReason",
        "OOMAllocationSize", "ProductID", "ProductName", "PurgeablePhysicalMemory",
        "ReleaseChannel", "RemoteType", "SecondsSinceLastCrash", "ShutdownProgress",
        "StartupCrash", "SystemMemoryUsePercentage", "TextureUsage", "TotalPageFile",
        "TotalPhysicalMemory", "TotalVirtualMemory", "UptimeTS", "User32BeforeBlocklist",
        "ipc_channel_error"};
    // Guards the hand-written set itself: a repeated name would shrink it below
    // kPingAllowlistSize.
    ASSERT_EQ(allowed.size(), static_cast<size_t>(kPingAllowlistSize));
    int count = 0;
    for (int i = 0; i < kAnnotationCount; ++i) {
        bool expected = allowed.count(AnnotationNameTable[i]) == 1;
        EXPECT_EQ(IsPingAllowed(i), expected) << i << " " << AnnotationNameTable[i];
        count += IsPingAllowed(i) ? 1 : 0;
    }
    EXPECT_EQ(count, kPingAllowlistSize);
    for (int i = 0; i < kPingAllowlistSize; ++i) {
        EXPECT_TRUE(IsPingAllowed(static_cast<int>(PingAllowlist[i])));
    }
}

TEST(PingAllowlist, IndicesOutsideTheTableAreRefused) {
    // 152 is one past the table, 191 is the last bit of the third word and 192 is the first index
    // past the words. Without the range check, the negative values would give negative word
    // positions.
    for (int index : {kAnnotationNotFound, -64, -1000, kAnnotationCount, 191, 192, 1 << 20, INT32_MAX,
                      INT32_MIN}) {
        EXPECT_FALSE(IsPingAllowed(index)) << index;
    }
}

}  // namespace
