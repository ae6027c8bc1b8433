/*
 * Builds JSON objects as text and appends them, one per line, to an optional file. JsonLine
 * collects members in body_, passing keys and string values through JsonString, and
 * RunRecord::Write puts the finished text out under its mutex.
 */
#include "run_record.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace agent {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void JsonLine::Key(const char* key) {
  if (!body_.empty()) body_ += ',';
  body_ += JsonString(key) + ':';
}

JsonLine& JsonLine::Add(const char* key, const std::string& value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

JsonLine& JsonLine::Add(const char* key, int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(const char* key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::AddRaw(const char* key, const std::string& value) {
  Key(key);
  body_ += value;
  return *this;
}

bool RunRecord::Open(const std::string& path, std::string& error) {
  // file_ stays null, which turns every Write into a no-op.
  if (path.empty()) return true;
  file_.reset(std::fopen(path.c_str(), "w"));
  if (!file_) error = path + ": " + std::strerror(errno);
  return file_ != nullptr;
}

void RunRecord::Write(const JsonLine& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return;
  std::fprintf(file_.get(), "%s\n", line.Text().c_str());
  // Flushed inside the lock, so a line is handed to the system even if the process is killed
  // later.
  std::fflush(file_.get());
}

}  // namespace agent
