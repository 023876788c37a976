// The allow-list of what the page may call on App: each operation by name, with its argument
// types. A call is decoded into those types first; only a call that fits becomes a task, and
// the task's answer is the JSON text the page's promise resolves with. There is no other door
// into the program from the page.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/app/app.h"

namespace tally::desktop {

// A decoded call, ready to run on a worker thread; answers JSON text.
using BoundTask = std::function<std::string()>;

// Decodes `args` (a JSON array) for the operation `name` of `app`. An unknown name, a missing
// or surplus argument, or an argument of another type is an error that names the operation and
// the argument; nothing runs then.
Result<BoundTask> PrepareCall(App& app, std::string_view name, const nlohmann::json& args);

// The names of every operation, in the order they are declared (the page's App object gets
// one method per name).
std::vector<std::string> BoundOperationNames();

// The JSON text the page receives for a ResponsePack: {"code":N,"data":"..."}.
std::string EncodeResponsePack(const ResponsePack& pack);

}  // namespace tally::desktop
