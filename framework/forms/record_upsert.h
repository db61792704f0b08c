#pragma once

// The record upsert form: carries the data of a create or update request
// into a record and saves it. Beyond the collection's access rules it is
// the one place that decides what a caller may write: which submitted keys
// reach the record, whether hidden fields may be set, whether an auth
// record's e-mail and verified flag may change, and when a password change
// needs its confirmation and the old password.
//
// Calling order of the record endpoints: NewRecordUpsert; GrantSuperuserAccess
// for a superuser (Load reads that level, so it comes first); Load with the
// request data; GrantManagerAccess when the manage rule admits the caller;
// then SetApp / SetRecord with the hook event's app and record, and Submit.
//
// One form per request; it is never shared between threads.

#include <string>

#include "framework/core/context.h"
#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::forms {

class RecordUpsert {
 public:
  enum class Access { Default = 0, Manager = 1, Superuser = 2 };

  RecordUpsert(core::AppPtr app, core::RecordPtr record);

  void SetApp(core::AppPtr app) { app_ = std::move(app); }
  void SetRecord(core::RecordPtr record) { record_ = std::move(record); }
  // The context of the save (deadline and cancellation); background by
  // default.
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

  [[nodiscard]] const core::RecordPtr& Record() const { return record_; }

  // The access level only rises: a manager grant never lowers a superuser.
  void GrantManagerAccess();
  void GrantSuperuserAccess() { access_ = Access::Superuser; }
  // Manager or superuser.
  [[nodiscard]] bool HasManageAccess() const { return access_ != Access::Default; }
  [[nodiscard]] Access access() const { return access_; }

  // Copies the allowed keys of `data` into the record; never fails.
  // "expand" is skipped; for an auth collection "password",
  // "passwordConfirm" and "oldPassword" are kept as texts in the form
  // (values that are not texts become "") and only "password" also goes
  // to the record. Keys that name no field are ignored. Below superuser
  // access a hidden field keeps its stored value, except the "password"
  // of an auth collection.
  void Load(const Any::Map& data);

  // The form's own checks (auth collections only), then the save through
  // the model chain: the form's validation errors keyed "email",
  // "verified", "password", "passwordConfirm" and "oldPassword", else the
  // save's error unchanged. Nothing is written when the form's checks fail.
  [[nodiscard]] Status Submit();

 private:
  // Whether the password rules apply to this submit: off when the
  // record's password was set by other code after Load, or when a new
  // record already carries only a hash.
  [[nodiscard]] bool passwordRulesApply() const;
  [[nodiscard]] Status validateFormFields() const;

  core::Context ctx_;
  core::AppPtr app_;
  core::RecordPtr record_;
  Access access_ = Access::Default;
  std::string password_;
  std::string passwordConfirm_;
  std::string oldPassword_;
};

[[nodiscard]] RecordUpsert NewRecordUpsert(core::AppPtr app, core::RecordPtr record);

}  // namespace qs::forms
