/*
 * Keeps the user's secrets in the Secret Service through libsecret's blocking password calls, one
 * item for each pair of application and account. Every call passes the same schema, so an item is
 * matched by both attributes together. Store files the item in the default collection under a
 * readable label. Read copies the secret out and lets libsecret wipe its own copy, and Forget
 * clears the matching items. Any GError becomes an Error whose text names the operation.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace tally::platform {
namespace {

// Items are found by application and account; the schema name keeps them apart from other
// programs' items in the same keyring.
const SecretSchema* Schema() {
  // Built once on first use as a function-local static. The entry with a null name ends the
  // attribute list. The two named attributes must match the names passed to each call below.
  static const SecretSchema schema = {"cn.velmora.Password",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of `error` and frees it. A call that failed without a GError still gets a
// message, e.g. "secret service: store: unknown error".
Error TakeError(GError* error, const char* what) {
  std::string text = std::string(what) + ": ";
  text += error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return MakeError(text);
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string application) : application_(std::move(application)) {}

  Status Store(const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = application_ + " password for " + account;
    // The attribute list after `&error` is name/value pairs closed by nullptr. The label is only
    // shown to the user; items are found by the attributes, so storing again for the same account
    // replaces the item.
    gboolean ok = secret_password_store_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "application", application_.c_str(), "account", account.c_str(), nullptr);
    if (!ok) return TakeError(error, "secret service: store");
    return Ok();
  }

  Result<std::string> Read(const std::string& account) override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(Schema(), nullptr, &error, "application", application_.c_str(),
                                    "account", account.c_str(), nullptr);
    // The lookup returns null both when it fails and when nothing is stored, so only `error` tells
    // them apart. Nothing stored reads as empty text, the same as an empty secret.
    if (error != nullptr) return TakeError(error, "secret service: read");
    if (secret == nullptr) return std::string();
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  Status Forget(const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "application", application_.c_str(),
                               "account", account.c_str(), nullptr);
    // Clearing when no item matches sets no error, which keeps "nothing stored is not an error".
    if (error != nullptr) return TakeError(error, "secret service: forget");
    return Ok();
  }

 private:
  const std::string application_;
};

}  // namespace

std::unique_ptr<SecretStore> NewSecretStore(const std::string& application) {
  return std::make_unique<LibsecretStore>(application);
}

}  // namespace tally::platform
