// Text and path routines of the protocol toolkit: the wrap that folds header
// lines, reverse and set searches, relative-path resolution, the host-name
// test of cookie domains, a file size probe, the computer name and a 32-bit
// rotation.
//
// Positions are 0-based byte offsets of the UTF-8 text and "not found" is -1,
// as everywhere in the framework; case is folded for ASCII letters only.
// Everything is stateless and may be called from any thread. A negative
// start position raises EAssertionFailed; nothing else raises.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "platform/SysUtils.h"

namespace nyx {

// Breaks line after a break character (outside double quotes) once a piece
// grows beyond maxCol columns, inserting breakStr; a breakStr already in the
// line (compared ignoring case) ends a piece where it stands. Text inside
// double quotes is never broken.
String WrapHeaderText(std::string_view line, std::string_view breakStr, std::string_view breakChars,
                      int64_t maxCol);

// Offset of the last occurrence of sub (ignoring case) that begins at or
// before start (start < 0: anywhere); -1 when none.
int32_t ReverseTextPos(std::string_view sub, std::string_view text, int32_t start = -1);

// The last count bytes; the whole text when count is negative or not smaller
// than its length.
String RightmostChars(std::string_view text, int32_t count);

// Offset of the first byte from start, over at most length bytes (-1: to the
// end), that is in set; -1 when none or when set is empty.
int32_t FindFirstCharOf(std::string_view set, std::string_view text, int32_t length = -1, int32_t start = 0);
// The first byte not in set; start itself when set is empty (and the range
// is not); -1 when none.
int32_t FindFirstCharNotOf(std::string_view set, std::string_view text, int32_t length = -1,
                           int32_t start = 0);

// True when text does not start with "." and is neither an IPv4 address (in
// the classic forms: hexadecimal, octal, fewer parts) nor an IPv6 address.
bool TextIsHostName(std::string_view text);

// Joins path to basePath and resolves "..": a path that starts with the
// delimiter is returned as it is; doubled delimiters collapse; a trailing
// delimiter stays only when path is empty or ends with one.
String ResolveRelativePath(std::string_view basePath, std::string_view path, char delimiter = '/');

// The size of a file; -1 for a missing file, a directory, or a bare drive
// name (ending in ":" or ":\").
int64_t FileSizeFromPath(const String& fileName);

// The host name up to its first ".", at most 15 characters (the NetBIOS
// limit NTLM expects); empty when it cannot be read.
String LocalComputerName();

inline uint32_t RotateLeft32(uint32_t value, int shift) { return std::rotl(value, shift); }

}  // namespace nyx
