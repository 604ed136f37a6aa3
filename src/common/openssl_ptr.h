#pragma once
// Owning pointers to OpenSSL objects, each freed with its own function.
#include <memory>

namespace zivora {

template <auto Free>
struct OpensslFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

template <class T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<Free>>;

}  // namespace zivora
