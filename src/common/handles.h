// Owning handles for C library objects: lumeq::Handle<GError, g_error_free>
// frees with the named function when it goes out of scope. The GLib ones that
// every layer meets have short names below.
#pragma once

#include <glib-object.h>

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

// A string GLib allocated (g_free).
using GText = Handle<gchar, g_free>;
// A GError to report (g_error_free); fill it through GErrorOut.
using GErrorPtr = Handle<GError, g_error_free>;
// A reference to a GObject or any of its subclasses (g_object_unref).
template <class T>
using GObjectPtr = Handle<T, g_object_unref>;

// Lets a GError** out-parameter fill a GErrorPtr: call(…, GErrorOut(error)).
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() { owner_.reset(raw_); }
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};

}  // namespace lumeq
