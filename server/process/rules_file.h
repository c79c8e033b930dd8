// The signature rules a server was started with, read again whenever the
// file changes, so an edit applies to the reports processed from then on.
#pragma once

#include "signature_rules.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

namespace wreckyard {

class RulesFile {
 public:
  // The first read: false with the reason when the file is missing or wrong.
  bool Load(const std::string& path, std::string* error);

  // The rules in effect: the file is stat'ed and, if its modification time,
  // size or inode moved, parsed again. An edit that does not parse keeps
  // the rules before it (and says why once on stderr).
  std::shared_ptr<const SignatureRules> Current() const;

 private:
  struct Stamp {
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
    bool operator==(const Stamp& o) const {
      return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size &&
             inode == o.inode;
    }
  };
  static Stamp StampOf(const std::string& path);

  std::string path_;
  mutable std::mutex mutex_;
  mutable Stamp stamp_;
  mutable std::shared_ptr<const SignatureRules> rules_;
};

}  // namespace wreckyard
