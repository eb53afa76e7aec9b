// A tmpfs on the sandbox's /opt/set in a private mount namespace, so that the
// sandbox's remount commands really switch it between read-only and
// read-write as on the unit. Needs root (CI runs as root); otherwise, or when
// the kernel refuses, `why()` says so and the test skips.
#pragma once

#include <string>

class PrivateSetMount {
 public:
  // root: the sandbox root. The mount starts read-only, as the unit's does.
  explicit PrivateSetMount(const std::string& root);
  ~PrivateSetMount();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // True when a file can be created in the directory now.
  bool writable() const;

 private:
  std::string dir_;
  bool ok_ = false;
  std::string why_;
};
