// Owning wrappers for the curl objects of the request routine, and the pool of idle
// easy handles that keeps connections alive between requests.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::api::internal {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A request's header lines, freed with the list.
class HeaderList {
 public:
  // Adds "Name: value"; an empty value is sent as an empty header ("Name;" in
  // curl's syntax, where "Name:" would delete the header instead).
  void Add(const std::string& name, const std::string& value);
  // Adds a line as curl takes it ("Expect:" removes curl's own Expect header).
  void AddRaw(const char* line);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

// Idle easy handles. Each keeps its own live connections, so handing the most
// recently used handle out first reuses a warm connection. Thread-safe; the lock is
// held only while a handle is taken or given back.
class HandlePool {
 public:
  // A handle on loan: reset (so that nothing points into a finished request's
  // frame) and given back to the pool when the lease ends.
  class Lease {
   public:
    Lease(HandlePool& pool, EasyHandle h) : pool_(pool), handle_(std::move(h)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.get(); }
    explicit operator bool() const { return handle_ != nullptr; }

   private:
    HandlePool& pool_;
    EasyHandle handle_;
  };

  // Keeps at most `max_idle` handles; more are cleaned up when given back.
  explicit HandlePool(size_t max_idle) : max_idle_(max_idle) {}

  // An idle handle, or a new one; a null lease when curl cannot make one.
  Lease Take();

 private:
  void Give(EasyHandle h);

  std::mutex mu_;
  std::vector<EasyHandle> idle_;
  size_t max_idle_;
};

}  // namespace qm::api::internal
