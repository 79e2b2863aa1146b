// Calls an interface operation by its slot number, through the object's vtable, the way a
// host written against the slot table does (Itanium C++ ABI: a virtual member-function pointer
// is the vtable offset plus one).
#pragma once
#include <cstddef>
#include <cstring>
#include <utility>

template <class R, class I, class... A>
R CallSlot(I* Intf, size_t Slot, A&&... Args) {
  using TMemberFn = R (I::*)(A...);
  struct {
    ptrdiff_t Ptr;
    ptrdiff_t Adj;
  } raw{ptrdiff_t(Slot * sizeof(void*) + 1), 0};
  static_assert(sizeof(raw) == sizeof(TMemberFn));
  TMemberFn fn;
  std::memcpy(&fn, &raw, sizeof fn);
  return (Intf->*fn)(std::forward<A>(Args)...);
}
