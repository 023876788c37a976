#include "service/store/schema.h"

#include "service/store/statement.h"

namespace tally::store {
namespace {

// After the table, the sequence of userinfo is set back to 32: once a user row exists, the
// next user row gets an id of at least 33. On a new database the sequence row does not exist
// yet and the update changes nothing.
constexpr char kUserInfo[] = R"sql(PRAGMA foreign_keys = false;
CREATE TABLE IF NOT EXISTS "userinfo" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" VARCHAR NOT NULL,
  "username" VARCHAR DEFAULT '',
  "icon" VARCHAR,
  "telephone" VARCHAR DEFAULT '',
  "emailbox" VARCHAR,
  "create_time" DATE,
  "external_id" INTEGER,
  "status" integer DEFAULT 0,
  "token" varchar DEFAULT ''
);
UPDATE "sqlite_sequence" SET seq = 32 WHERE name = 'userinfo';
PRAGMA foreign_keys = true;
)sql";

constexpr char kCompanyInfo[] = R"sql(PRAGMA foreign_keys = false;
CREATE TABLE IF NOT EXISTS "companyinfo" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "create_time" DATE,
  "name" VARCHAR NOT NULL DEFAULT '',
  "company_id" INTEGER NOT NULL DEFAULT 0,
  "tax_code" VARCHAR DEFAULT '',
  "user_id" INTEGER DEFAULT 0,
  "watch_folder" varchar DEFAULT '',
  "sig" varchar DEFAULT '',
  "status" integer DEFAULT 0,
  "company_name" varchar DEFAULT ''
);
PRAGMA foreign_keys = true;
)sql";

constexpr char kSystemSetting[] = R"sql(PRAGMA foreign_keys = false;
CREATE TABLE IF NOT EXISTS "systemsetting" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "create_time" DATE NOT NULL,
  "version" VARCHAR,
  "sqlite_encrypt" VARCHAR,
  "sqlite_name" VARCHAR,
  "rpa_ticket" VARCHAR,
  "rpa_ticket_expired" DATE,
  "rpa_version" VARCHAR,
  "user_id" INTEGER
);
PRAGMA foreign_keys = true;
)sql";

constexpr char kFilesInfo[] = R"sql(PRAGMA foreign_keys = false;
CREATE TABLE IF NOT EXISTS "filesinfo" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "create_time" DATE,
  "zip_file_id" integer DEFAULT 0,
  "file_name" varchar NOT NULL DEFAULT '',
  "size" integer,
  "file_time" DATE DEFAULT NULL,
  "ext_type" varchar DEFAULT '',
  "user_id" integer NOT NULL,
  "company_id" integer NOT NULL,
  "url" VARCHAR DEFAULT '',
  "upload_time" DATE DEFAULT NULL,
  "description" VARCHAR DEFAULT '',
  "file_sum" VARCHAR DEFAULT '',
  "file_number" INTEGER DEFAULT 0,
  "company_name" varchar DEFAULT '',
  "status" integer DEFAULT 0
);
CREATE INDEX IF NOT EXISTS "total_number"
ON "filesinfo" (
  "user_id" ASC,
  "zip_file_id" ASC
);
PRAGMA foreign_keys = true;
)sql";

// The batch number an archive's uploads were sent under, kept so that uploads resumed after a
// restart join the batch the platform has already seen part of.
constexpr char kUploadBatch[] = R"sql(CREATE TABLE IF NOT EXISTS "uploadbatch" (
  "zip_file_id" INTEGER NOT NULL PRIMARY KEY,
  "batch_no" VARCHAR NOT NULL
);
)sql";

}  // namespace

const std::vector<std::string>& SchemaScripts() {
  static const auto* scripts = new std::vector<std::string>{kUserInfo, kCompanyInfo,
                                                            kSystemSetting, kFilesInfo, kUploadBatch};
  return *scripts;
}

Status AddOwnerColumns(Database& db) {
  bool present = false;
  {
    Result<Lease> lease = db.Read();
    if (!lease) return lease.error();
    Result<Statement> st = Statement::Prepare(lease->get(), "PRAGMA table_info(companyinfo)");
    if (!st) return st.error();
    while (true) {
      Result<bool> row = st->Step();
      if (!row) return row.error();
      if (!*row) break;
      std::string name;
      RowReader r(*st);
      r.Text("name", name);
      if (name == "owner_uid") present = true;
    }
  }
  if (present) return Ok();
  return db.Exec(
      "ALTER TABLE companyinfo ADD COLUMN owner_uid INTEGER NOT NULL DEFAULT -1;"
      "ALTER TABLE companyinfo ADD COLUMN owner_gid INTEGER NOT NULL DEFAULT -1;");
}

}  // namespace tally::store
