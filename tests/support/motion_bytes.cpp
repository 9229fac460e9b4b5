/*
 * Generates a seeded motion file: tag, three total-move values, frame and object counts, one
 * 32-byte name per object, then for each frame a frame value followed by every object's name and
 * twelve values. A single mt19937 feeds all draws, so the order of draws fixes the bytes.
 */
#include "motion_bytes.h"

#include <random>

namespace tolvak::test {

std::string randomMotion(std::int32_t objects, std::int32_t frameCount, unsigned seed, MotionValues values,
                         std::int64_t framesInFile, const std::string& tag) {
  std::mt19937 random(seed);
  // Dividing by 256 gives multiples of 1/256 within ±1024; a draw of 300 gives 1.171875.
  std::uniform_int_distribution<int> steps(-262144, 262144);
  // Each kDistinct call returns the value before its step: 0.5, 1.625, 2.75, and so on.
  float distinct = 0.5f;
  // The next pose or total move value, as its 4 bytes.
  auto value = [&]() -> std::string {
    switch (values) {
      case MotionValues::kExact:
        return f32(static_cast<float>(steps(random)) / 256.0f);
      case MotionValues::kAnyBits: {
        const auto bits = static_cast<std::uint32_t>(random());
        // Two draws per value: raw bits when the second is divisible by 3, otherwise (bits %
        // 200000) / 512 - 180.
        return random() % 3 == 0 ? le32(bits) : f32(static_cast<float>(bits % 200000) / 512.0f - 180.0f);
      }
      case MotionValues::kDistinct:
        distinct += 1.125f;
        return f32(distinct - 1.125f);
    }
    return {};
  };
  auto frameValue = [&](std::int64_t f) -> std::string {
    switch (values) {
      case MotionValues::kExact:
        return f32(static_cast<float>(f) / 8);
      case MotionValues::kAnyBits:
        return value();
      case MotionValues::kDistinct:
        return f32(static_cast<float>(f) + 0.25f);
    }
    return {};
  };

  // Seed 123456 with no tag gives "SEED3456"; shorter tags are zero-padded to 8 bytes.
  std::string bytes = name32(tag.empty() ? "SEED" + std::to_string(seed % 10000) : tag).substr(0, 8);
  for (int t = 0; t < 3; ++t) bytes += value();
  bytes += i32(frameCount);
  bytes += i32(objects);
  std::vector<std::string> names;
  for (std::int32_t j = 0; j < objects; ++j) names.push_back(name32("object " + std::to_string(j)));
  for (const std::string& name : names) bytes += name;
  // The written frames may differ from the header's count, which makes short or long files.
  const std::int64_t frames = framesInFile >= 0 ? framesInFile : frameCount;
  for (std::int64_t f = 0; f < frames; ++f) {
    bytes += frameValue(f);
    for (const std::string& name : names) {
      bytes += name;
      for (int k = 0; k < 12; ++k) bytes += value();
    }
  }
  return bytes;
}

}  // namespace tolvak::test
