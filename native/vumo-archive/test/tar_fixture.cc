#include "tar_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vumo::archive::testing {
namespace {

void octal(std::string& header, size_t offset, size_t length, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(length - 1),
                static_cast<unsigned long long>(value));
  std::memcpy(&header[offset], text, length - 1);
}

std::string padded(const std::string& data) {
  std::string out = data;
  out.resize(out.size() + (512 - data.size() % 512) % 512, '\0');
  return out;
}

}  // namespace

std::string ustarHeader(const Member& member) {
  std::string header(512, '\0');
  std::memcpy(&header[0], member.path.data(), std::min<size_t>(member.path.size(), 100));
  octal(header, 100, 8, member.mode);
  octal(header, 108, 8, 0);
  octal(header, 116, 8, 0);
  octal(header, 124, 12, member.data.size());
  octal(header, 136, 12, static_cast<uint64_t>(member.mtime));
  header[156] = member.type;
  std::memcpy(&header[157], member.link.data(), std::min<size_t>(member.link.size(), 100));
  std::memcpy(&header[257],
              "ustar\0"
              "00",
              8);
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

std::string TarBuilder::finish() const { return bytes_ + std::string(1024, '\0'); }

std::string gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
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
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories extracted read-only must be writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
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
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vumo::archive::testing
