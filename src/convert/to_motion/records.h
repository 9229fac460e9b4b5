// "-w": the motion file's records made of the frame sections' lines. Shared
// by the sequential reader and the threads (threaded_lines.h), so both give
// the same bytes.
//
// Every line of a frame section has a fixed role, given by its place: with
// N objects, line i of the sections (from 0) is the empty line of a frame
// when i % (N + 2) is 0, the frame value line when it is 1, and otherwise
// the pose line of object i % (N + 2) - 2. The frame value line gives a
// frame value record (4 bytes), a pose line an ObjectPose (the object's
// name copy and twelve values).
//
// Number lines parse into slots: one for the frame value (the total move
// values use it too), one per pose value. A value that does not parse keeps
// what its slot held, which may come from any line before. A chunk of lines
// built apart from the lines before it does not know what its slots come in
// with: it builds its records as if they came in as 0, notes how many
// records of each kind came before each slot was first set in the chunk, and
// settle() puts the right values into those records once the slots before
// the chunk are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "convert/to_motion/name_copies.h"
#include "format/dump_rules.h"
#include "format/motion_file.h"

namespace tolvak {

enum class LineRole { kEmpty, kFrameValue, kPose };

// Walks the lines of the frame sections from a given one, knowing each
// line's place within its frame (N + 2 lines) without a division per line.
class LinePlace {
 public:
  LinePlace(std::int32_t objectCount, std::int64_t line)
      : linesPerFrame_(std::int64_t{objectCount} + 2), place_(line % linesPerFrame_) {}

  LineRole role() const {
    return place_ == 0 ? LineRole::kEmpty : place_ == 1 ? LineRole::kFrameValue : LineRole::kPose;
  }
  std::int32_t object() const { return static_cast<std::int32_t>(place_ - 2); }  // of a pose line
  // Bytes of the line's record.
  std::size_t recordBytes() const {
    return place_ == 0 ? 0 : place_ == 1 ? FrameBlock::kFrameValueSize : ObjectPose::kSize;
  }
  // The last line of a frame.
  bool endsFrame() const { return place_ == linesPerFrame_ - 1; }
  void next() {
    if (++place_ == linesPerFrame_) place_ = 0;
  }

 private:
  std::int64_t linesPerFrame_;
  std::int64_t place_;
};

// The slots' values.
struct Slots {
  float frame = 0.0f;
  float pose[ObjectPose::kValueCount] = {};
};

class RecordBuilder {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // Slots known from the start (the sequential reader's).
  explicit RecordBuilder(const Slots& slots) : slots_(slots) {}
  // Slots of a chunk built apart: not known until set.
  RecordBuilder() {
    frameFirstSet_ = kNever;
    for (std::int64_t& first : poseFirstSet_) first = kNever;
  }

  // A frame value line that parsed to `parsed` values: its record at `out`;
  // returns the record's end.
  char* frameRecord(const float* values, int parsed, char* out) {
    if (parsed > 0) {
      slots_.frame = values[0];
      if (frameFirstSet_ == kNever) frameFirstSet_ = frameRecords_;
    }
    ++frameRecords_;
    return put(slots_.frame, out);
  }

  // A pose line that parsed to `parsed` values, of the object named `name`
  // (32 bytes): its record at `out`; returns the record's end.
  char* poseRecord(const float* values, int parsed, const unsigned char* name, char* out) {
    for (int k = 0; k < parsed; ++k) {
      slots_.pose[k] = values[k];
      if (poseFirstSet_[k] == kNever) poseFirstSet_[k] = poseRecords_;
    }
    ++poseRecords_;
    std::memcpy(out + ObjectPose::kNameCopyOffset, name, ObjectName::kSize);
    char* value = out + ObjectPose::kValuesOffset;
    for (int k = 0; k < ObjectPose::kValueCount; ++k) value = put(slots_.pose[k], value);
    return value;
  }

  // The record of a line at `place` that parsed to `parsed` values, at
  // `out` (none for an empty line); `name` is the object's name for a pose
  // line. Returns the record's end.
  char* record(const LinePlace& place, const float* values, int parsed, const unsigned char* name,
               char* out) {
    switch (place.role()) {
      case LineRole::kEmpty:
        return out;
      case LineRole::kFrameValue:
        return frameRecord(values, parsed, out);
      case LineRole::kPose:
        return poseRecord(values, parsed, name, out);
    }
    return out;
  }

  // For a chunk built apart, starting at section line `firstLine`, its
  // records at `records`, once `slots` holds the slots as they came in:
  // the records made before a slot was set take its value, and `slots`
  // then holds them as the chunk leaves them.
  void settle(std::int32_t objectCount, std::int64_t firstLine, char* records, Slots& slots) const {
    // Records to visit: up to the last one made before a slot was set.
    const std::int64_t frameUnset = frameFirstSet_ < frameRecords_ ? frameFirstSet_ : frameRecords_;
    std::int64_t poseUnset = 0;
    for (std::int64_t first : poseFirstSet_) {
      const std::int64_t unset = first < poseRecords_ ? first : poseRecords_;
      if (unset > poseUnset) poseUnset = unset;
    }
    std::int64_t frameRecords = 0;
    std::int64_t poseRecords = 0;
    for (LinePlace place(objectCount, firstLine); frameRecords < frameUnset || poseRecords < poseUnset;
         place.next()) {
      switch (place.role()) {
        case LineRole::kEmpty:
          break;
        case LineRole::kFrameValue:
          if (frameRecords < frameFirstSet_) put(slots.frame, records);
          ++frameRecords;
          break;
        case LineRole::kPose:
          for (int k = 0; k < ObjectPose::kValueCount; ++k) {
            if (poseRecords < poseFirstSet_[k]) put(slots.pose[k], records + ObjectPose::kValuesOffset + kValueSize * k);
          }
          ++poseRecords;
          break;
      }
      records += place.recordBytes();
    }
    if (frameFirstSet_ != kNever) slots.frame = slots_.frame;
    for (int k = 0; k < ObjectPose::kValueCount; ++k) {
      if (poseFirstSet_[k] != kNever) slots.pose[k] = slots_.pose[k];
    }
  }

 private:
  static char* put(float value, char* at) {
    encodeFloat32(value, reinterpret_cast<unsigned char*>(at));
    return at + kValueSize;
  }

  Slots slots_;
  // Records made so far, and how many came before each slot was first set
  // (0 for slots known from the start).
  std::int64_t frameRecords_ = 0;
  std::int64_t poseRecords_ = 0;
  std::int64_t frameFirstSet_ = 0;
  std::int64_t poseFirstSet_[ObjectPose::kValueCount] = {};
};

// The numbers of a line that went through the reading rules, as records
// take them; returns how many there are.
inline int scannedValues(const DumpLineScan& scan, float (&values)[ObjectPose::kValueCount]) {
  const int parsed = scan.floatCount();
  for (int k = 0; k < parsed; ++k) values[k] = scan.floatAt(k);
  return parsed;
}

// The record of the frame-section line at `place`, made of the `parsed`
// values it gave, at `out`; a pose line takes its object's name copy.
// Returns the record's end, or null when that name could not be read back.
inline char* recordOfLine(RecordBuilder& records, const LinePlace& place, const float* values,
                          int parsed, NameCopies& copies, char* out) {
  const unsigned char* name = nullptr;
  if (place.role() == LineRole::kPose && (name = copies.at(place.object())) == nullptr) {
    return nullptr;
  }
  return records.record(place, values, parsed, name, out);
}

}  // namespace tolvak
