#pragma once

// The events of the API's request hooks. Each has its own handler chain
// (its own Next) and refers to the request event of the request it belongs
// to, through which a handler answers, reads the request or reaches (and
// may replace) the app. The request event outlives every hook fired for
// it.
//
// Events that name a collection are tagged with its id and name; those
// that name only a record with the record's collection name and id.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/events.h"
#include "framework/core/internal_request.h"
#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/hook/event.h"

namespace qs::subscriptions {
class Client;
struct Message;
}  // namespace qs::subscriptions
namespace qs::search {
struct Result;
}
namespace qs::auth {
class Provider;
struct AuthUser;
}  // namespace qs::auth

namespace qs::core {

class RequestEvent;
class Settings;
class OTP;

// The part every request hook event shares: the request event.
struct RequestHookEvent : hook::Event {
  RequestEvent* Req = nullptr;
};

// A request event about one collection (and maybe one of its records).
struct CollectionRequestHookEvent : RequestHookEvent {
  CollectionPtr Collection;

  [[nodiscard]] std::vector<std::string> Tags() const { return collectionEventTags(Collection.get()); }
};

// --- Records and files ---

struct RecordsListRequestEvent : CollectionRequestHookEvent {
  std::vector<RecordPtr> Records;
  std::shared_ptr<search::Result> Result;
};

// View, create, update and delete of one record.
struct RecordRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct FileTokenRequestEvent : RequestHookEvent {
  RecordPtr Record;  // the auth record the token is for
  std::string Token;

  [[nodiscard]] std::vector<std::string> Tags() const { return recordEventTags(Record.get()); }
};

struct FileDownloadRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
  FieldPtr FileField;
  std::string ServedPath;
  std::string ServedName;
  std::optional<Error> ThumbError;
};

// --- Record authentication ---

struct RecordAuthRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
  std::string Token;
  Any Meta;
  std::string AuthMethod;
};

struct RecordAuthWithPasswordRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;  // null when no record matched the identity
  std::string Identity;
  std::string IdentityField;
  std::string Password;
};

struct RecordAuthWithOAuth2RequestEvent : CollectionRequestHookEvent {
  std::string ProviderName;
  std::shared_ptr<auth::Provider> ProviderClient;
  RecordPtr Record;  // null when no linked record was found
  std::shared_ptr<auth::AuthUser> OAuth2User;
  Any::Map CreateData;
  bool IsNewRecord = false;
};

struct RecordAuthRefreshRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct RecordRequestPasswordResetRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct RecordConfirmPasswordResetRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct RecordRequestVerificationRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct RecordConfirmVerificationRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
};

struct RecordRequestEmailChangeRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
  std::string NewEmail;
};

struct RecordConfirmEmailChangeRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
  std::string NewEmail;
};

struct RecordCreateOTPRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;      // null when no record has the e-mail
  std::string Password;  // the new code; handlers may replace it
};

struct RecordAuthWithOTPRequestEvent : CollectionRequestHookEvent {
  RecordPtr Record;
  std::shared_ptr<core::OTP> OTP;
};

// --- Administration ---

struct CollectionsListRequestEvent : RequestHookEvent {
  std::vector<CollectionPtr> Collections;
  std::shared_ptr<search::Result> Result;
};

// View, create, update and delete of one collection.
struct CollectionRequestEvent : CollectionRequestHookEvent {};

struct CollectionsImportRequestEvent : RequestHookEvent {
  std::vector<Any::Map> CollectionsData;
  bool DeleteMissing = false;
};

struct SettingsListRequestEvent : RequestHookEvent {
  std::shared_ptr<core::Settings> Settings;  // a clone of the live settings
};

struct SettingsUpdateRequestEvent : RequestHookEvent {
  std::shared_ptr<core::Settings> OldSettings;
  std::shared_ptr<core::Settings> NewSettings;
};

// --- Batch and realtime ---

struct BatchRequestEvent : RequestHookEvent {
  std::vector<InternalRequest> Batch;
};

struct RealtimeConnectRequestEvent : RequestHookEvent {
  std::shared_ptr<subscriptions::Client> Client;
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(5)};
  std::chrono::milliseconds MaxTimeout{std::chrono::minutes(30)};
};

struct RealtimeMessageEvent : RequestHookEvent {
  std::shared_ptr<subscriptions::Client> Client;
  std::shared_ptr<subscriptions::Message> Message;
};

struct RealtimeSubscribeRequestEvent : RequestHookEvent {
  std::shared_ptr<subscriptions::Client> Client;
  std::vector<std::string> Subscriptions;
};

}  // namespace qs::core
