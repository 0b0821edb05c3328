// Whole-span UTF-8 validation behind TnyxUTF8Checker and IsWellFormedUTF8
// (websocket/nyxWebSocket_Frames.h): strict RFC 3629 / Unicode Table 3-7
// (no overlong forms, no surrogates D800-DFFF, nothing above U+10FFFF, no
// C0, C1 or F5-FF bytes), over a span that must end between characters.
//
// Kernels: a portable scalar one (ASCII a word at a time, then one
// character at a time), which is the oracle of the tests, and on x86 SSE4.1
// and AVX2 ones chosen at run time from what the processor supports.
//
// The vector kernels look at 64 bytes per step and skip the tables when all
// 64 are ASCII (spans under 16 bytes go to the scalar code, which is as
// fast there). Otherwise every byte is judged together with the byte
// before it: three 16-entry tables, indexed by the high and low nibble of
// the previous byte and the high nibble of this one, each give a set of
// error bits, and a bit present in all three names a pair that Table 3-7
// forbids (lead byte without a continuation, stray continuation, E0 80-9F,
// ED A0-BF, F0 80-8F, F4 90-BF, C0/C1 or F5-FF with anything). A
// continuation that follows a continuation is right exactly when the byte
// two back is E0 or above or the byte three back is F0 or above; that is
// checked from the same shifted vectors. The last partial step is copied
// into a zero-filled block, so nothing is read past the span, and a
// character cut by the end of the span meets a zero byte and fails. Errors
// are gathered in one vector and tested once at the end: valid input, the
// common case, has no early exit to pay for.
//
// The resumable checker runs its byte state table only at the edges of a
// fragment: it finishes a character that the previous fragment began (at
// most 3 bytes), hands the whole characters to a kernel, and carries over
// the at most 3 bytes of a character the fragment leaves open
// (UTF8OpenTailLength). The verdict, and the state left behind, are the
// same for every kernel and every way of cutting the text.
//
// All functions are pure, allocate nothing and may be called from any
// thread. Choosing a kernel the processor cannot run raises
// EAssertionFailed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nyx {

enum TnyxUTF8Kernel : uint8_t {
  ukScalar,  // portable; the reference
  ukSSE41,   // x86 with SSE4.1, 16 bytes a vector
  ukAVX2,    // x86 with AVX2, 32 bytes a vector
};

// True when this build has the kernel and this processor runs it.
bool UTF8KernelSupported(TnyxUTF8Kernel aKernel);
// The fastest supported kernel, found once.
TnyxUTF8Kernel BestUTF8Kernel();

// True when the bytes are complete, well-formed UTF-8 (empty is).
bool IsWellFormedUTF8(std::span<const uint8_t> aBytes, TnyxUTF8Kernel aKernel);

// How many bytes at the end (0 to 3) may belong to a character the span does
// not finish: a last byte of C0 or above, a second-to-last of E0 or above,
// or a third-to-last of F0 or above, and what follows it. Everything before
// them ends between characters if it is well-formed at all.
size_t UTF8OpenTailLength(std::span<const uint8_t> aBytes);

}  // namespace nyx
