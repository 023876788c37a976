#include "service/http/connection_table.h"

#include <boost/asio/post.hpp>
#include <cstdio>

#include "common/log.h"

namespace tally::httpd::internal {

ConnectionSlot::~ConnectionSlot() {
  if (table_) table_->Remove(this);
}

std::shared_ptr<ConnectionSlot> ConnectionTable::Admit(const std::shared_ptr<TlsStream>& stream) {
  auto slot = std::shared_ptr<ConnectionSlot>(new ConnectionSlot());
  MutexLock lock(&mu_);
  if (slots_.size() - closing_ >= cap_) {
    ConnectionSlot* victim = nullptr;
    for (ConnectionSlot* s : slots_) {
      if (!s->closing_ && !s->established_) {
        victim = s;
        break;
      }
    }
    for (auto it = slots_.begin(); victim == nullptr && it != slots_.end(); ++it) {
      if (!(*it)->closing_ && (*it)->Idle()) victim = *it;
    }
    if (!full_noted_) {
      // Standard error, as for other connection-level events: a flood must not fill the log.
      std::fprintf(stderr, "%shttp: %zu connections open, as many as the listener takes\n",
                   Log::DatePrefix().c_str(), slots_.size());
      full_noted_ = true;
    }
    if (victim == nullptr) return nullptr;
    CloseToMakeRoom(victim);
  }
  slot->table_ = shared_from_this();
  slot->stream_ = stream;
  slot->executor_ = stream->get_executor();
  slot->self_ = slot;
  slot->pos_ = slots_.insert(slots_.end(), slot.get());
  return slot;
}

void ConnectionTable::CloseToMakeRoom(ConnectionSlot* slot) {
  slot->closing_ = true;
  ++closing_;
  // Only weak handles cross over: the connection may end before this runs, and its last
  // reference must not be dropped here, under mu_.
  boost::asio::post(slot->executor_, [self = shared_from_this(), weak_slot = slot->self_,
                                      weak_stream = slot->stream_] {
    std::shared_ptr<ConnectionSlot> s = weak_slot.lock();
    std::shared_ptr<TlsStream> stream = weak_stream.lock();
    if (!s || !stream) return;
    if (!s->Idle()) {
      // A request arrived meanwhile: it is served, and the table stays one over its cap until
      // a connection ends.
      MutexLock lock(&self->mu_);
      if (s->closing_) {
        s->closing_ = false;
        --self->closing_;
      }
      return;
    }
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
}

void ConnectionTable::Remove(ConnectionSlot* slot) {
  MutexLock lock(&mu_);
  slots_.erase(slot->pos_);
  if (slot->closing_) --closing_;
  if (slots_.size() < cap_) full_noted_ = false;
}

size_t ConnectionTable::size() const {
  MutexLock lock(&mu_);
  return slots_.size();
}

}  // namespace tally::httpd::internal
