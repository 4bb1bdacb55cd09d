// Default options of the sanitizer builds of the tool: like the C library,
// an allocator that cannot give a block returns null instead of ending the
// process, so that these builds report a picture too large to hold as the
// release build does. Empty in other builds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKORI_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VELKORI_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELKORI_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VELKORI_TSAN 1
#endif

#if defined(VELKORI_ASAN)
// NOLINTNEXTLINE(readability-identifier-naming): the sanitizer runtime's name
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

#if defined(VELKORI_TSAN)
// NOLINTNEXTLINE(readability-identifier-naming): the sanitizer runtime's name
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
