// Extended access control lists of open files, and the flush to permanent storage.
// An "extended" ACL holds entries beyond what the permission bits express; a file without
// one reports ENOENT on read, as the system's own extended-ACL call does.
#pragma once

#include <memory>
#include <string>

namespace vumo::platform {

class ExtendedAcl {
 public:
  struct Impl;
  explicit ExtendedAcl(std::unique_ptr<Impl> impl);
  ExtendedAcl(ExtendedAcl&&) noexcept;
  ExtendedAcl& operator=(ExtendedAcl&&) noexcept;
  ~ExtendedAcl();

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// 0 with `out` set, or an errno value (ENOENT: the file has no extended ACL).
int readExtendedAcl(int fd, std::unique_ptr<ExtendedAcl>& out);
// An ACL with no entries (acl_init(0)); 0 or an errno value.
int emptyExtendedAcl(std::unique_ptr<ExtendedAcl>& out);
// Sets `acl` as the file's extended ACL; an empty ACL removes the extended entries.
int setExtendedAcl(int fd, const ExtendedAcl& acl);
// The ACL's text form, with user and group ids as numbers: it looks up no account, so it is
// safe on any number of threads at once; 0 or an errno value.
int extendedAclText(const ExtendedAcl& acl, std::string& out);

// Flushes the file's data to permanent storage (the full flush where the system has one),
// retrying while interrupted; 0 or an errno value.
int fullFlush(int fd);

}  // namespace vumo::platform
