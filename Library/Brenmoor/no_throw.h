// Nothing may throw through the C boundary or through SQLite's callbacks.
#ifndef BRENMOOR_NO_THROW_H_
#define BRENMOOR_NO_THROW_H_

namespace brenmoor {

// Memory exhaustion is the only exception the library can meet; the call
// then ends as if it had failed.
template <typename F>
void CallNoThrow(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace brenmoor

#endif  // BRENMOOR_NO_THROW_H_
