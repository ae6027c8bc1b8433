/*
 * Packs a Model into raw bytes and rebuilds it, each vector and string led by its length as eight
 * bytes. Nothing in the bytes names a field, so Serialize and Deserialize must take the fields in
 * the same order.
 */
#include "model.h"

#include <cstring>

namespace sim {
namespace {

template <typename T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
void PutVector(std::string& out, const std::vector<T>& v) {
  Put(out, static_cast<uint64_t>(v.size()));
  if (!v.empty()) out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

void PutString(std::string& out, const std::string& s) {
  Put(out, static_cast<uint64_t>(s.size()));
  out += s;
}

// Once a read fails, `ok` stays false and later reads return without moving `at`, so one test at
// the end is enough.
struct Reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;

  template <typename T>
  void Get(T* value) {
    if (!ok || in.size() - at < sizeof(T)) {
      ok = false;
      return;
    }
    std::memcpy(value, in.data() + at, sizeof(T));
    at += sizeof(T);
  }
  template <typename T>
  void GetVector(std::vector<T>* v) {
    uint64_t n = 0;
    Get(&n);
    // Dividing the bytes left avoids overflow in n * sizeof(T): with 20 left and 8-byte elements,
    // 20 / 8 = 2, so n = 3 is refused before the resize.
    if (!ok || (in.size() - at) / sizeof(T) < n) {
      ok = false;
      return;
    }
    v->resize(n);
    if (n > 0) std::memcpy(v->data(), in.data() + at, n * sizeof(T));
    at += n * sizeof(T);
  }
  void GetString(std::string* s) {
    uint64_t n = 0;
    Get(&n);
    if (!ok || in.size() - at < n) {
      ok = false;
      return;
    }
    s->assign(in, at, n);
    at += n;
  }
};

}  // namespace

std::string Serialize(const Model& m) {
  std::string out;
  Put(out, m.s);
  PutVector(out, m.reports);
  PutVector(out, m.windows);
  PutVector(out, m.capno);
  PutVector(out, m.cap_ok);
  PutVector(out, m.stored);
  PutString(out, m.failure);
  PutString(out, m.fault);
  PutString(out, m.notes);
  return out;
}

bool Deserialize(const std::string& bytes, Model* m) {
  Reader r{bytes};
  r.Get(&m->s);
  r.GetVector(&m->reports);
  r.GetVector(&m->windows);
  r.GetVector(&m->capno);
  r.GetVector(&m->cap_ok);
  r.GetVector(&m->stored);
  r.GetString(&m->failure);
  r.GetString(&m->fault);
  r.GetString(&m->notes);
  // Leftover bytes fail too; on false, *m may be partly filled.
  return r.ok && r.at == bytes.size();
}

}  // namespace sim
