// The allow-list of what the page may call on App: each operation by name, with its argument
// types, as service/api/local_api.json declares them (the table is made from it at build time,
// and the build fails when an App method does not fit its entry). A call is decoded into those
// types first; only a call that fits becomes a task, and the task's answer is the reply the
// page's promise settles with. There is no other door into the program from the page.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/app/app.h"

namespace tally::desktop {

// A decoded call, ready to run on a worker thread. It answers the reply as JSON text, which the
// bridge hands to the page as one value (parsed once, by the page's engine):
//   {"value": V}                                            the promise resolves with V
//   {"error": {"kind": K, "status": S, "message": M}}       it rejects with a BridgeError
using BoundTask = std::function<std::string()>;

// Decodes `args` (a JSON array) for the operation `name` of `app`. An unknown name, a missing
// or surplus argument, or an argument of another type is an error that names the operation and
// the argument; nothing runs then (the page's promise rejects with kind "refused").
Result<BoundTask> PrepareCall(App& app, std::string_view name, const nlohmann::json& args);

// The names of every operation, in the order they are declared (the page's App object gets
// one method per name).
std::vector<std::string> BoundOperationNames();

// The reply of the forwarded operation `op` for what the service answered: the service's
// envelope itself as the value when it answered HTTP 200 with a JSON object; otherwise an
// error of kind "unreachable" (no answer arrived; status 500), "status" (another HTTP status;
// that status) or "malformed" (HTTP 200 with a body that is not a JSON object; status 200).
std::string EnvelopeReply(std::string_view op, const ResponsePack& pack);

}  // namespace tally::desktop
