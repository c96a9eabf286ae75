// Invariant: an extraction writes, makes and links nothing outside its destination: the folder
// that holds the destination, a folder beside it and one at a fixed absolute path are as they
// were.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "extract_task.h"

namespace fs = std::filesystem;
using vumo::archive::ExtractTask;

namespace {

// A folder outside that an archive can name by its absolute path (the fuzzer's dictionary holds
// it), shared by every process of the target; it holds a file too.
constexpr char kAbsoluteOutside[] = "/tmp/vumo-extraction-fuzz-outside";

// Makes `folder` with a file named "sentinel" in it, unless it is there: the file appears whole, at
// once, as other processes may be looking at it.
void makeOutside(const fs::path& folder, const fs::path& scratch) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream(scratch) << "outside";
  if (renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, (folder / "sentinel").c_str(),
                RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    __builtin_trap();
  }
  fs::remove(scratch, ignored);
}

// This process's own folders: `outer` holds the destination, the archive and a folder beside the
// destination with one file in it.
struct Place {
  fs::path outer, destination, archive, beside;
  ~Place() {
    std::error_code ignored;
    fs::remove_all(outer, ignored);
  }
};

Place& place() {
  static Place p;
  if (p.outer.empty()) {
    std::string outer = (fs::temp_directory_path() / "vumo-extraction-fuzz-XXXXXX").string();
    if (!mkdtemp(outer.data())) __builtin_trap();
    p.outer = outer;
    p.destination = p.outer / "destination";
    p.archive = p.outer / "archive.tar.gz";
    p.beside = p.outer / "beside";
    makeOutside(p.beside, p.outer / "scratch");
    makeOutside(kAbsoluteOutside, p.outer / "scratch");
  }
  return p;
}

// What outside the destination an extraction could change: the names beside it (the destination
// itself is made by the extraction) and in the folders outside, their sentinels' links, size,
// mode and time.
std::string outsideState() {
  const Place& p = place();
  std::string state;
  for (const fs::path& folder : {p.outer, p.beside, fs::path(kAbsoluteOutside)}) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != p.destination) names.insert(entry.path().filename());
    }
    for (const std::string& name : names) state += name + "\n";
    if (folder == p.outer) continue;
    struct stat st;
    if (lstat((folder / "sentinel").c_str(), &st) != 0) return state + "no sentinel";
    state += std::to_string(st.st_nlink) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return state;
}

// A tar given bare is packed as stored deflate blocks, so that the fuzzer's changes reach the tar
// reader; bytes that start as gzip are taken as they are.
std::vector<uint8_t> asGzip(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return {data, data + size};
  z_stream zs{};
  if (deflateInit2(&zs, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    __builtin_trap();
  }
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(size)));
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const Place& p = place();
  const std::vector<uint8_t> archive = asGzip(data, size);
  {
    std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()),
              static_cast<std::streamsize>(archive.size()));
    if (!out) __builtin_trap();
  }
  const std::string before = outsideState();
  ExtractTask task(p.archive, p.destination, 2);
  task.compute();
  if (task.outcome().index() == 0) __builtin_trap();  // no outcome recorded
  if (outsideState() != before) __builtin_trap();
  std::error_code error;
  fs::remove_all(p.destination, error);
  if (error) __builtin_trap();
  return 0;
}
