// Archives built in the tests themselves: tar bytes, gzip around them, and a temporary
// directory per test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::archive::testing {

struct Member {
  std::string path;
  char type = '0';
  std::string data;
  uint32_t mode = 0644;
  std::string link;
  int64_t mtime = 1700000000;
};

class TarBuilder {
 public:
  TarBuilder& add(const Member& member);
  TarBuilder& file(const std::string& path, const std::string& data, uint32_t mode = 0644);
  TarBuilder& dir(const std::string& path, uint32_t mode = 0755);
  TarBuilder& symlink(const std::string& path, const std::string& target);
  TarBuilder& hardlink(const std::string& path, const std::string& target);
  // A GNU long-name record for the next member.
  TarBuilder& longName(const std::string& path);
  // A pax local extension record for the next member.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records);
  TarBuilder& raw(const std::string& bytes);
  // The archive with its two end blocks.
  std::string finish() const;
  // The archive without end blocks.
  const std::string& body() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string ustarHeader(const Member& member);
std::string gzip(const std::string& data);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a file or a folder tree, however deep.
void removeTree(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);

}  // namespace vumo::archive::testing
