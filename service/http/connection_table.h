// Internal to the HTTPS servers: the open connections of one listener, kept under its cap.
//
// A listener that is full still takes a new client: it closes the oldest connection that has
// not finished its TLS handshake, else the oldest one that is serving no request, and only
// when every connection is serving one does it close the newcomer instead. So connections that
// sit idle (opened and never used, or kept alive and forgotten) cannot lock the API out.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>

#include "common/mutex.h"
#include "service/http/connection.h"

namespace tally::httpd::internal {

class ConnectionTable;

// One accepted connection's entry. The connection holds it for its whole life; releasing it
// takes the entry out of the table. The state calls are made on the connection's strand.
class ConnectionSlot {
 public:
  ~ConnectionSlot();

  // The TLS handshake is done.
  void HandshakeDone() { established_ = true; }
  // A request is being served: its handler runs or its answer is on its way. A connection
  // with a request in hand is never closed to make room.
  void RequestStarted() { ++requests_; }
  void RequestEnded() { --requests_; }

  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  friend class ConnectionTable;
  ConnectionSlot() = default;

  bool Idle() const { return !established_ || requests_ == 0; }

  std::shared_ptr<ConnectionTable> table_;
  std::weak_ptr<ConnectionSlot> self_;
  std::weak_ptr<TlsStream> stream_;
  TlsStream::executor_type executor_;         // the connection's strand
  // Guarded by the table's mutex (table_->mu_, which the analysis cannot name from the table's
  // own members; the table reaches a slot only under it).
  std::list<ConnectionSlot*>::iterator pos_;
  bool closing_ = false;
  std::atomic<bool> established_{false};
  std::atomic<int> requests_{0};
};

// Thread-safe. Lives as long as the last slot.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // `cap`: connections open at once, 1 or more.
  explicit ConnectionTable(size_t cap) : cap_(cap) {}

  // Enters a newly accepted connection, making room as the header says. Nothing when the
  // table is full of connections that are serving requests; the caller closes the newcomer.
  std::shared_ptr<ConnectionSlot> Admit(const std::shared_ptr<TlsStream>& stream);

  // Connections in the table, those being closed to make room included.
  size_t size() const;

 private:
  friend class ConnectionSlot;
  void Remove(ConnectionSlot* slot) EXCLUDES(mu_);
  // Closes the connection of `slot` on its own strand, unless it has started a request
  // meanwhile.
  void CloseToMakeRoom(ConnectionSlot* slot) REQUIRES(mu_);

  const size_t cap_;
  mutable Mutex mu_;  // also guards every slot's pos_ and closing_
  std::list<ConnectionSlot*> slots_ GUARDED_BY(mu_);  // oldest first
  size_t closing_ GUARDED_BY(mu_) = 0;                // slots asked to close, not yet gone
  bool full_noted_ GUARDED_BY(mu_) = false;  // the cap has been noted on standard error
};

}  // namespace tally::httpd::internal
