/*
 * Checks signatures built from synthetic walk results. Walk makes a decoy thread 0 and a crashing
 * thread 1 whose frames are either function names in module 0 or "module+offset" entries with no
 * name. The one test loads the shipped rules file, then covers TrimArguments, each directive given
 * inline, and the leading text of each parse error.
 */
#include "signature_rules.h"

#include <gtest/gtest.h>


namespace wreckyard {
namespace {

// A walk's result with one crashing thread (index 1) whose frames are given
// as "function" or "module+offset" (no name), and a decoy thread 0.
Json::Value Walk(const std::vector<std::string>& frames) {
  Json::Value processed;
  // Crashing thread 1 is not threads[0], so the results show the thread is found by index, not by
  // position.
  processed["crash_info"]["crashing_thread"] = 1;
  processed["modules"][0]["filename"] = "app";
  processed["modules"][1]["filename"] = "libwreckhandler.so.1";
  Json::Value decoy;
  decoy["index"] = 0;
  decoy["frames"][0]["function"] = "decoy";
  Json::Value thread;
  thread["index"] = 1;
  for (const std::string& text : frames) {
    Json::Value frame;
    frame["ip"] = "0x7f00";
    size_t plus = text.find('+');
    if (plus == std::string::npos) {
      frame["function"] = text;
      frame["module_index"] = 0;
    } else {
      // Any module name other than "app" maps to module 1.
      frame["module_index"] = text.compare(0, plus, "app") == 0 ? 0 : 1;
      frame["module_offset"] = text.substr(plus + 1);
    }
    thread["frames"].append(frame);
  }
  processed["threads"].append(decoy);
  processed["threads"].append(thread);
  return processed;
}

// The shipped rules over the shapes real crashes take, then each directive
// on its own, then the mistakes a user's edit can make.
TEST(SignatureRules, ShippedRulesDirectivesAndErrors) {
  SignatureRules shipped;
  std::string error;
  ASSERT_TRUE(shipped.Load(SHIPPED_RULES, &error)) << error;
  // abort(): the C library's path and the handler's frames go, assert joins its caller.
  EXPECT_EQ(shipped.Signature(Walk({"__pthread_kill_implementation", "__pthread_kill_internal", "raise", "abort",
                                    "__assert_fail_base", "__assert_fail", "Parser::Check(int) const",
                                    "main"})),
            "__assert_fail_base | __assert_fail | Parser::Check");
  EXPECT_EQ(shipped.Signature(Walk({"libwreckhandler.so.1+0x40", "__restore_rt", "malloc", "_int_malloc",
                                    "std::vector<int, std::allocator<int> >::push_back(int const&)", "main"})),
            "malloc | _int_malloc | std::vector<int, std::allocator<int> >::push_back");
  // A nameless frame becomes "module@offset", and the signature stops there, so "main" is not
  // joined.
  EXPECT_EQ(shipped.Signature(Walk({"app+0x1234", "main"})), "app@0x1234");
  EXPECT_EQ(shipped.Signature(Walk({"raise", "abort"})), "raise");  // nothing left: the top frame
  // The thread exists but has no frames, so both the signature and the top name are empty.
  EXPECT_EQ(shipped.Signature(Walk({})), "");
  Json::Value no_threads;
  // Without "threads" Signature returns at its first check.
  EXPECT_EQ(shipped.Signature(no_threads), "");

  EXPECT_EQ(TrimArguments("ns::f(int, char*) const"), "ns::f");
  EXPECT_EQ(TrimArguments("Widget::operator()(int) &"), "Widget::operator()");
  EXPECT_EQ(TrimArguments("run(std::function<void (int)>)"), "run");
  EXPECT_EQ(TrimArguments("plain_c"), "plain_c");
  // The leading "(anonymous namespace)" survives because only the last balanced group is removed.
  EXPECT_EQ(TrimArguments("(anonymous namespace)::Go()"), "(anonymous namespace)::Go");
  // The tail after the last ')' contains '(', so the name is returned unchanged.
  EXPECT_EQ(TrimArguments("odd)tail("), "odd)tail(");

  SignatureRules rules;
  // The text mixes a comment, a blank line, leading spaces and a CRLF ending, all of which Parse
  // must pass over.
  ASSERT_TRUE(rules.Parse("# comment\n\n  prefix ^a$\r\nprefix ^b$\nskip-module ^libwreck\ntrim-arguments off\n"
                          "max-frames 2\n",
                          &error))
      << error;
  // The libwreck frame is skipped by module, "a" is joined as a prefix, and "b" reaches the limit
  // of 2.
  EXPECT_EQ(rules.Signature(Walk({"libwreckhandler.so.1+0x10", "a", "b", "c"})), "a | b");  // max-frames cuts
  // The only frame is skipped, so the top frame's name, "module@offset", is returned.
  EXPECT_EQ(rules.Signature(Walk({"libwreckhandler.so.1+0x10"})), "libwreckhandler.so.1@0x10");
  SignatureRules keep;
  ASSERT_TRUE(keep.Parse("trim-arguments off\n", &error));
  // With no prefix rules the first joined name ends the signature, and with trimming off it keeps
  // "(int)".
  EXPECT_EQ(keep.Signature(Walk({"c(int)", "a"})), "c(int)");

  struct Bad {
    const char* text;
    const char* says;
  } bad[] = {{"skip\n", "1: \"skip\" needs a value"},
             {"\nprefix ([\n", "2: not a regular expression"},
             {"trim-arguments yes\n", "1: trim-arguments is on or off"},
             {"max-frames 0\n", "1: max-frames"},
             {"max-frames 3x\n", "1: max-frames"},
             {"skipp x\n", "1: unknown rule \"skipp\""}};
  for (const Bad& b : bad) {
    SignatureRules broken;
    error.clear();
    EXPECT_FALSE(broken.Parse(b.text, &error)) << b.text;
    // find returning 0 checks the message starts with the expected text; both bad max-frames lines
    // share that start.
    EXPECT_EQ(error.find(b.says), 0u) << error;
  }
  // Load fails at the open, before any parsing, with "cannot read" and the path.
  EXPECT_FALSE(rules.Load("/nonexistent/rules.txt", &error));
}

}  // namespace
}  // namespace wreckyard
