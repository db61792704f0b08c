#include "framework/apis/settings_api.h"

#include <memory>
#include <string>
#include <utility>

#include "framework/apis/guards.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/logs_cleanup.h"
#include "framework/core/record_mails.h"
#include "framework/core/settings.h"
#include "framework/forms/apple_client_secret.h"
#include "framework/forms/test_s3_filesystem.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace settings_api_detail {

constexpr std::string_view kSettingsSomethingWrong = "Something went wrong while processing your request.";
// The settings are saved, yet the stored logs they retire are not gone; a
// repeated request tries again.
constexpr std::string_view kLogsCleanupFailedMessage =
    "The settings were saved, but the stored logs could not be cleaned up.";

// Settings inside an answer: always their masked JSON, so no route can
// hand out the SMTP password or an S3 secret.
class SettingsObject final : public AnyObject {
 public:
  explicit SettingsObject(std::shared_ptr<core::Settings> settings) : settings_(std::move(settings)) {}

  [[nodiscard]] std::string_view typeName() const override { return "Settings"; }
  [[nodiscard]] Any toAny() const override {
    auto text = jsonText();
    if (!text) return Any();
    auto value = json::parseAny(*text);
    return value ? std::move(*value) : Any();
  }
  [[nodiscard]] std::string toString() const override { return settings_ ? settings_->String() : ""; }
  [[nodiscard]] std::optional<std::string> jsonText() const override {
    if (!settings_) return std::string("null");
    auto text = settings_->MarshalJSON();
    if (!text) return std::nullopt;
    return std::move(*text);
  }

 private:
  std::shared_ptr<core::Settings> settings_;
};

Any settingsAny(std::shared_ptr<core::Settings> settings) {
  return Any(Any::Object(std::make_shared<const SettingsObject>(std::move(settings))));
}

// A request body merged into a settings clone: the keys it holds replace
// their values, the others (secrets included) stay. The clone belongs to
// this request alone, so it is written without its lock.
class SettingsBody final : public router::BindDestination {
 public:
  explicit SettingsBody(core::Settings& settings) : settings_(settings) {}
  void DescribeFields(router::FormFields&) override {}
  [[nodiscard]] Status UnmarshalJSON(const boost::json::value& document) override {
    QS_ASSIGN_OR_RETURN(std::string text, json::marshal(document));
    return core::unmarshalSettingsRecord(text, settings_);
  }

 private:
  core::Settings& settings_;
};

struct TestEmailBody final : router::BindDestination {
  std::string Email;
  std::string Template;
  std::string Collection;
  void DescribeFields(router::FormFields& f) override {
    f.Field("email", "", Email).Field("template", "", Template).Field("collection", "", Collection);
  }
};

// The answer of a failed check: the field errors when the error is the
// field map itself, else the error's text after "Raw error:".
Error checkFailure(core::RequestEvent& e, std::string_view message, std::string_view rawMessage, const Error& err) {
  if (dynamic_cast<const validation::Errors*>(err.detail()) != nullptr) return e.BadRequestError(message, err);
  std::string text(rawMessage);
  text += " Raw error: \n";
  text += err.message();
  return e.BadRequestError(text);
}

Status settingsList(core::RequestEvent& e) {
  auto clone = e.App->Settings()->Clone();
  if (!clone) return fail(e.InternalServerError(kSettingsSomethingWrong, clone.error()));

  core::SettingsListRequestEvent event;
  event.Req = &e;
  event.Settings = std::move(*clone);
  return e.App->OnSettingsListRequest().Trigger(event, [](core::SettingsListRequestEvent& ev) -> Status {
    return execAfterSuccessTx(true, *ev.Req->App, [req = ev.Req, settings = ev.Settings]() -> Status {
      return req->JSON(200, settingsAny(settings));
    });
  });
}

Status settingsSet(core::RequestEvent& e) {
  auto oldSettings = e.App->Settings()->Clone();
  if (!oldSettings) return fail(e.BadRequestError(kSettingsSomethingWrong, oldSettings.error()));
  auto newSettings = e.App->Settings()->Clone();
  if (!newSettings) return fail(e.BadRequestError(kSettingsSomethingWrong, newSettings.error()));
  SettingsBody body(**newSettings);
  if (auto st = e.BindBody(body); !st) return fail(e.BadRequestError(kLoadFailedMessage, st.error()));

  core::SettingsUpdateRequestEvent event;
  event.Req = &e;
  event.OldSettings = std::move(*oldSettings);
  event.NewSettings = std::move(*newSettings);
  return e.App->OnSettingsUpdateRequest().Trigger(event, [](core::SettingsUpdateRequestEvent& ev) -> Status {
    core::App& app = *ev.Req->App;
    // The save reloads the settings, and the reload cleans the stored logs
    // up for the new retention (maxDays 0: all of them).
    core::LogsCleanupReport cleanup;
    // Stored logs that the new settings retire go before the save: on a
    // disk the logs filled, the save itself needs the room they free.
    const core::LogsConfig newLogs = ev.NewSettings->logs();
    if (auto* base = dynamic_cast<core::BaseApp*>(&app);
        base && newLogs != ev.OldSettings->logs() && newLogs.Validate()) {
      core::cleanupLogs(*base, newLogs);
    }
    if (auto st = app.Save(ev.NewSettings); !st) {
      return fail(ev.Req->BadRequestError("An error occurred while saving the new settings.", st.error()));
    }
    if (cleanup.failure()) {
      return fail(ev.Req->InternalServerError(kLogsCleanupFailedMessage, *cleanup.failure()));
    }
    // The saved values, as the reload after the save left them.
    auto saved = app.Settings()->Clone();
    if (!saved) return fail(ev.Req->InternalServerError("Failed to clone app settings.", saved.error()));
    return execAfterSuccessTx(true, app, [req = ev.Req, settings = std::move(*saved)]() -> Status {
      return req->JSON(200, settingsAny(settings));
    });
  });
}

Status settingsTestS3(core::RequestEvent& e) {
  auto form = forms::NewTestS3Filesystem(e.App);
  if (auto st = e.BindBody(form); !st) return fail(e.BadRequestError(kLoadFailedMessage, st.error()));
  if (auto st = form.Submit(); !st) {
    return fail(checkFailure(e, "Failed to test the S3 filesystem.", "Failed to test the S3 filesystem.", st.error()));
  }
  return e.NoContent(204);
}

Status settingsTestEmail(core::RequestEvent& e) {
  TestEmailBody body;
  if (auto st = e.BindBody(body); !st) return fail(e.BadRequestError(kLoadFailedMessage, st.error()));
  core::TestEmailSend form{e.App, std::move(body.Email), std::move(body.Template), std::move(body.Collection)};
  if (auto st = form.Submit(); !st) {
    return fail(checkFailure(e, "Failed to send the test email.", "Failed to send the test email.", st.error()));
  }
  return e.NoContent(204);
}

Status settingsGenerateAppleClientSecret(core::RequestEvent& e) {
  auto form = forms::NewAppleClientSecretCreate(e.App);
  if (auto st = e.BindBody(form); !st) return fail(e.BadRequestError(kLoadFailedMessage, st.error()));
  auto secret = form.Submit();
  if (!secret) {
    return fail(
        checkFailure(e, "Invalid client secret data.", "Failed to generate client secret.", secret.error()));
  }
  return e.JSON(200, Any(Any::Map{{"secret", Any(std::move(*secret))}}));
}

}  // namespace settings_api_detail

void bindSettingsApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  namespace detail = settings_api_detail;
  auto& group = api.Group("/settings");
  group.Bind(RequireSuperuserAuth());
  group.GET("", detail::settingsList);
  group.PATCH("", detail::settingsSet);
  group.POST("/test/s3", detail::settingsTestS3);
  group.POST("/test/email", detail::settingsTestEmail);
  group.POST("/apple/generate-client-secret", detail::settingsGenerateAppleClientSecret);
}

}  // namespace qs::apis
