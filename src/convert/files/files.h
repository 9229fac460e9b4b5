// Files by path, the way the converters need them. All files are binary:
// no byte is ever translated on the way in or out, so Linux and Windows see
// the same bytes. Each class owns one open handle and closes it in its
// destructor. Nothing here buffers: callers hand over large blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_system.h"
#include "platform/native_string.h"

namespace tolvak {

// A file opened for reading.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens an existing regular file for reading. False when it is missing,
  // a folder, or cannot be read.
  bool open(const NativeString& path);

  // Size of the file when it was opened.
  std::uint64_t size() const { return size_; }

  // What tells this file apart from others, whatever name leads to it.
  const platform::FileId& id() const { return id_; }

  // The offset the next read() starts at.
  std::uint64_t position() const { return position_; }

  // Moves the read position to an absolute offset (may be past the end).
  bool seek(std::uint64_t offset);

  // Reads `capacity` bytes at the read position, fewer only where the file
  // ends (or a read error stops it). Returns the count read, 0 at the end
  // of the file, -1 on a read error with nothing read.
  std::int64_t read(void* buffer, std::size_t capacity);

  // The same at an absolute offset, without moving the read position. Safe
  // to call from several threads at once.
  std::int64_t readAt(std::uint64_t offset, void* buffer, std::size_t capacity);

  // Deletes the open file through `path`, the name it was opened by, if
  // that name still leads to it; a file saved under the name since it was
  // opened stays (kReplaced).
  platform::Removal removeIfUnchanged(const NativeString& path);

  void close();

 private:
  platform::FileHandle handle_ = platform::kNoFile;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  platform::FileId id_;
};

// A new version of a file, written beside it and put in its place in one
// step. Until commit() succeeds the file at the target path is untouched;
// after it the target holds the complete new content. A replacement that
// is not committed (an error, an early return, an interrupt, a kill) leaves
// no partial file behind.
//
// The one exception: when the target's folder takes no new file, or will
// not let it replace the target (a sticky folder and another user's file),
// but a plain write may write the target itself, the target is emptied and
// written in place. That happens only once the new content is complete
// (made in a staging file elsewhere, or beside the target), so a failure
// known before then leaves the target as it was; a kill or a full disk
// during the copy can still tear it, as they would `cat new > PATH`. Where
// no staging file can be made, the target is not written at all.
//
// Opening also removes what earlier runs for the same target left behind
// when a kill caught them between naming their new file and putting it in
// place (see platform::removeLeftovers).
class ReplacementFile {
 public:
  enum class Kind {
    // The motion file: a link at the path is followed and the file it leads
    // to replaced; the new file reaches stable storage before it replaces
    // the old one, and takes over its permissions.
    kMotionFile,
    // The text dump: a link at the path is replaced, never written through;
    // a dump is only put in place, not flushed to stable storage.
    kDump,
  };

  ReplacementFile() = default;
  ~ReplacementFile();  // discards an uncommitted replacement
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Checks the target and creates the new file. False (nothing created,
  // nothing changed) when the target is a folder, not a regular file,
  // exists without write permission bits (on Windows: the read-only
  // attribute), is the file `source` (the input being read; a dump may
  // replace one of two hard links to it, which leaves the input whole), or
  // no new file can be made and the target cannot be written in place
  // (it may not be written, or no staging file can be made for it).
  bool open(const NativeString& targetPath, Kind kind, const platform::FileId& source);

  // Writes all bytes. False on any error; the first error sticks.
  bool write(const void* data, std::size_t size);

  // Reads back `size` bytes of what write() has already written, from
  // `offset` in the new file. False when they cannot all be read (a read
  // error, or a range not yet written).
  bool readBack(std::uint64_t offset, void* data, std::size_t size);

  // Puts the new file in the target's place. False on any failure, in which
  // case the new file is removed and the target is left as it was.
  bool commit();

  // Removes the new file without touching the target.
  void discard();

  // Removes the new file and also what was at the target when open() looked,
  // so that nothing there can be taken for a complete file (a dump whose
  // writing failed). A file that another run has put there since stays.
  // Written in place, the target has not been touched and stays as it was.
  void discardWithTarget();

 private:
  void release();
  bool writeInPlaceFromNewFile();

  Kind kind_ = Kind::kDump;
  platform::Target target_;
  platform::NewFile file_;
  bool open_ = false;
  bool targetHeld_ = false;  // findTarget succeeded and releaseTarget is due
  bool inPlace_ = false;  // the target is written in place from a staging file
  bool failed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t writebackStart_ = 0;
};

}  // namespace tolvak
