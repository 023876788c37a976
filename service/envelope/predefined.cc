#include "service/envelope/predefined.h"

#include <vector>

namespace tally::envelope {
namespace {

enum Index : size_t {
#define TALLY_INDEX(name, code, message) k##name,
  TALLY_PREDEFINED_ENVELOPES(TALLY_INDEX)
#undef TALLY_INDEX
      kCount
};

// Built on first use under the language's thread-safe static initialisation; never freed
// (tasks may still answer while the process exits) and never changed.
const std::vector<Response>& Envelopes() {
  static const auto* table = new std::vector<Response>{
#define TALLY_ENTRY(name, code, message) Response{code, message, "", json::Payload()},
      TALLY_PREDEFINED_ENVELOPES(TALLY_ENTRY)
#undef TALLY_ENTRY
  };
  return *table;
}

const std::vector<NamedEnvelope>& Named() {
  static const auto* named = new std::vector<NamedEnvelope>{
#define TALLY_NAMED(name, code, message) NamedEnvelope{#name, Envelopes()[k##name]},
      TALLY_PREDEFINED_ENVELOPES(TALLY_NAMED)
#undef TALLY_NAMED
  };
  return *named;
}

}  // namespace

#define TALLY_DEFINE_PREDEFINED(name, code, message) \
  const Response& name() { return Envelopes()[k##name]; }
TALLY_PREDEFINED_ENVELOPES(TALLY_DEFINE_PREDEFINED)
#undef TALLY_DEFINE_PREDEFINED

std::span<const NamedEnvelope> AllPredefined() { return Named(); }

const Response* FindPredefined(int64_t code) {
  for (const Response& r : Envelopes()) {
    if (r.Code == code) return &r;
  }
  return nullptr;
}

}  // namespace tally::envelope
