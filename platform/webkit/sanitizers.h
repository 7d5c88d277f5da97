#pragma once
// WV_UNDER_THREAD_SANITIZER, WV_UNDER_ADDRESS_SANITIZER: 1 in a build under that sanitizer.
// GCC says __SANITIZE_THREAD__ and __SANITIZE_ADDRESS__, clang answers __has_feature, which
// GCC's preprocessor does not know.

#if defined(__SANITIZE_THREAD__)
#define WV_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WV_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef WV_UNDER_THREAD_SANITIZER
#define WV_UNDER_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define WV_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WV_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef WV_UNDER_ADDRESS_SANITIZER
#define WV_UNDER_ADDRESS_SANITIZER 0
#endif
