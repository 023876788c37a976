// The names the service's peers see: the JSON keys of every record and envelope it reads or
// writes, the form values and headers of the local API's requests, and the fields of its
// requests to the platform. Each is written here once; encoders, decoders and handlers use
// these constants, so an odd spelling the peers expect ("emailbox", "passwd", "requestid",
// a capital "Status" in a company record) lives in this file only.
#pragma once

namespace tally::wire {

// Envelope of every answer: {"code":..,"msg":..,"requestid":..,"data":..}.
inline constexpr char kCode[] = "code";
inline constexpr char kMessage[] = "msg";
inline constexpr char kRequestId[] = "requestid";
inline constexpr char kData[] = "data";

// Users and their companies.
inline constexpr char kId[] = "id";
inline constexpr char kUserId[] = "user_id";
inline constexpr char kPlatformUserId[] = "external_id";  // a user's id on the platform
inline constexpr char kName[] = "name";
inline constexpr char kUserName[] = "user_name";  // in a company record
inline constexpr char kUsername[] = "username";   // in a user record
inline constexpr char kIcon[] = "icon";
inline constexpr char kTelephone[] = "telephone";
inline constexpr char kEmail[] = "emailbox";
inline constexpr char kToken[] = "token";  // also the local API's session header
inline constexpr char kStatus[] = "status";
inline constexpr char kCompanyStatus[] = "Status";  // a company record's status
inline constexpr char kCompanyList[] = "company_list";
inline constexpr char kLocalCompanyList[] = "CompanyList";  // the desktop's user record
inline constexpr char kCompanyId[] = "company_id";
inline constexpr char kCompanyName[] = "company_name";
inline constexpr char kProjectId[] = "project_id";
inline constexpr char kSignature[] = "sig";  // a company's upload signature
inline constexpr char kTaxCode[] = "tax_code";
inline constexpr char kCreateTime[] = "create_time";
inline constexpr char kStartTime[] = "start_time";
inline constexpr char kEndTime[] = "end_time";

// Watched folders.
inline constexpr char kWatchFolder[] = "watch_folder";
inline constexpr char kWatchFolders[] = "watch_folders";
inline constexpr char kFolder[] = "folder";
inline constexpr char kResult[] = "result";
inline constexpr char kSuccess[] = "success";

// Archives and their files.
inline constexpr char kArchiveId[] = "zip_file_id";  // the archive a file row belongs to
inline constexpr char kFileName[] = "file_name";
inline constexpr char kSize[] = "size";
inline constexpr char kFileTime[] = "file_time";
inline constexpr char kExtType[] = "ext_type";
inline constexpr char kUrl[] = "url";
inline constexpr char kUploadTime[] = "upload_time";
inline constexpr char kDescription[] = "description";  // also a release notice's
inline constexpr char kFileNumber[] = "file_number";
inline constexpr char kJobsDone[] = "jobs_done";
inline constexpr char kJobsFailed[] = "jobs_failed";
inline constexpr char kJobsIgnored[] = "jobs_ignored";

// A release notice of the platform.
inline constexpr char kVersion[] = "version";
inline constexpr char kNewVersion[] = "new_version";
inline constexpr char kForceUpdate[] = "force_update";
inline constexpr char kPageUrl[] = "page_url";
inline constexpr char kReleaseTime[] = "release_time";

// Form values of the local API's requests.
inline constexpr char kPassword[] = "password";
inline constexpr char kPage[] = "page";
inline constexpr char kPageSize[] = "page_size";
inline constexpr char kArchiveIdArg[] = "zip_id";

// Secrets masked in logged JSON, besides token, password and sig.
inline constexpr char kTicket[] = "ticket";

// The service's requests to the platform.
inline constexpr char kClientVersion[] = "client_version";  // header
inline constexpr char kPlatformPassword[] = "passwd";
inline constexpr char kDevice[] = "device";
inline constexpr char kTimeStamp[] = "time_stamp";
inline constexpr char kUploadSignature[] = "signature";
inline constexpr char kBatchNo[] = "batchNo";
inline constexpr char kBatchIndex[] = "batchIndex";
inline constexpr char kBatchTotal[] = "batchTotal";
inline constexpr char kUploadFile[] = "files";  // the multipart part of the invoice file

}  // namespace tally::wire
