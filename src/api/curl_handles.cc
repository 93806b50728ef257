#include "api/curl_handles.h"

namespace qm::api::internal {

void HeaderList::Add(const std::string& name, const std::string& value) {
  const std::string line = value.empty() ? name + ";" : name + ": " + value;
  AddRaw(line.c_str());
}

void HeaderList::AddRaw(const char* line) {
  // curl_slist_append copies the line; on failure it returns null and leaves the list.
  if (curl_slist* grown = curl_slist_append(list_.get(), line)) {
    list_.release();
    list_.reset(grown);
  }
}

HandlePool::Lease::~Lease() {
  if (!handle_) return;
  curl_easy_reset(handle_.get());
  pool_.Give(std::move(handle_));
}

HandlePool::Lease HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      EasyHandle h = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(h));
    }
  }
  return Lease(*this, EasyHandle(curl_easy_init()));
}

void HandlePool::Give(EasyHandle h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(h));
      return;
    }
  }
  h.reset();  // a surplus handle closes its connections outside the lock
}

}  // namespace qm::api::internal
