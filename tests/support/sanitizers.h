// Which sanitizer this program (and the tool, built with the same options)
// runs under: TOLVAK_ADDRESS_SANITIZER and TOLVAK_THREAD_SANITIZER are 1 or
// 0. GCC says so by macros, clang by __has_feature. Both sanitizers bring
// an allocator of their own, and AddressSanitizer reserves terabytes of
// address space at start-up, so cases that replace operator new or limit
// the address space skip themselves under them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TOLVAK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVAK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TOLVAK_ADDRESS_SANITIZER
#define TOLVAK_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TOLVAK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVAK_THREAD_SANITIZER 1
#endif
#endif
#ifndef TOLVAK_THREAD_SANITIZER
#define TOLVAK_THREAD_SANITIZER 0
#endif
