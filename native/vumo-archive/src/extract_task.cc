#include "extract_task.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_stream.h"
#include "gzip_decoder.h"
#include "path_safety.h"
#include "path_tree.h"
#include "read_ahead.h"
#include "tar_reader.h"
#include "tar_unpack.h"
#include "vumo/platform/unique_fd.h"
#include "write_batch.h"

namespace vumo::archive {
namespace {

constexpr size_t kReadBufferSize = 262144;

// Whether the directory holds anything; a failure to read it counts as holding something.
bool directoryHasEntries(const std::string& path) {
  platform::UniqueDir dir(::opendir(path.c_str()));
  if (!dir) throwErrno();
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) return errno != 0;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return true;
    }
  }
}

bool mayBatch(const TarMember& member, const std::string& destination) {
  if (member.size > kLargestBatchedFile || member.sparse) return false;
  if (!member.path.empty() && member.path.back() == '/') return false;
  // A path too long for one system call is reached folder by folder, on this thread.
  if (tooLongForOneCall(destination, member.path.size())) return false;
  return member.paxExtensions() == nullptr;
}

// Keeps a folder member for the end: its place in the tree of folders and its mode. A path with
// a ".." component is skipped as the unpacker skips it; one without a name is the destination.
void deferFolder(const TarMember& member, PathTree& tree, UnpackScratch& scratch) {
  scratch.names.clear();
  for (const PathComponent& component : pathComponents(member.path)) {
    if (component.kind == PathComponent::Kind::Parent) return;
    if (component.kind == PathComponent::Kind::Normal) scratch.names.push_back(component.text);
  }
  if (scratch.names.empty()) return;
  tree.walk(scratch.names, scratch.nodes, &scratch.memo);
  tree.setFolderMode(scratch.nodes.back(), member.mode);
}

}  // namespace

void ExtractTask::compute() {
  try {
    outcome_ = extract();
  } catch (const IoError& error) {
    outcome_ = error;
  } catch (const std::bad_alloc&) {
    outcome_ = IoError::plain(IoKind::OutOfMemory, "out of memory");
  } catch (const std::exception& error) {
    outcome_ = IoError::plain(IoKind::Other, error.what());
  }
}

ExtractSuccess ExtractTask::extract() {
  auto start = std::chrono::steady_clock::now();
  ExtractSuccess success;
  {
    const std::atomic<bool>* stop = stop_.get();
    FileSource file(archivePath_);
    // Every read looks whether the extraction must stop: the inflating thread's, and the tar
    // reader's, which also feed the writes of large members.
    StoppableSource stoppableFile(file, stop);
    BufferedReader fileReader(stoppableFile, kReadBufferSize);
    GzipDecoder decoder(fileReader);

    if (fileWorkers_ < 1 || fileWorkers_ > 2) {
      throw IoError::plain(IoKind::InvalidInput, "file workers must be between 1 and 2");
    }

    if (holdsNul(destination_)) throw nulInPathError();
    createDirAll(destination_);
    const std::string destination = canonicalize(destination_);
    const bool destinationWasNonEmpty = directoryHasEntries(destination);

    // The folders met: the parent-chain cache, the folders proven real and the folder members
    // kept for the end, each as its parent and its own name.
    PathTree tree;
    const UnpackContext context{destination, &tree, stop};
    UnpackScratch scratch;
    WriterPool pool(fileWorkers_);

    // Inflating runs ahead on a thread of this extraction's own, so that it overlaps the writes.
    // Its 256 KiB chunks are the read buffer of the decompressed stream.
    ReadAhead inflated(decoder, kReadBufferSize);
    StoppableSource stream(inflated, stop);
    TarReader reader(stream);
    bool batching = true;
    PendingWriteBatch batch(pool, context);
    uint32_t& entries = success.entries;

    TarMember member;
    while (reader.next(member)) {
      stopIfAsked(stop);
      ++entries;
      // Malformed extension records end the extraction whichever way the member would go.
      member.paxExtensions();
      if (member.isDirectory()) {
        deferFolder(member, tree, scratch);
        continue;
      }
      bool batched = false;
      if (batching && !member.isRegular()) batching = false;
      if (batching && mayBatch(member, destination)) {
        std::optional<std::string> key = sanitize_entry_path(member.path);
        if (key &&
            (!destinationWasNonEmpty || check_parent_chain(destination, member.path, tree))) {
          batch.push(std::move(*key), serialize_entry(member, reader.data()));
          batched = true;
        }
      }
      if (batched) continue;

      // Sequential members see everything before them on disk.
      flush_pending_writes(batch);
      try {
        unpackIn(member, &reader.data(), context, &scratch);
      } catch (const IoError& error) {
        if (member.type != tar_type::kHardLink || error.kind() != IoKind::AlreadyExists) throw;
        replace_hard_link(member, destination, error);
      }
    }
    flush_pending_writes(batch);

    // Deepest first, so that a directory's own mode cannot stop the writes below it.
    tree.forEachFolderMember([&](std::span<const std::string_view> names, uint32_t mode) {
      stopIfAsked(stop);
      unpackFolder(names, mode, context, scratch);
    });

    // Read to the end so that every gzip trailer is checked.
    std::vector<uint8_t> sink(kReadBufferSize);
    while (stream.read(sink.data(), sink.size()) > 0) {
    }
    // Bytes after the gzip data are let be once the archive has ended properly; an archive cut
    // short before them may have lost members to them.
    if (decoder.trailingGarbage() && !reader.endedAtZeroBlock()) {
      throw IoError::plain(IoKind::InvalidInput,
                           "the archive ends without its end blocks, and data that is not gzip "
                           "follows");
    }
  }  // readers, batch, writer pool and cache are released before the clock is read

  auto elapsed = std::chrono::steady_clock::now() - start;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  success.durationMs =
      (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  return success;
}

}  // namespace vumo::archive
