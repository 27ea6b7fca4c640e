// Owning handles for C library objects: lumeq::Handle<GError, g_error_free>
// frees with the named function when it goes out of scope.
#pragma once

#include <memory>

namespace lumeq {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace lumeq
