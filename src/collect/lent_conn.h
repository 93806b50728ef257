// A pool connection borrowed for one read and given back when the read ends,
// however it ends (the pool lends it to the other reads in between).
//
//   LentConn conn(pool_);
//   if (std::optional<Error> err = conn->Err()) { ... could not read ... }
//   conn->Send(...);
#pragma once

#include "redis/pool.h"

namespace qm::collect {

class LentConn {
 public:
  explicit LentConn(redis::Pool& pool) : conn_(pool.Get()) {}
  ~LentConn() { (void)conn_->Close(); }
  LentConn(const LentConn&) = delete;
  LentConn& operator=(const LentConn&) = delete;

  redis::Conn& operator*() const { return *conn_; }
  redis::Conn* operator->() const { return conn_.get(); }

 private:
  redis::ConnPtr conn_;  // never null: Pool::Get lends an error connection at worst
};

}  // namespace qm::collect
