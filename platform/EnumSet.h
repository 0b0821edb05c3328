// A set of an enumeration (the original's "set of T") over a 64-bit mask.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace nyx {

template <class E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (E e : items) FBits |= Bit(e);
  }

  // An ordinal is masked against FBits, so asking for an element that was not included simply
  // gives false.
  constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr TSet& Include(E e) {
    FBits |= Bit(e);
    return *this;
  }
  constexpr TSet& Exclude(E e) {
    FBits &= ~Bit(e);
    return *this;
  }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr uint64_t Bits() const { return FBits; }
  // Takes the mask as it is: bits that match no enumerator are kept, and they count in Empty and
  // in ==.
  static constexpr TSet FromBits(uint64_t bits) {
    TSet s;
    s.FBits = bits;
    return s;
  }

  constexpr TSet operator+(TSet o) const { return FromBits(FBits | o.FBits); }
  constexpr TSet operator-(TSet o) const { return FromBits(FBits & ~o.FBits); }
  constexpr TSet operator*(TSet o) const { return FromBits(FBits & o.FBits); }
  constexpr bool operator==(const TSet&) const = default;

 private:
  // Ordinal 3 gives mask 8. Ordinals must lie in 0..63, because a shift by 64 or more is
  // undefined.
  static constexpr uint64_t Bit(E e) { return uint64_t(1) << unsigned(e); }
  uint64_t FBits = 0;
};

}  // namespace nyx
