#pragma once

// One spelling of the result type for the whole code base: std::expected is not usable
// with clang 14 on libstdc++, so tl::expected stands in.
#include <tl/expected.hpp>

namespace vellmor {

template <class T, class E>
using expected = tl::expected<T, E>;

template <class E>
using unexpected = tl::unexpected<E>;

using tl::make_unexpected;

}  // namespace vellmor
