#include "convert/files/files.h"

#include <memory>
#include <new>

namespace tolvak {
namespace {

using platform::kMaxTransfer;
using platform::kNoFile;

std::size_t blockOf(std::size_t left) { return left < kMaxTransfer ? left : kMaxTransfer; }

// Reads `capacity` bytes at `offset` unless the file ends first, so that a
// short count means the end was reached; -1 on an error before any byte.
// Bytes read before an error are handed over; the error shows on the next
// call.
std::int64_t readFullyAt(platform::FileHandle file, std::uint64_t offset, void* buffer,
                         std::size_t capacity) {
  char* next = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < capacity) {
    const std::int64_t got = platform::readSomeAt(file, offset + total, next + total, blockOf(capacity - total));
    if (got < 0) return total > 0 ? static_cast<std::int64_t>(total) : -1;
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(total);
}

// Writes every byte at `offset`, resuming after partial writes. A call that
// writes nothing without an error (a full device may do that) counts as a
// failure, so the loop always ends.
bool writeFully(platform::FileHandle file, std::uint64_t offset, const void* data,
                std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const std::int64_t written = platform::writeSomeAt(file, offset, next, blockOf(size));
    if (written <= 0) return false;
    next += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writeback of a motion file is started every this many bytes, so that
// the flush before it is published has little left to wait for. Measured
// on a 92 MiB file: with 8 MiB steps the flush still waited 15 to 60 ms,
// with 1 MiB steps 2 to 10 ms, and the conversion took no longer.
constexpr std::uint64_t kWritebackStep = std::uint64_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------------------

InputFile::~InputFile() { close(); }

bool InputFile::open(const NativeString& path) {
  close();
  handle_ = platform::openForReading(path, size_, id_);
  position_ = 0;
  if (handle_ == kNoFile) return false;
  std::uint64_t size = 0;
  writeTimeKnown_ = platform::lastWrite(handle_, size, writeTime_) && size == size_;
  return true;
}

bool InputFile::seek(std::uint64_t offset) {
  if (handle_ == kNoFile || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  position_ = offset;
  return true;
}

std::int64_t InputFile::read(void* buffer, std::size_t capacity) {
  const std::int64_t got = readAt(position_, buffer, capacity);
  if (got > 0) position_ += static_cast<std::uint64_t>(got);
  return got;
}

std::int64_t InputFile::readAt(std::uint64_t offset, void* buffer, std::size_t capacity) {
  if (handle_ == kNoFile) return -1;
  return readFullyAt(handle_, offset, buffer, capacity);
}

bool InputFile::unchanged() const {
  std::uint64_t size = 0;
  std::uint64_t writeTime = 0;
  return writeTimeKnown_ && platform::lastWrite(handle_, size, writeTime) && size == size_ &&
         writeTime == writeTime_ && !platform::writtenByAnother(handle_);
}

platform::Removal InputFile::removeIfUnchanged(const NativeString& path) {
  if (handle_ == kNoFile) return platform::Removal::kFailed;
  return platform::removeIfUnchanged(handle_, path, id_);
}

void InputFile::close() {
  if (handle_ != kNoFile) platform::closeFile(handle_);
  handle_ = kNoFile;
  size_ = 0;
  position_ = 0;
  id_ = platform::FileId{};
  writeTimeKnown_ = false;
}

// ---------------------------------------------------------------------------

ReplacementFile::~ReplacementFile() { abandon(Earlier::kKeep); }

bool ReplacementFile::open(const NativeString& targetPath, Kind kind,
                           const platform::FileId& source) {
  abandon(Earlier::kKeep);
  kind_ = kind;
  written_ = 0;
  writebackStart_ = 0;
  const platform::LinkPolicy links =
      kind == Kind::kMotionFile ? platform::LinkPolicy::kFollow : platform::LinkPolicy::kReplace;
  if (platform::findTarget(targetPath, links, target_) != platform::TargetCheck::kUsable) {
    return false;
  }
  platform::removeLeftovers(target_);
  // The target may be the very file being read, through a link from one
  // name to the other. Replacing it would destroy the input, unless another
  // name keeps it (a hard link), which is how a dump can replace the input's
  // second name. Writing it in place would read our own output back.
  const bool targetIsSource = platform::sameFile(target_.id, source);
  const bool inputWouldBeLost =
      targetIsSource && (kind == Kind::kMotionFile || target_.linkCount <= 1);
  const platform::Creation created =
      inputWouldBeLost ? platform::Creation::kFailed : platform::createNewFile(target_, file_);
  if (created == platform::Creation::kCreated) {
    state_ = State::kBeside;
    return true;
  }
  // This user may not add files to that folder: the target itself is
  // written, if it is there and a plain write may write it. (Other failures,
  // such as a full volume, would stop that write too.) The conversion goes
  // to a staging file first; where none can be had, the run fails with the
  // target as it was, rather than risk it.
  platform::FileHandle probe = kNoFile;
  if (created == platform::Creation::kNotPermitted && !targetIsSource) {
    probe = platform::openInPlace(target_);
  }
  if (probe != kNoFile) {
    platform::closeFile(probe);
    file_.handle = platform::createStagingFile();
  }
  if (file_.handle == kNoFile) {
    platform::releaseTarget(target_);
    return false;
  }
  state_ = State::kStaged;
  return true;
}

bool ReplacementFile::write(const void* data, std::size_t size) {
  if (state_ != State::kBeside && state_ != State::kStaged) return false;
  if (!writeFully(file_.handle, written_, data, size)) {
    // Nothing will be published: the new file goes now. Beside the target
    // the target stays held, for abandon() to remove the earlier output.
    if (state_ == State::kStaged) {
      close();
    } else {
      platform::discardNewFile(target_, file_);
      state_ = State::kFailed;
    }
    return false;
  }
  written_ += size;
  if (kind_ == Kind::kMotionFile && written_ - writebackStart_ >= kWritebackStep) {
    platform::startWriteback(file_.handle, writebackStart_, written_ - writebackStart_);
    writebackStart_ = written_;
  }
  return true;
}

bool ReplacementFile::readBack(std::uint64_t offset, void* data, std::size_t size) {
  if (state_ != State::kBeside && state_ != State::kStaged) return false;
  return readFullyAt(file_.handle, offset, data, size) == static_cast<std::int64_t>(size);
}

bool ReplacementFile::commit() {
  if (state_ == State::kStaged) {
    const bool ok = copyInPlace(file_.handle);
    close();
    return ok;
  }
  if (state_ != State::kBeside) return false;
  const bool durable = kind_ == Kind::kMotionFile;
  // The permissions go on before the flush, so that the flush covers them.
  bool ok = platform::takeOverProperties(target_, file_);
  ok = ok && (!durable || platform::flushToDisk(file_));
  // A dump may be missing for a moment: callers read it after the run. The
  // motion file is always either the old or the new one.
  const platform::Publication published =
      ok ? platform::publishNewFile(target_, file_, durable, kind_ == Kind::kDump)
         : platform::Publication::kFailed;
  if (published == platform::Publication::kPublished) {
    close();
    return true;
  }
  if (published == platform::Publication::kNotReplaceable) {
    ok = copyInPlace(file_.handle);
    close();
    return ok;
  }
  platform::discardNewFile(target_, file_);
  state_ = State::kFailed;
  return false;
}

// The one routine of both in-place routes (platform/in_place.h): the
// finished content in `from` is copied over the target's.
bool ReplacementFile::copyInPlace(platform::FileHandle from) {
  // The block comes first: running out of memory must leave the target as
  // it was.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  const platform::FileHandle out = platform::openInPlace(target_);
  if (out == kNoFile) return false;
  if (platform::reserveSpace(out, written_) == platform::Reservation::kFailed) {
    platform::closeFile(out);
    return false;
  }
  bool ok = true;
  for (std::uint64_t offset = 0; ok && offset < written_;) {
    const std::size_t want =
        written_ - offset < kBlock ? static_cast<std::size_t>(written_ - offset) : kBlock;
    const std::int64_t got = readFullyAt(from, offset, block.get(), want);
    ok = got == static_cast<std::int64_t>(want) && writeFully(out, offset, block.get(), want);
    offset += want;
  }
  ok = ok && platform::resizeFile(out, written_);
  platform::NewFile written;
  written.handle = out;
  ok = ok && (kind_ != Kind::kMotionFile || platform::flushToDisk(written));
  ok = platform::closeFile(out) && ok;
  if (!ok) {
    // A copy that failed part way leaves a mix of old and new: empty is
    // clearer.
    const platform::FileHandle emptied = platform::openInPlace(target_);
    if (emptied != kNoFile) {
      platform::resizeFile(emptied, 0);
      platform::closeFile(emptied);
    }
  }
  return ok;
}

void ReplacementFile::abandon(Earlier earlier) {
  const bool replacing = state_ == State::kBeside || state_ == State::kFailed;
  if (earlier == Earlier::kRemove && replacing) platform::removeIfUnchanged(target_);
  close();
}

// Ends whatever is open or held: the new (or staging) file, then the target.
void ReplacementFile::close() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kStaged) {
    platform::closeFile(file_.handle);
    file_.handle = kNoFile;
  } else {
    platform::discardNewFile(target_, file_);
  }
  platform::releaseTarget(target_);
  state_ = State::kClosed;
}

}  // namespace tolvak
