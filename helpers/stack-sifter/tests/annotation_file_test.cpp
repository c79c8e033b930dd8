// The annotation file beside the dump: where it is, when it is trusted,
// and that rewriting it never leaves anything half-done behind.
#include "annotation_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a fresh directory under /tmp, so any temporary file a rewrite leaves behind
// shows up in Entries and nothing outlives the test.
class AnnotationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so after the call pattern holds the created
    // directory's path; the assertion stops the test when creation fails.
    char pattern[] = "/tmp/sifter-annotations-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Only one level is cleared: unlink also removes the fifo, and rmdir succeeds only once every
    // entry is gone.
    for (const std::string& name : Entries()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    // Names come back in readdir order; the tests only compare lists of zero or one name, where
    // order cannot matter.
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  std::string dir_;
};

// The cut is at the last dot in the whole path, even one in a directory name: "/tmp/x.d/abc" cuts
// at "x.d" and becomes "/tmp/x.extra"; with no dot at all the answer is empty.
TEST(AnnotationPath, ReplacesFromTheLastDotLikeTheClient) {
  EXPECT_EQ(AnnotationPathFor("/r/3f1e.dmp"), "/r/3f1e.extra");
  EXPECT_EQ(AnnotationPathFor("/r/a.b.dmp"), "/r/a.b.extra");
  EXPECT_EQ(AnnotationPathFor("/tmp/x.d/abc"), "/tmp/x.extra");
  EXPECT_EQ(AnnotationPathFor("/tmp/abc"), "");
}

TEST_F(AnnotationFileTest, RewriteAddsTheMemberKeepsTheRestAndTheMode) {
  std::string path = Write("a.extra", "{\"ProductName\":\"Demo\",\"StackTraces\":\"old\",\"N\":\"\\u00e9\"}");
  chmod(path.c_str(), 0640);
  Json::Value annotations;
  ASSERT_TRUE(ReadAnnotationFile(path, annotations));
  Json::Value traces(Json::objectValue);
  traces["status"] = "OK";
  ASSERT_TRUE(RewriteWithMember(path, annotations, "StackTraces", traces));

  Json::Value after;
  ASSERT_TRUE(ReadAnnotationFile(path, after));
  EXPECT_EQ(after["ProductName"].asString(), "Demo");
  EXPECT_EQ(after["N"].asString(), "\xc3\xa9");
  EXPECT_EQ(after["StackTraces"]["status"].asString(), "OK");
  EXPECT_EQ(after.size(), 3u);
  std::string text = Contents(path);
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line, like the application wrote it
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"a.extra"});  // no temporary left
}

// Missing, truncated, non-object, null, over-deep, directory and fifo inputs all return false;
// only a parsed object returns true and fills v.
TEST_F(AnnotationFileTest, OnlyReadableJsonObjectsAreTrusted) {
  Json::Value v;
  EXPECT_FALSE(ReadAnnotationFile(dir_ + "/missing.extra", v));
  EXPECT_FALSE(ReadAnnotationFile(Write("broken.extra", "{\"a\":"), v));
  EXPECT_FALSE(ReadAnnotationFile(Write("array.extra", "[1,2]"), v));
  EXPECT_FALSE(ReadAnnotationFile(Write("null.extra", "null"), v));
  // Nesting deeper than the parser's limit must not escape as an exception.
  EXPECT_FALSE(ReadAnnotationFile(Write("deep.extra", "{\"a\":" + std::string(5000, '[')), v));
  EXPECT_FALSE(ReadAnnotationFile(dir_, v));  // a directory
  std::string fifo = dir_ + "/fifo.extra";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadAnnotationFile(fifo, v));  // returns at once, no writer needed
  EXPECT_TRUE(ReadAnnotationFile(Write("ok.extra", "{\"a\":\"1\"}"), v));
  EXPECT_EQ(v["a"].asString(), "1");
}

// Two failures are checked: a file removed after reading, which the rewrite must not recreate, and
// a directory without write permission, where the original bytes must stay.
TEST_F(AnnotationFileTest, FailedRewriteLeavesTheFileAsItWas) {
  std::string path = Write("gone.extra", "{\"a\":\"1\"}");
  Json::Value annotations;
  ASSERT_TRUE(ReadAnnotationFile(path, annotations));
  unlink(path.c_str());
  EXPECT_FALSE(RewriteWithMember(path, annotations, "StackTraces", Json::Value("x")));
  EXPECT_TRUE(Entries().empty());
  if (geteuid() != 0) {  // root writes anywhere
    path = Write("ro.extra", "{\"a\":\"1\"}");
    // Mode 0500 takes write permission off the directory, so no new entry can be created in it;
    // 0700 is restored before TearDown has to unlink.
    chmod(dir_.c_str(), 0500);
    EXPECT_FALSE(RewriteWithMember(path, annotations, "StackTraces", Json::Value("x")));
    chmod(dir_.c_str(), 0700);
    EXPECT_EQ(Contents(path), "{\"a\":\"1\"}");
  }
}

}  // namespace
