// Whether this build runs under AddressSanitizer or ThreadSanitizer, for the tests whose memory
// or timing a sanitizer changes (GCC defines __SANITIZE_*__, clang answers __has_feature).
#ifndef KYV_TESTS_SUPPORT_SANITIZERS_H_
#define KYV_TESTS_SUPPORT_SANITIZERS_H_

// __has_feature, where the compiler has it; 0 elsewhere, so that one #if asks both ways.
#if defined(__has_feature)
#define KYV_TESTS_HAS_FEATURE(feature) __has_feature(feature)
#else
#define KYV_TESTS_HAS_FEATURE(feature) 0
#endif

namespace kyv::testing {

#if defined(__SANITIZE_ADDRESS__) || KYV_TESTS_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || KYV_TESTS_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_SANITIZERS_H_
