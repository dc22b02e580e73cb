// Whether this build runs under AddressSanitizer or ThreadSanitizer, for the tests whose memory
// or timing a sanitizer changes (GCC defines __SANITIZE_*__, clang answers __has_feature).
#ifndef KYV_TESTS_SUPPORT_SANITIZERS_H_
#define KYV_TESTS_SUPPORT_SANITIZERS_H_

namespace kyv::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_SANITIZERS_H_
