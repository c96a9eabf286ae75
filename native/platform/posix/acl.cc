// Extended ACLs on POSIX.1e ACLs: the entries beyond owner, group and other (named users and
// groups, and their mask) make an ACL extended.
#include "vumo/platform/acl.h"

#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vumo::platform {

struct ExtendedAcl::Impl {
  acl_t acl = nullptr;
  ~Impl() {
    if (acl) acl_free(acl);
  }
};

ExtendedAcl::ExtendedAcl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExtendedAcl::ExtendedAcl(ExtendedAcl&&) noexcept = default;
ExtendedAcl& ExtendedAcl::operator=(ExtendedAcl&&) noexcept = default;
ExtendedAcl::~ExtendedAcl() = default;

namespace {

bool hasExtendedEntries(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK) return true;
  }
  return false;
}

}  // namespace

int readExtendedAcl(int fd, std::unique_ptr<ExtendedAcl>& out) {
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return errno == ENOTSUP ? ENOENT : errno;
  auto impl = std::make_unique<ExtendedAcl::Impl>();
  impl->acl = acl;
  if (!hasExtendedEntries(acl)) return ENOENT;
  out = std::make_unique<ExtendedAcl>(std::move(impl));
  return 0;
}

int emptyExtendedAcl(std::unique_ptr<ExtendedAcl>& out) {
  acl_t acl = acl_init(0);
  if (acl == nullptr) return errno;
  auto impl = std::make_unique<ExtendedAcl::Impl>();
  impl->acl = acl;
  out = std::make_unique<ExtendedAcl>(std::move(impl));
  return 0;
}

int setExtendedAcl(int fd, const ExtendedAcl& acl) {
  if (acl_entries(acl.impl().acl) == 0) {
    // No extended entries: drop the stored ACL so that the permission bits alone apply.
    if (fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA) return errno;
    return 0;
  }
  return acl_set_fd(fd, acl.impl().acl) == 0 ? 0 : errno;
}

int extendedAclText(const ExtendedAcl& acl, std::string& out) {
  // Ids stay numbers: naming them goes through the C library's shared account-lookup buffers,
  // which worker threads converting at once overwrite for one another, and a name could also
  // change between two reads that compare the same entries.
  char* text = acl_to_any_text(acl.impl().acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  if (text == nullptr) return errno;
  out = text;
  acl_free(text);
  return 0;
}

int fullFlush(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vumo::platform
