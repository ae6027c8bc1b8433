// Wraps a static object that must outlive every thread that may still use it
// while the process exits (a detached worker waiting on a condition variable).
#ifndef BRENMOOR_NO_DESTRUCTOR_H_
#define BRENMOOR_NO_DESTRUCTOR_H_

#include <new>
#include <type_traits>
#include <utility>

namespace brenmoor {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (&storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(&storage_)); }

 private:
  std::aligned_storage_t<sizeof(T), alignof(T)> storage_;
};

}  // namespace brenmoor

#endif  // BRENMOOR_NO_DESTRUCTOR_H_
