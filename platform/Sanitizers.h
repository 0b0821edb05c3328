// Which sanitizer this code is built under, for GCC (__SANITIZE_*__) and
// clang (__has_feature) alike: NYX_THREAD_SANITIZER or NYX_ADDRESS_SANITIZER
// is defined as 1, and NYX_SANITIZED is 1 under either, else 0.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define NYX_THREAD_SANITIZER 1
#elif defined(__SANITIZE_ADDRESS__)
#define NYX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NYX_THREAD_SANITIZER 1
#elif __has_feature(address_sanitizer)
#define NYX_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(NYX_THREAD_SANITIZER) || defined(NYX_ADDRESS_SANITIZER)
#define NYX_SANITIZED 1
#else
#define NYX_SANITIZED 0
#endif
