// Signatures: which crash a report is. Built from the crashing thread's
// frames under rules read from a plain text file a user edits
// (signature-rules.txt beside the server):
//   skip REGEX          frames whose function matches are left out
//   skip-module REGEX   frames in a module (file name) that matches are left out
//   prefix REGEX        a matching frame is joined and the next one is too
//   trim-arguments on|off   "f(int, char*)" becomes "f" (default on)
//   max-frames N        at most N names joined (default 8)
// The first frame that is neither skipped nor a prefix ends the signature.
// A frame without a function name is "module@0xoffset".
#pragma once

#include <json/json.h>

#include <regex>
#include <string>
#include <vector>

namespace wreckyard {

class SignatureRules {
 public:
  // False with "LINE: reason" on a line it does not understand.
  bool Parse(const std::string& text, std::string* error);
  bool Load(const std::string& path, std::string* error);

  // From a walk's result ("crash_info", "threads", "modules"); "" when the
  // dump gave no frames at all, the top frame when every frame is skipped.
  std::string Signature(const Json::Value& processed) const;
  // The name of one frame as it enters a signature; *skipped when a skip rule takes it.
  std::string FrameName(const Json::Value& frame, const Json::Value& modules, bool* skipped) const;

 private:
  struct Rule {
    std::string text;
    std::regex pattern;
  };
  static bool Matches(const std::vector<Rule>& rules, const std::string& text);

  std::vector<Rule> skip_, skip_module_, prefix_;
  bool trim_arguments_ = true;
  int max_frames_ = 8;
};

// "ns::f(int, char*) const" -> "ns::f"; "operator()(int)" -> "operator()".
std::string TrimArguments(const std::string& name);

}  // namespace wreckyard
