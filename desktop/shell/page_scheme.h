// The page's origin: "velmora://app/", served from the page files built into the program (a
// GResource under /cn/velmora/page); nothing is read from disk. The origin never changes, so
// the page's storage in the web view's data folder is found again at every start.
#pragma once

#include <webkit2/webkit2.h>

namespace tally::desktop {

inline constexpr char kPageScheme[] = "velmora";
inline constexpr char kPageOrigin[] = "velmora://app";
inline constexpr char kPageStart[] = "velmora://app/";

// Serves the built-in page under kPageScheme in `context`.
void RegisterPageScheme(WebKitWebContext* context);

// True for an address of the page's own origin.
bool IsPageAddress(const char* uri);

}  // namespace tally::desktop
