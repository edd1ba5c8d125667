// What a member function's signature says of its parameters: inputs by value or const reference, then pointers,
// of which the last receives the result and earlier ones are out int32 arrays. Read by the wire table
// (Transaction.h) and by whatever else derives an operation's shape from its member function, so it includes
// only public NDK headers and the standard library.
#pragma once

#include <android/binder_auto_utils.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

namespace aidl::vendor::quarn::hardware::tp {
namespace {

template <typename P>
using ValueOf = std::remove_cv_t<std::remove_reference_t<std::remove_pointer_t<P>>>;

// Parameter I of N: an input, an out int32 array (a pointer before the last) or the result (the last pointer).
template <typename P, size_t I, size_t N>
struct Param {
    using Value = ValueOf<P>;
    static constexpr bool kIsResult = std::is_pointer_v<P> && I + 1 == N;
    static constexpr bool kIsOut = std::is_pointer_v<P> && !kIsResult;
    static constexpr bool kIsInput = !std::is_pointer_v<P>;
    static_assert(!kIsOut || std::is_same_v<Value, std::vector<int32_t>>, "out-parameters are int32 arrays");
};

template <typename M>
struct Method;
template <typename I, typename... P>
struct Method<ndk::ScopedAStatus (I::*)(P...)> {
    using Interface = I;
    static constexpr size_t kCount = sizeof...(P);
    template <size_t K>
    using ParamAt = Param<std::tuple_element_t<K, std::tuple<P...>>, K, kCount>;
    // The callee's locals, one per parameter, value-initialised: 0, false, empty, a fresh record, null.
    using Locals = std::tuple<ValueOf<P>...>;
};

// Parameter K of member function M.
template <auto M, size_t K>
using ParamOf = typename Method<decltype(M)>::template ParamAt<K>;

// Whether an input is an interface reference (a callback).
template <typename T>
struct IsReference : std::false_type {};
template <typename I>
struct IsReference<std::shared_ptr<I>> : std::true_type {};

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
