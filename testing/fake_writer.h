/*
 * Write only queues bytes; Flush moves them to streamed, counts the call and freezes the status,
 * so a test can tell queued output from sent output. The string behind body() is kept apart from
 * both and is not copied into streamed. Header names are compared with ASCII letters lowered, and
 * headers keeps duplicates in the order added.
 */
#pragma once

// An in-memory ResponseWriter for handler and middleware unit tests: records
// status, headers, body and what was streamed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.h"

namespace kelvra::testing {

class FakeWriter : public server::ResponseWriter {
 public:
  void SetStatus(int status) override {
    if (!started_) status_ = status;
  }
  int status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    // Dropping every entry of that name first leaves exactly one, now last in the vector.
    DelHeader(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(std::string(name), std::string(value));
  }
  void DelHeader(std::string_view name) override {
    std::erase_if(headers, [&](const auto& h) { return fold(h.first) == fold(name); });
  }
  std::string_view GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      // The first match wins. The view points into headers, so a later header change can
      // invalidate it.
      if (fold(k) == fold(name)) return v;
    }
    return {};
  }
  std::string& body() override { return body_; }
  Status Write(std::string_view data) override {
    pending_.append(data);
    return Status();
  }
  Status Flush() override {
    started_ = true;
    streamed += pending_;
    pending_.clear();
    ++flushes;
    return Status();
  }
  bool Started() const override { return started_; }
  void Abort() override { aborted = true; }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (fold(h.first) == fold(name)) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  std::string streamed;
  int flushes = 0;
  bool aborted = false;

 private:
  static std::string fold(std::string_view s) {
    std::string o(s);
    for (char& c : o) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return o;
  }
  int status_ = 200;
  std::string body_;
  std::string pending_;
  bool started_ = false;
};

}  // namespace kelvra::testing
