// Power cuts on a kept store. A SQLite VFS of this test wraps the real one and
// records every write, truncate and sync of the store's files while the
// library records reports, a loss and several checkpoints. From that record
// the test builds the files as a power cut at many moments could leave them:
// each file holds its writes up to its last sync; the writes after it are
// kept whole, dropped, kept in a random subset, or torn at 512-byte sector
// boundaries. The library then starts on each such copy, and the store must
// be sound, kept, hold every report whose call returned before the log's last
// sync, and carry an outage record that agrees with its rows.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "test_host.h"

namespace brenmoor::testing {
namespace {

// Sanitizer builds run several times slower (the AddressSanitizer one is a
// debug build too), and an emulator (qemu-user) ten times: they try fewer
// moments.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(BRENMOOR_EMULATED_TESTS)
constexpr int kMoments = 200;
#else
constexpr int kMoments = 1000;
#endif

constexpr const char* kFiles[] = {"brenmoor.db", "brenmoor.db-wal", "brenmoor.db-journal"};
constexpr int kFileCount = 3;

struct Op {
  enum Kind { kWrite, kTruncate, kSync, kDelete } kind;
  int file;
  sqlite3_int64 offset;  // a write's offset, a truncate's size
  std::string data;
};

// ---- The recording VFS -------------------------------------------------------

struct Recorder {
  std::mutex mu;
  std::string dir;
  bool on = false;
  std::vector<Op> ops;

  int FileIndex(const char* path) {
    if (path == nullptr) return -1;
    const std::string p(path);
    if (p.compare(0, dir.size(), dir) != 0) return -1;
    const std::string name = p.substr(dir.size());
    for (int i = 0; i < kFileCount; ++i) {
      if (name == kFiles[i]) return i;
    }
    return -1;
  }
  void Add(Op op) {
    std::lock_guard<std::mutex> lock(mu);
    if (on) ops.push_back(std::move(op));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return ops.size();
  }
};

Recorder g_recorder;
sqlite3_vfs* g_real = nullptr;

struct RecFile {
  sqlite3_file base;
  sqlite3_file* real;
  int index;  // of kFiles, or -1: not recorded
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<RecFile*>(f)->real; }
int Index(sqlite3_file* f) { return reinterpret_cast<RecFile*>(f)->index; }

int RecClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int RecRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int RecWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (Index(f) >= 0) {
    g_recorder.Add({Op::kWrite, Index(f), off, std::string(static_cast<const char*>(buf), n)});
  }
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int RecTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Index(f) >= 0) g_recorder.Add({Op::kTruncate, Index(f), size, {}});
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
// Only recorded: the files on the disk are never what a cut leaves, so
// waiting for the disk would only slow the test down.
int RecSync(sqlite3_file* f, int /*flags*/) {
  if (Index(f) >= 0) g_recorder.Add({Op::kSync, Index(f), 0, {}});
  return SQLITE_OK;
}
int RecFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int RecLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int RecUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int RecCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int RecFileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int RecSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int RecDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int RecShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int RecShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void RecShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int RecShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int RecFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int RecUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

const sqlite3_io_methods kRecMethods = {3,
                                        RecClose,
                                        RecRead,
                                        RecWrite,
                                        RecTruncate,
                                        RecSync,
                                        RecFileSize,
                                        RecLock,
                                        RecUnlock,
                                        RecCheckReservedLock,
                                        RecFileControl,
                                        RecSectorSize,
                                        RecDeviceCharacteristics,
                                        RecShmMap,
                                        RecShmLock,
                                        RecShmBarrier,
                                        RecShmUnmap,
                                        RecFetch,
                                        RecUnfetch};

int RecOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* rec = reinterpret_cast<RecFile*>(f);
  rec->real = reinterpret_cast<sqlite3_file*>(rec + 1);
  rec->index = g_recorder.FileIndex(name);
  const int rc = g_real->xOpen(g_real, name, rec->real, flags, out_flags);
  rec->base.pMethods = rec->real->pMethods != nullptr ? &kRecMethods : nullptr;
  return rc;
}

int RecDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int index = g_recorder.FileIndex(name);
  if (index >= 0) g_recorder.Add({Op::kDelete, index, 0, {}});
  return g_real->xDelete(g_real, name, sync_dir);
}

sqlite3_vfs g_rec_vfs;

// The recording VFS is the default while it exists; it records until Stop().
class RecordingVfs {
 public:
  explicit RecordingVfs(const std::string& dir) {
    g_real = sqlite3_vfs_find(nullptr);
    g_rec_vfs = *g_real;
    g_rec_vfs.pNext = nullptr;
    g_rec_vfs.zName = "power-cut-recorder";
    g_rec_vfs.szOsFile = static_cast<int>(sizeof(RecFile)) + g_real->szOsFile;
    g_rec_vfs.xOpen = RecOpen;
    g_rec_vfs.xDelete = RecDelete;
    std::lock_guard<std::mutex> lock(g_recorder.mu);
    g_recorder.dir = dir;
    g_recorder.ops.clear();
    g_recorder.on = true;
    sqlite3_vfs_register(&g_rec_vfs, 1);
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(g_recorder.mu);
    g_recorder.on = false;
  }
  ~RecordingVfs() {
    Stop();
    sqlite3_vfs_register(g_real, 1);
    sqlite3_vfs_unregister(&g_rec_vfs);
  }
};

// ---- Files as a power cut leaves them ---------------------------------------

struct Image {
  std::string bytes;
};

void Apply(const Op& op, Image& img) {
  switch (op.kind) {
    case Op::kWrite:
      if (img.bytes.size() < op.offset + op.data.size()) {
        img.bytes.resize(static_cast<size_t>(op.offset) + op.data.size(), '\0');
      }
      std::memcpy(&img.bytes[static_cast<size_t>(op.offset)], op.data.data(), op.data.size());
      break;
    case Op::kTruncate:
      img.bytes.resize(static_cast<size_t>(op.offset), '\0');
      break;
    case Op::kDelete:
      img.bytes.clear();
      break;
    case Op::kSync:
      break;
  }
}

enum class Fate { kKept, kDropped, kSubset, kTorn };
constexpr Fate kFates[] = {Fate::kKept, Fate::kDropped, Fate::kSubset, Fate::kTorn};
const char* Name(Fate f) {
  switch (f) {
    case Fate::kKept:
      return "kept";
    case Fate::kDropped:
      return "dropped";
    case Fate::kSubset:
      return "subset";
    case Fate::kTorn:
      return "torn";
  }
  return "";
}

// The file as the disk may hold it: its synced state plus what of the later
// operations the fate keeps.
Image AfterCut(const Image& synced, const std::vector<const Op*>& pending, Fate fate,
               std::mt19937& rng) {
  Image img = synced;
  for (const Op* op : pending) {
    switch (fate) {
      case Fate::kKept:
        Apply(*op, img);
        break;
      case Fate::kDropped:
        break;
      case Fate::kSubset:
        if (rng() % 2 == 0) Apply(*op, img);
        break;
      case Fate::kTorn:
        if (op->kind != Op::kWrite) {
          Apply(*op, img);
          break;
        }
        // Each 512-byte sector of the write reached the disk, or did not.
        for (sqlite3_int64 at = op->offset;
             at < op->offset + static_cast<sqlite3_int64>(op->data.size());) {
          const sqlite3_int64 end = std::min<sqlite3_int64>(
              (at / 512 + 1) * 512, op->offset + static_cast<sqlite3_int64>(op->data.size()));
          if (rng() % 2 == 0) {
            Op piece{Op::kWrite, op->file, at,
                     op->data.substr(static_cast<size_t>(at - op->offset),
                                     static_cast<size_t>(end - at))};
            Apply(piece, img);
          }
          at = end;
        }
        break;
    }
  }
  return img;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::remove(path.c_str());
  if (bytes.empty()) return;
  std::ofstream(path, std::ios::binary) << bytes;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ---- The test ------------------------------------------------------------------

constexpr int kReports = 300;
constexpr int kLossAt = 150;  // the loss is reported before this report
constexpr uint64_t kLoss = LibraryTest::kStart + 100;

struct Tally {
  int states = 0;
  int lost_stores = 0;       // moved aside as unsound, or not opened
  int unsound = 0;           // integrity_check failed
  int missing_required = 0;  // states lacking a report returned before the log's last sync
  int record_disagrees = 0;
  int max_lost = 0;  // reports returned before the cut and absent
  long long total_lost = 0;
};

class PowerCut : public LibraryTest {
 protected:
  // Records reports into a kept store through the recording VFS; with
  // `unsafe` the connection runs with synchronous=OFF.
  void Workload(bool unsafe) {
    vfs_.emplace(dir_.path());
    RecordingVfs& vfs = *vfs_;
    ASSERT_TRUE(Init({"net"}, kIni));
    if (unsafe) Query("PRAGMA synchronous=OFF");
    Cap("net", kStartMs);
    const std::string pad(300, 'p');
    for (int i = 0; i < kReports; ++i) {
      if (i == kLossAt) Brenmoor_Set_LostTime(kLoss);
      Rep("net", kStartMs + i, "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
      returned_.push_back(g_recorder.Count());
    }
    vfs.Stop();
    ops_ = g_recorder.ops;
    Brenmoor_Uninitialize();
  }

  // Starts the library on the files of one cut and checks the store.
  void Check(const Image (&files)[kFileCount], size_t cut, size_t last_log_sync, Tally& t) {
    for (int i = 0; i < kFileCount; ++i) WriteFile(cut_dir_.path() + kFiles[i], files[i].bytes);
    std::remove((cut_dir_.path() + "brenmoor.db.corrupt").c_str());
    ResetModuleState();
    std::string workdir = cut_dir_.path();
    ++t.states;
    if (!Brenmoor_Initialize(workdir.data(), host_.list(), &log_handle_) ||
        FileExists(cut_dir_.path() + "brenmoor.db.corrupt")) {
      ++t.lost_stores;
      Brenmoor_Uninitialize();
      return;
    }
    if (Query("PRAGMA integrity_check") != Rows{{"ok"}}) ++t.unsound;
    std::set<int> present;
    for (const auto& row : Query("select json_extract(Str, '$.net.n') from TB_net_Rep")) {
      present.insert(std::stoi(row[0]));
    }
    bool missing = false;
    int lost = 0;
    for (int i = 0; i < kReports; ++i) {
      if (present.count(i) != 0) continue;
      missing |= returned_[i] <= last_log_sync;
      lost += returned_[i] <= cut;
    }
    t.missing_required += missing;
    t.max_lost = std::max(t.max_lost, lost);
    t.total_lost += lost;
    // Commits reach the store in order: a report recorded after the loss
    // implies the loss's record.
    if (!present.empty() && *present.rbegin() >= kLossAt &&
        Query("select LostTime, Owed from Brenmoor_State") !=
            Rows{{std::to_string(kLoss * 1000), "1"}}) {
      ++t.record_disagrees;
    }
    Brenmoor_Uninitialize();
  }

  // Cuts at kMoments moments (the operations around every sync among them),
  // each with every fate of the unsynced writes.
  Tally CutEverywhere() {
    std::vector<size_t> moments;
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].kind == Op::kSync) moments.insert(moments.end(), {i, i + 1});
    }
    const size_t step = std::max<size_t>(1, ops_.size() / kMoments);
    for (size_t i = 0; i <= ops_.size(); i += step) moments.push_back(i);
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    if (moments.size() > static_cast<size_t>(kMoments)) {
      std::vector<size_t> some;
      std::sample(moments.begin(), moments.end(), std::back_inserter(some), kMoments, rng_);
      moments = some;
    }

    Tally t;
    Image synced[kFileCount];
    std::vector<const Op*> pending[kFileCount];
    size_t last_log_sync = 0;
    size_t next = 0;
    for (size_t moment : moments) {
      for (; next < moment && next < ops_.size(); ++next) {
        const Op& op = ops_[next];
        if (op.kind == Op::kSync) {
          for (const Op* p : pending[op.file]) Apply(*p, synced[op.file]);
          pending[op.file].clear();
          if (op.file == 1) last_log_sync = next;
        } else if (op.kind == Op::kDelete) {
          Apply(op, synced[op.file]);  // taken as done at once
          pending[op.file].clear();
        } else {
          pending[op.file].push_back(&op);
        }
      }
      for (Fate fate : kFates) {
        Image files[kFileCount];
        for (int f = 0; f < kFileCount; ++f) files[f] = AfterCut(synced[f], pending[f], fate, rng_);
        const int before = t.lost_stores + t.unsound + t.missing_required + t.record_disagrees;
        Check(files, moment, last_log_sync, t);
        if (t.lost_stores + t.unsound + t.missing_required + t.record_disagrees != before &&
            first_failure_.empty()) {
          first_failure_ =
              "cut after operation " + std::to_string(moment) + ", later writes " + Name(fate);
        }
      }
    }
    return t;
  }

  void Print(const char* what, const Tally& t) {
    std::printf(
        "%s: %zu operations, %d crash states, %d stores lost, %d unsound, %d missing a synced "
        "report, %d with a wrong outage record; reports lost per cut: at most %d, %.1f on "
        "average (seconds at one report per second)\n",
        what, ops_.size(), t.states, t.lost_stores, t.unsound, t.missing_required,
        t.record_disagrees, t.max_lost,
        t.states != 0 ? static_cast<double>(t.total_lost) / t.states : 0.0);
  }

  static constexpr const char* kIni = "[Brenmoor]\r\nKeepStore=1\r\nStorage=1000\r\n";
  TempDir cut_dir_;
  std::optional<RecordingVfs> vfs_;  // the checks run without syncs too
  std::vector<size_t> returned_;     // operations recorded when each report's call returned
  std::vector<Op> ops_;
  std::mt19937 rng_{20261216};
  std::string first_failure_;

  void SetUp() override {
    LibraryTest::SetUp();
    cut_dir_.Write("Brenmoor.ini", kIni);
  }
  void TearDown() override {
    LibraryTest::TearDown();
    vfs_.reset();
  }
};

TEST_F(PowerCut, TheLibrarysSettingsLoseNoStoreAndNoSyncedReport) {
  Workload(false);
  ASSERT_FALSE(HasFailure());
  const Tally t = CutEverywhere();
  Print("kept store", t);
  EXPECT_GT(t.states, 100);
  EXPECT_EQ(t.lost_stores, 0) << first_failure_;
  EXPECT_EQ(t.unsound, 0) << first_failure_;
  EXPECT_EQ(t.missing_required, 0) << first_failure_;
  EXPECT_EQ(t.record_disagrees, 0) << first_failure_;
}

// The same cuts catch a setting that is not power-safe.
TEST_F(PowerCut, SynchronousOffIsCaught) {
  Workload(true);
  ASSERT_FALSE(HasFailure());
  const Tally t = CutEverywhere();
  Print("synchronous=OFF", t);
  EXPECT_GT(t.lost_stores + t.unsound + t.missing_required + t.record_disagrees, 0);
}

}  // namespace
}  // namespace brenmoor::testing
