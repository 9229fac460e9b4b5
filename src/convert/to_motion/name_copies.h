// "-w": the name copies of every frame. They equal the name table, which is
// already in the new file by the time the frames are written: the first
// names are kept in memory as they are written, and any beyond those are
// read back from the file a block at a time, so memory stays the same
// however many names there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "convert/files/files.h"
#include "format/motion_file.h"

namespace tolvak {

// The names kept in memory, filled while the name table is written.
class NameTable {
 public:
  static constexpr std::int32_t kKeptNames = 32768;  // 1 MiB

  NameTable(ReplacementFile& file, std::int32_t objectCount)
      : file_(file),
        objectCount_(objectCount),
        keptCount_(objectCount < kKeptNames ? objectCount : kKeptNames) {
    if (keptCount_ > 0) kept_.reset(new unsigned char[std::size_t{ObjectName::kSize} * keptCount_]);
  }

  // Name j (written to the name table just now), in order from 0.
  void keep(std::int32_t j, const unsigned char name[ObjectName::kSize]) {
    if (j < keptCount_) std::memcpy(kept_.get() + std::size_t{ObjectName::kSize} * j, name, ObjectName::kSize);
  }

  // Whether any name has to be read back from the file.
  bool readsBack() const { return keptCount_ < objectCount_; }

 private:
  friend class NameCopies;
  ReplacementFile& file_;
  std::int32_t objectCount_;
  std::int32_t keptCount_;
  std::unique_ptr<unsigned char[]> kept_;
};

// One thread's way to the names, once the whole name table is in the file:
// the kept names, then the others a block at a time. Its memory is all
// taken when it is made, so a worker thread never allocates.
class NameCopies {
 public:
  static constexpr std::int32_t kBlockNames = 2048;  // 64 KiB

  explicit NameCopies(const NameTable& table) : table_(table) {
    if (table.readsBack()) block_.reset(new unsigned char[std::size_t{ObjectName::kSize} * kBlockNames]);
  }

  // Name j; null when it cannot be read back.
  const unsigned char* at(std::int32_t j) {
    if (j < table_.keptCount_) return table_.kept_.get() + std::size_t{ObjectName::kSize} * j;
    if (j < blockFirst_ || j >= blockFirst_ + blockCount_) {
      blockFirst_ = j;
      blockCount_ = table_.objectCount_ - j < kBlockNames ? table_.objectCount_ - j : kBlockNames;
      if (!table_.file_.readBack(static_cast<std::uint64_t>(nameOffset(j)), block_.get(),
                                 std::size_t{ObjectName::kSize} * static_cast<std::size_t>(blockCount_))) {
        blockCount_ = 0;
        return nullptr;
      }
    }
    return block_.get() + std::size_t{ObjectName::kSize} * static_cast<std::size_t>(j - blockFirst_);
  }

 private:
  const NameTable& table_;
  std::unique_ptr<unsigned char[]> block_;
  std::int32_t blockFirst_ = 0;
  std::int32_t blockCount_ = 0;
};

}  // namespace tolvak
