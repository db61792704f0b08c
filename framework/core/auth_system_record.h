#pragma once

// The typed wrapper shared by the auth system records (auth origins,
// external auths, MFA and OTP records). Each wraps exactly one record of
// its system collection and is saved and deleted as a model of its own:
// the model operations, the column export and the hook tags are the
// record's, and the record hooks fire for it because it is a RecordProxy.
// Pre-validation refuses a wrapper whose record is missing or belongs to
// another collection, so nothing is written for it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/model.h"
#include "framework/core/record.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {

class App;

class AuthSystemRecord : public Model,
                         public RecordProxy,
                         public DBExporter,
                         public HookTagger,
                         public PreValidator {
 public:
  // The wrapped record, its system collection's name and the text of the
  // pre-validation failure.
  AuthSystemRecord(RecordPtr record, std::string_view collectionName, std::string_view invalidProxyText);

  // RecordProxy.
  [[nodiscard]] RecordPtr ProxyRecord() const override { return record_; }
  void SetProxyRecord(RecordPtr record) override { record_ = std::move(record); }

  // Model, answered by the wrapped record (a wrapper without one is new,
  // with no key and no table).
  [[nodiscard]] bool IsNew() const override;
  [[nodiscard]] std::string LastSavedPK() const override;
  void MarkAsNew() override;
  void MarkAsNotNew() override;
  [[nodiscard]] std::string PK() const override;
  [[nodiscard]] std::string TableName() const override;
  [[nodiscard]] Result<Any::Map> DBExport(App& app) override;
  [[nodiscard]] Result<Any::Map> DBExportChanges(App& app) override;
  [[nodiscard]] std::vector<std::string> HookTags() const override;

  // Fails unless the wrapped record exists and belongs to the system
  // collection.
  [[nodiscard]] Status PreValidate(const Context& ctx, App& app) override;

  // The most used record operations; everything else through ProxyRecord.
  [[nodiscard]] std::string Id() const;
  void SetId(std::string_view id);
  [[nodiscard]] Any Get(std::string_view key) const;
  void Set(std::string_view key, const Any& value);
  [[nodiscard]] std::string GetString(std::string_view key) const;
  [[nodiscard]] types::DateTime GetDateTime(std::string_view key) const;

  // The fields every auth system record has.
  [[nodiscard]] std::string CollectionRef() const { return GetString("collectionRef"); }
  void SetCollectionRef(std::string_view collectionId) { Set("collectionRef", Any(std::string(collectionId))); }
  [[nodiscard]] std::string RecordRef() const { return GetString("recordRef"); }
  void SetRecordRef(std::string_view recordId) { Set("recordRef", Any(std::string(recordId))); }
  [[nodiscard]] types::DateTime Created() const { return GetDateTime("created"); }
  [[nodiscard]] types::DateTime Updated() const { return GetDateTime("updated"); }

 protected:
  // Whether more than `maxElapsed` has passed since "created" (a record
  // without a creation time counts as expired).
  [[nodiscard]] bool createdLongerAgoThan(std::chrono::nanoseconds maxElapsed) const;

 private:
  RecordPtr record_;
  std::string_view collectionName_;
  std::string_view invalidProxyText_;
};

// A new record of the named system collection, taken from the collections
// cache; when the cache lacks it, a record of an unsaved placeholder
// collection, which the wrapper's pre-validation then refuses.
[[nodiscard]] RecordPtr newAuthSystemRecord(App& app, std::string_view collectionName);

}  // namespace qs::core
