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

  // True while the open file's content is unchanged since it was opened
  // (the same size and time of the last write, and no other program has
  // opened it for writing, where the system tells): what was read from it
  // is what it holds.
  bool unchanged() const;

  // Deletes the open file through `path`, the name it was opened by, if
  // that name still leads to it, unchanged (platform/removal.h).
  platform::Removal removeIfUnchanged(const NativeString& path);

  void close();

 private:
  platform::FileHandle handle_ = platform::kNoFile;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  platform::FileId id_;
  std::uint64_t writeTime_ = 0;
  bool writeTimeKnown_ = false;
};

// A new version of a file, replacing the file at a path: the protocol of
// platform/new_file.h (its states and verbs, the in-place route of
// platform/in_place.h), as one small state machine. Until commit()
// succeeds the target is untouched; a replacement that is not committed (an
// error, an early return, an interrupt, a kill) leaves no partial file.
class ReplacementFile {
 public:
  enum class Kind {
    // The motion file: a link at the path is followed and the file it leads
    // to replaced; the new file reaches stable storage before it replaces
    // the old one.
    kMotionFile,
    // The text dump: a link at the path is replaced, never written through;
    // a dump is only put in place, not flushed to stable storage.
    kDump,
  };

  // What abandon() does with the output that was at the target when open()
  // looked.
  enum class Earlier {
    kKeep,
    // Removed (if unchanged), so that nothing there can be taken for a
    // complete output; one to be written in place is never touched.
    kRemove,
  };

  ReplacementFile() = default;
  ~ReplacementFile();  // abandons an uncommitted replacement, keeping the earlier output
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Checks the target and creates the new file. False (nothing created,
  // nothing changed) when the target is refused (platform/target.h), is
  // the file `source` (the input being read; a dump may replace one of two
  // hard links to it, which leaves the input whole), or no new file can be
  // made and the target cannot be written in place (it may not be written,
  // or no staging file can be made for it).
  bool open(const NativeString& targetPath, Kind kind, const platform::FileId& source);

  // Writes all bytes. False on any error; the first error sticks.
  bool write(const void* data, std::size_t size);

  // Reads back `size` bytes of what write() has already written, from
  // `offset` in the new file. False when they cannot all be read (a read
  // error, or a range not yet written).
  bool readBack(std::uint64_t offset, void* data, std::size_t size);

  // Puts the new content at the target: in one step, or written in place
  // where the folder allows nothing else. False on any failure; the new
  // file is then gone, and the target as it was (written in place, emptied
  // where a copy failed part way).
  bool commit();

  // Removes the new file; see Earlier for the target.
  void abandon(Earlier earlier);

 private:
  enum class State {
    kClosed,   // nothing open, nothing held
    kBeside,   // the new file is written in the target's folder
    kStaged,   // the new content goes to a staging file, to be copied in place
    kFailed,   // beside: a write or the commit failed, the new file is gone;
               // the target stays held for abandon()
  };

  bool copyInPlace(platform::FileHandle from);
  void close();

  State state_ = State::kClosed;
  Kind kind_ = Kind::kDump;
  platform::Target target_;
  platform::NewFile file_;
  std::uint64_t written_ = 0;
  std::uint64_t writebackStart_ = 0;
};

}  // namespace tolvak
