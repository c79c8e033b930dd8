// The symbol store over real files: this test program (code and debug
// information in one), a text file, and the index a processor fills.
#include "elf_identity.h"
#include "symbol_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace wreckyard {
namespace {

std::string Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return to;
}

TEST(SymbolStore, KeepsFilesByBuildIdAndKnowsWhoWaitsForThem) {
  char dir[] = "/tmp/symbol-store-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string error;
  std::unique_ptr<SymbolStore> store = SymbolStore::Open(dir, &error);
  ASSERT_TRUE(store) << error;

  // Refused, and nothing left behind: not ELF at all.
  std::string text = store->IncomingPath();
  std::ofstream(text) << "not a debug file\n";
  StoredSymbols stored;
  EXPECT_EQ(store->Add(text, "notes.txt", &stored, &error), SymbolStore::AddResult::Refused);
  EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
  EXPECT_NE(access(text.c_str(), F_OK), 0);

  // An unstripped program serves as its executable and its debug file;
  // the same build again is already stored.
  ElfIdentity self;
  ASSERT_TRUE(ReadElfIdentity("/proc/self/exe", &self, &error)) << error;
  ASSERT_TRUE(self.has_code && self.has_debug);
  EXPECT_EQ(store->Add(Copy("/proc/self/exe", store->IncomingPath()), "tool.debug", &stored, &error),
            SymbolStore::AddResult::Added)
      << error;
  EXPECT_EQ(stored.build_id, self.build_id);
  EXPECT_EQ(stored.module_name, "tool");
  EXPECT_EQ(stored.kind, "executable");
  EXPECT_FALSE(store->PathFor(self.build_id, "executable").empty());
  EXPECT_FALSE(store->PathFor(self.build_id, "debuginfo").empty());
  EXPECT_TRUE(store->PathFor("../" + self.build_id, "debuginfo").empty());
  EXPECT_EQ(store->Add(Copy("/proc/self/exe", store->IncomingPath()), "tool", &stored, &error),
            SymbolStore::AddResult::AlreadyStored);
  std::vector<StoredSymbols> listed = store->List();
  ASSERT_EQ(listed.size(), 2u);  // both kinds, one file

  // Who used which module how; only reports that lacked symbols wait.
  store->RecordUses("bp-1", {{self.build_id, "tool", kFoundInStore}, {"aa11", "libx.so", kNotFound}});
  store->RecordUses("bp-2", {{"aa11", "libx.so", "fetch failed: connection refused"}, {"", "liby.so", kNoBuildId}});
  store->RecordUses("bp-3", {{"aa11", "libx.so", kFoundLocally}});
  EXPECT_EQ(store->ReportsWaitingOn("aa11"), (std::vector<std::string>{"bp-1", "bp-2"}));
  EXPECT_TRUE(store->ReportsWaitingOn(self.build_id).empty());
  std::vector<WantedSymbols> wanted = store->MostWanted(10);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].module_name, "libx.so");
  EXPECT_EQ(wanted[0].reports, 2);
  EXPECT_EQ(store->List()[0].reports, 1);
  store->RecordUses("bp-1", {{self.build_id, "tool", kFoundInStore}});  // walked again: replaces
  EXPECT_EQ(store->ReportsWaitingOn("aa11"), (std::vector<std::string>{"bp-2"}));

  // A failed look-up is remembered until its time is up, or its file comes.
  store->RememberFailure(self.build_id, "no answer within 5 s");
  EXPECT_EQ(store->RecentFailure(self.build_id, time(nullptr) - 600).value_or(""), "no answer within 5 s");
  EXPECT_FALSE(store->RecentFailure(self.build_id, time(nullptr) + 1));
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace wreckyard
