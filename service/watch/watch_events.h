// Event kinds of the folder watcher and their log texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/folder_notifier.h"

namespace tally::watch {

// A set of platform::FolderEventKind bits.
using EventKinds = uint32_t;

// The members' upper-case names in the order CREATE, REMOVE, WRITE, RENAME, CHMOD, joined by
// "|" ("CREATE|WRITE"); the empty set is "".
std::string KindsText(EventKinds kinds);

// An event as log lines show it: the kinds left-aligned in 13 characters, a space, the path
// quoted ("CREATE        \"/in/a.zip\"").
std::string EventText(std::string_view path, EventKinds kinds);

// A settle time as log lines show it: "3s", "250ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace tally::watch
