// A JSON-lines record of what the agent produced and saw, one object per
// line with an "event" member, for scripts that check a run afterwards.
#ifndef EXAMPLES_AGENT_RUN_RECORD_H
#define EXAMPLES_AGENT_RUN_RECORD_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace agent {

// Builds one JSON object, member by member.
class JsonLine {
 public:
  JsonLine& Add(const char* key, const std::string& value);
  JsonLine& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
  JsonLine& Add(const char* key, int64_t value);
  JsonLine& Add(const char* key, bool value);
  // value must already be JSON text (an array or object).
  JsonLine& AddRaw(const char* key, const std::string& value);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(const char* key);
  std::string body_;
};

std::string JsonString(const std::string& text);

// Wall-clock milliseconds since the epoch, the time base of every record.
int64_t NowMillis();

class RunRecord {
 public:
  // An empty path records nothing.
  bool Open(const std::string& path, std::string& error);
  void Write(const JsonLine& line);  // thread-safe; flushed at once

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::mutex mu_;
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace agent

#endif  // EXAMPLES_AGENT_RUN_RECORD_H
