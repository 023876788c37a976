// The names velmora's peers see: the form values and header of its requests to the service's
// local API, the JSON keys of the folder records it exchanges with it, and the keys of the
// answer the page receives for each call. Each is written here once; the requests and the
// encoders and decoders use these constants.
#pragma once

namespace tally::desktop::wire {

inline constexpr char kToken[] = "token";  // the session header
inline constexpr char kName[] = "name";
inline constexpr char kPassword[] = "password";
inline constexpr char kPage[] = "page";
inline constexpr char kPageSize[] = "page_size";
inline constexpr char kArchiveId[] = "zip_id";

// A company's folders.
inline constexpr char kUserId[] = "user_id";
inline constexpr char kCompanyId[] = "company_id";
inline constexpr char kWatchFolders[] = "watch_folders";

// The page's answer to a call: {"code":N,"data":"..."}.
inline constexpr char kCode[] = "code";
inline constexpr char kData[] = "data";

}  // namespace tally::desktop::wire
