/*
 * Builds test inputs and scratch space for the archive tests. TarBuilder appends ustar headers and
 * 512-byte-padded data into one byte string, and finish adds the end blocks. gzip wraps any bytes
 * in a single gzip member using zlib. TempDir creates a fresh directory and removes its whole tree
 * on destruction, however deep. The remaining helpers read, write, test and list paths.
 */
#include "tar_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace vumo::archive::testing {
namespace {

// Writes length-1 zero-padded octal digits and leaves the field's last byte as the NUL already in
// the header. For example, length 8 and mode 0644 give "0000644".
void octal(std::string& header, size_t offset, size_t length, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(length - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(&header[offset], text, length - 1);
}

std::string padded(const std::string& data) {
  std::string out = data;
  // The outer modulo makes whole blocks get no padding: 5 bytes grow to 512, while 512 and 0 stay
  // as they are.
  out.resize(out.size() + (512 - data.size() % 512) % 512, '\0');
  return out;
}

}  // namespace

std::string ustarHeader(const Member& member) {
  std::string header(512, '\0');
  // Paths longer than 100 bytes are cut. longName and pax are the ways to pass longer ones.
  std::memcpy(&header[0], member.path.data(), std::min<size_t>(member.path.size(), 100));
  octal(header, 100, 8, member.mode);
  octal(header, 108, 8, 0);
  octal(header, 116, 8, 0);
  octal(header, 124, 12, member.data.size());
  octal(header, 136, 12, static_cast<uint64_t>(member.mtime));
  header[156] = member.type;
  std::memcpy(&header[157], member.link.data(), std::min<size_t>(member.link.size(), 100));
  // The literal is split so "\0" cannot join the following "00" into one octal escape. That keeps
  // the magic plus a two-byte version at eight bytes.
  std::memcpy(&header[257],
              "ustar\0"
              "00",
              8);
  // The checksum is summed with its own field as eight spaces. Six octal digits and a NUL then
  // replace the first seven bytes, leaving the last one a space.
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  std::memcpy(&header[148], text, 7);
  return header;
}

TarBuilder& TarBuilder::add(const Member& member) {
  bytes_ += ustarHeader(member);
  bytes_ += padded(member.data);
  return *this;
}

TarBuilder& TarBuilder::file(const std::string& path, const std::string& data, uint32_t mode) {
  return add({path, '0', data, mode});
}

TarBuilder& TarBuilder::dir(const std::string& path, uint32_t mode) {
  return add({path, '5', "", mode});
}

TarBuilder& TarBuilder::symlink(const std::string& path, const std::string& target) {
  return add({path, '2', "", 0777, target});
}

TarBuilder& TarBuilder::hardlink(const std::string& path, const std::string& target) {
  return add({path, '1', "", 0644, target});
}

TarBuilder& TarBuilder::longName(const std::string& path) {
  // The record's data is the full path plus a trailing NUL. The member added after it is the one
  // the long path belongs to.
  Member record{"././@LongLink", 'L', path + std::string(1, '\0'), 0644};
  std::string header = ustarHeader(record);
  bytes_ += header;
  bytes_ += padded(record.data);
  return *this;
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [key, value] : records) {
    std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    data += std::to_string(length) + body;
  }
  return add({"PaxHeaders/x", 'x', data, 0644});
}

TarBuilder& TarBuilder::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

// Two zero blocks end the archive. The builder is const here, so finish can be called again for
// the same bytes.
std::string TarBuilder::finish() const { return bytes_ + std::string(1024, '\0'); }

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer rather than a zlib
  // wrapper.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer holds the bound plus some slack, so one Z_FINISH call can write the whole stream.
  // Anything short of Z_STREAM_END is thrown.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vumo-archive-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string keeps the name of the directory it created.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

// Removes the tree at `path`, however deep: each folder's subfolders are first moved up beside
// it, so every path used stays short and nothing recurses.
void removeTree(const std::string& path) {
  // With O_NOFOLLOW the open fails on a link or a plain file, and such a path is just unlinked.
  int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    ::unlink(path.c_str());
    return;
  }
  // Numbers the folders moved into the root, so each moved name is new within one removal.
  uint64_t moved = 0;
  // Empties the folder `dir` (which it closes): files go, folders move up into the root.
  auto empty = [&](int dir, std::vector<std::string>& pending) {
    // fdopendir takes over the descriptor and closedir releases it. If fdopendir fails, the
    // descriptor is closed directly.
    DIR* stream = ::fdopendir(dir);
    if (!stream) return void(::close(dir));
    // Entries are collected before anything is deleted or moved, so the directory is not changed
    // while it is being read.
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* entry = ::readdir(stream)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      bool isDir =
          entry->d_type == DT_UNKNOWN
              ? ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
              : entry->d_type == DT_DIR;
      entries.emplace_back(name, isDir);
    }
    for (const auto& [name, isDir] : entries) {
      if (!isDir) {
        ::unlinkat(dir, name.c_str(), 0);
      } else if (dir == root) {
        // Folders directly in the root are already one short name away and stay where they are.
        pending.push_back(name);
      } else {
        // A deeper folder is renamed into the root. Every later openat then uses a single name
        // relative to root, whatever the depth.
        std::string up = ".removing-" + std::to_string(moved++);
        if (::renameat(dir, name.c_str(), root, up.c_str()) == 0) pending.push_back(up);
      }
    }
    ::closedir(stream);
  };
  std::vector<std::string> pending;
  ::fchmod(root, 0700);
  // The root is passed as a duplicate because empty closes what it is given, and the root is still
  // needed.
  empty(::dup(root), pending);
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dir = ::openat(root, name.c_str(), kFlags);
    // An unreadable folder is made 0700 and opened once more. If that fails, only its removal is
    // tried.
    if (dir < 0 && errno == EACCES && ::fchmodat(root, name.c_str(), 0700, 0) == 0) {
      dir = ::openat(root, name.c_str(), kFlags);
    }
    if (dir >= 0) {
      ::fchmod(dir, 0700);
      // Emptying moves this folder's subfolders into the root, so it can be removed next with
      // AT_REMOVEDIR.
      empty(dir, pending);
    }
    ::unlinkat(root, name.c_str(), AT_REMOVEDIR);
  }
  ::close(root);
  ::rmdir(path.c_str());
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  // Writes in binary mode, so bytes such as NUL are written as they are.
  out << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Names are sorted because directory_iterator gives no order. It also leaves out "." and "..".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vumo::archive::testing
