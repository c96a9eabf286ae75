// Invariant: members are read within the archive: each one's data is the size it claims (or the
// read throws), a sparse map lies within its file, and no more members come than blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_stream.h"
#include "io_error.h"
#include "tar_reader.h"

using namespace vumo::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  TarReader reader(source);
  std::vector<uint8_t> buffer(4096);
  uint64_t members = 0, dataBytes = 0;
  try {
    for (TarMember member; reader.next(member);) {
      if (++members > size / kBlockSize) __builtin_trap();
      try {
        member.paxExtensions();
      } catch (const IoError&) {
      }
      if (member.sparse) {
        uint64_t end = 0, stored = 0;
        for (const SparseSegment& segment : member.segments) {
          if (segment.offset < end || segment.length > member.realSize ||
              segment.offset > member.realSize - segment.length) {
            __builtin_trap();
          }
          end = segment.offset + segment.length;
          stored += segment.length;
        }
        if (stored != member.size) __builtin_trap();
      }
      if (reader.remaining() != member.size) __builtin_trap();
      uint64_t read = 0;
      for (size_t n; (n = reader.data().read(buffer.data(), buffer.size())) > 0;) read += n;
      if (read != member.size) __builtin_trap();
      dataBytes += read;
      if (dataBytes > size) __builtin_trap();
    }
  } catch (const IoError&) {
  }
  return 0;
}
