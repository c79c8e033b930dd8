/*
 * Keeps the current SignatureRules behind a mutex and, on each Current call, compares the file's
 * stat stamp with the one last seen, reparsing on any change. Rules are handed out as shared_ptrs,
 * so a caller keeps one consistent set while a reload replaces it. Until Load succeeds path_ is
 * empty and Current returns rules_ unchanged.
 */
#include "rules_file.h"

#include "log.h"

namespace wreckyard {

RulesFile::Stamp RulesFile::StampOf(const std::string& path) {
  Stamp stamp;
  struct stat info {};
  // A failed stat leaves the default stamp with size -1, which no existing file's stamp equals.
  if (stat(path.c_str(), &info) == 0) {
    stamp.mtime = info.st_mtim;
    stamp.size = info.st_size;
    stamp.inode = info.st_ino;
  }
  return stamp;
}

bool RulesFile::Load(const std::string& path, std::string* error) {
  Stamp stamp = StampOf(path);
  auto rules = std::make_shared<SignatureRules>();
  if (!rules->Load(path, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  stamp_ = stamp;
  rules_ = std::move(rules);
  return true;
}

std::shared_ptr<const SignatureRules> RulesFile::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return rules_;
  // Stamped before reading: an edit landing during the read is seen next time.
  Stamp stamp = StampOf(path_);
  if (stamp == stamp_) return rules_;
  // Stored before parsing, so an edit that does not parse is warned about once, not on every call.
  stamp_ = stamp;
  auto rules = std::make_shared<SignatureRules>();
  std::string error;
  if (!rules->Load(path_, &error)) {
    log::Warn("signature_rules_kept", {{"file", path_}, {"reason", error}});
    return rules_;
  }
  rules_ = std::move(rules);
  return rules_;
}

}  // namespace wreckyard
