// The names velmora's peer, the service's local API, sees: the form values and header of its
// requests and the JSON keys of the folder records it exchanges. Each is written here once;
// the requests and the records' encoders and decoders use these constants.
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

}  // namespace tally::desktop::wire
