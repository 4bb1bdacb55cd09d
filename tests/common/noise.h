// A deterministic stream of bytes for test pictures: the high byte of a
// 32-bit linear congruential generator, the same on every machine.
#pragma once

#include <cstdint>

namespace velkori::testnoise {

class Noise {
 public:
  explicit Noise(uint32_t seed) : v_(seed) {}
  uint8_t Next() {
    v_ = v_ * 1664525u + 1013904223u;
    return static_cast<uint8_t>(v_ >> 24);
  }

 private:
  uint32_t v_;
};

}  // namespace velkori::testnoise
