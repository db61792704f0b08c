/*
 * Turns HTTP requests on collection definitions into calls on the app, and app results into JSON
 * answers. A hooked handler parses or looks up its input, puts it on an event and triggers the
 * hook; the final callback then works on the event's data, so earlier handlers' edits take effect.
 * View and delete give the event a copy of the cached collection, update loads a mutable one, and
 * create builds a new one. Truncate, scaffolds and the dry run fire no request hook and answer
 * directly. Failures come back as API errors, while success answers of hooked routes go through
 * execAfterSuccessTx.
 */
#include "framework/apis/collection_api.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/apis/guards.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/search/provider.h"
#include "framework/tools/search/simple_field_resolver.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace collection_api_detail {

constexpr std::string_view kCollectionNotFound = "The requested resource wasn't found.";
constexpr std::string_view kSomethingWentWrong = "Something went wrong while processing your request.";
constexpr std::string_view kInvalidData = "Failed to load the submitted data due to invalid formatting.";
constexpr std::string_view kScaffoldIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kDryRunSampleSize = 10;
// A query of 5001 letters is refused by DryRunViewForm::Validate before it reaches DryRunView.
constexpr size_t kDryRunMaxQueryLength = 5000;

// A collection inside an answer: written as its public JSON (secrets left
// out, members in their fixed order) when the answer goes out, so changes
// a hook handler makes to the event's collection are what the client sees.
class CollectionObject final : public AnyObject {
 public:
  explicit CollectionObject(core::CollectionPtr collection) : collection_(std::move(collection)) {}

  [[nodiscard]] std::string_view typeName() const override { return "Collection"; }
  [[nodiscard]] Any toAny() const override { return collection_ ? collection_->toAny() : Any(); }
  [[nodiscard]] std::string toString() const override { return collection_ ? collection_->String() : ""; }
  // A missing collection is written as the JSON word null, while a marshalling error gives
  // nullopt, so the two cases stay distinct for the caller.
  [[nodiscard]] std::optional<std::string> jsonText() const override {
    if (!collection_) return std::string("null");
    auto text = collection_->MarshalJSON();
    if (!text) return std::nullopt;
    return std::move(*text);
  }

 private:
  // Shared with the event, not copied. A copy taken here would freeze the answer before the hook
  // handlers had run.
  core::CollectionPtr collection_;
};

Any collectionAny(core::CollectionPtr collection) {
  return Any(Any::Object(std::make_shared<const CollectionObject>(std::move(collection))));
}

// The request body read over a collection: a JSON body (or a form's
// "@jsonPayload") changes the keys it holds and keeps the others.
class CollectionBody final : public router::BindDestination {
 public:
  explicit CollectionBody(core::Collection& collection) : collection_(collection) {}
  // No form field is declared, so a plain form value has no target here; the collection changes
  // only through UnmarshalJSON.
  void DescribeFields(router::FormFields&) override {}
  // Turns the parsed document back into text because the collection reads its definition from
  // text. An error from either step ends as the kInvalidData answer of create or update.
  [[nodiscard]] Status UnmarshalJSON(const boost::json::value& document) override {
    QS_ASSIGN_OR_RETURN(std::string text, json::marshal(document));
    return collection_.UnmarshalJSON(text);
  }

 private:
  // A plain reference, so the collection must outlive this object. Create and update hold it in a
  // local pointer and move that into the event only after BindBody has returned.
  core::Collection& collection_;
};

// The first reading of a create body: which kind of collection to start
// from.
struct CollectionTypeData final : router::BindDestination {
  std::string Type;
  std::string Name;
  // The other keys of the body are left alone here; CollectionBody picks them up when the same
  // body is bound a second time.
  void DescribeFields(router::FormFields& f) override { f.Field("type", "", Type).Field("name", "", Name); }
};

// Definitions stay loose maps while binding, so their content is judged later by
// ImportCollections. {"collections":5} already fails to bind, whereas [{"name":"bad name!"}]
// binds, passes Validate and is refused by the import itself.
struct CollectionsImportForm final : router::BindDestination {
  std::vector<Any::Map> Collections;
  bool DeleteMissing = false;
  void DescribeFields(router::FormFields& f) override {
    f.Field("collections", "", Collections).Field("deleteMissing", "", DeleteMissing);
  }
  [[nodiscard]] Status Validate() const {
    validation::Errors errs;
    // The empty Any makes the required rule fail, so a body without the key and one with [] both
    // report validation_required under "collections".
    if (Collections.empty()) validation::setIf(errs, "collections", validation::required(Any()));
    return validation::toStatus(errs);
  }
};

struct DryRunViewForm final : router::BindDestination {
  std::string Query;
  void DescribeFields(router::FormFields& f) override { f.Field("query", "", Query); }
  [[nodiscard]] Status Validate() const {
    validation::Errors errs;
    // An absent query leaves the string empty and fails the required rule; 5001 letters pass that
    // rule and fail the length rule. One error is kept for the key.
    validation::setIf(errs, "query", validation::firstFailure({
                                         [&] { return validation::required(Any(Query)); },
                                         [&] { return validation::length(Any(Query), 0, kDryRunMaxQueryLength); },
                                     }));
    return validation::toStatus(errs);
  }
};

// A failed read or validation of a form body: an API error raised while
// reading (an unsupported content type, say) is answered as it is.
Error formError(core::RequestEvent& e, std::string_view message, const Error& err) {
  // The raw error stands first in the list, so it wins when it is an API error already. An import
  // sent as text/plain therefore answers "Unsupported Content-Type.", while {"collections":5} gets
  // the general load message.
  return firstApiError({err, e.BadRequestError(message, err)});
}

// "<message> Raw error: \n<text>" without data, or `message` with the
// field errors when `err` carries them.
Error saveError(core::RequestEvent& e, std::string_view message, const Error& err) {
  // Field errors must travel as data so that a client can match them to its inputs: a create
  // without a name answers data.name.code = validation_required. Other errors belong to no field,
  // so their text goes into the message.
  if (validation::asErrors(err)) return e.BadRequestError(message, err);
  std::string text(message);
  text += " Raw error: \n";
  text += err.message();
  return e.BadRequestError(text);
}

// The request's query parameters encoded again (pairs that did not parse
// are dropped), as the list provider reads them.
std::string encodedQuery(const router::Request& request) {
  std::string out;
  // A key with several values is written once per value, so a=1 and a=2 become "a=1&a=2". Encoding
  // both sides keeps an "&" inside a filter such as system=false && name!='users' from splitting
  // the parameter when the provider parses the string.
  for (const auto& [key, values] : request.Query()) {
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += textfmt::percentEncode(key);
      out.push_back('=');
      out += textfmt::percentEncode(value);
    }
  }
  return out;
}

// The cached collection named by the path value, or the 404 to answer.
Result<core::CollectionConstPtr> pathCollection(core::RequestEvent& e) {
  return pathCollectionOr404(e, "collection", kCollectionNotFound);
}

// A private copy of a cached collection, for events whose handlers may
// change it.
core::CollectionPtr copyOf(const core::CollectionConstPtr& cached) {
  // Without the copy, a handler that renames the event's collection would rename the cached one
  // for later requests too.
  return std::make_shared<core::Collection>(*cached);
}

Status collectionsList(core::RequestEvent& e) {
  // These are the names a client may filter or sort on. Another one, such as viewQuery, makes
  // ParseAndExec fail and ends in the 400 below.
  auto resolver = search::NewSimpleFieldResolver("id", "created", "updated", "name", "system", "type");
  auto query = e.App->CollectionQuery();
  if (!query) return fail(e.BadRequestError(kSomethingWentWrong, query.error()));

  std::vector<core::CollectionPtr> collections;
  auto provider = search::NewProvider(resolver);
  // Set before the request's parameters are parsed, so page and size are defaults: perPage=1 in
  // the query gives a page of one.
  provider.Query(std::move(*query)).CountCol("id").Page(1).PerPage(search::kDefaultPerPage);
  provider.MaxFilterExprLimit(200).MaxSortExprLimit(8);
  auto page = provider.ParseAndExec(encodedQuery(*e.Request),
                                    [&](std::vector<sqldb::Row> rows) -> Result<std::vector<Any>> {
                                      std::vector<Any> items;
                                      items.reserve(rows.size());
                                      for (const auto& row : rows) {
                                        // Each collection gets two owners, the page's item and the
                                        // local vector. That sharing is what makes an edit through
                                        // event.Collections show up in the encoded page. One row
                                        // that fails to scan fails the whole request.
                                        auto c = std::make_shared<core::Collection>();
                                        QS_TRY(c->ScanRow(row));
                                        items.push_back(collectionAny(c));
                                        collections.push_back(std::move(c));
                                      }
                                      return items;
                                    });
  if (!page) return fail(e.BadRequestError(kSomethingWentWrong, page.error()));

  core::CollectionsListRequestEvent event;
  event.Req = &e;
  // The row callback fills this vector during ParseAndExec, so it may be moved out only after that
  // call has returned.
  event.Collections = std::move(collections);
  event.Result = std::make_shared<search::Result>(std::move(*page));
  return e.App->OnCollectionsListRequest().Trigger(event, [](core::CollectionsListRequestEvent& ev) -> Status {
    // The answer may be written later than this callback, so the lambda holds the result itself
    // and not a reference to the event. The request is a raw pointer and must still be alive at
    // that time.
    return execAfterSuccessTx(true, *ev.Req->App, [req = ev.Req, result = ev.Result]() -> Status {
      return req->JSON(200, *result);
    });
  });
}

Status collectionView(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto cached, pathCollection(e));
  core::CollectionRequestEvent event;
  event.Req = &e;
  event.Collection = copyOf(cached);
  return e.App->OnCollectionViewRequest().Trigger(event, [](core::CollectionRequestEvent& ev) -> Status {
    return execAfterSuccessTx(true, *ev.Req->App, [req = ev.Req, c = ev.Collection]() -> Status {
      return req->JSON(200, collectionAny(c));
    });
  });
}

// The last step of create and update: save, then answer with the saved
// collection.
Status saveCollection(core::CollectionRequestEvent& ev, std::string_view failMessage) {
  // The app is read from the request at this point, not earlier. A handler that put a
  // transaction's app there makes both the save and the waiting answer below belong to that
  // transaction.
  if (auto st = ev.Req->App->Save(ev.Collection); !st) return fail(saveError(*ev.Req, failMessage, st.error()));
  return execAfterSuccessTx(true, *ev.Req->App, [req = ev.Req, c = ev.Collection]() -> Status {
    return req->JSON(200, collectionAny(c));
  });
}

// Binds the body twice: first type and name, to pick the defaults to start from, then the whole
// definition over those defaults. The order matters because keys missing from the body keep what
// NewCollection set.
Status collectionCreate(core::RequestEvent& e) {
  CollectionTypeData typeData;
  if (auto st = e.BindBody(typeData); !st) {
    return fail(e.BadRequestError("Failed to load the collection type data due to invalid formatting.", st.error()));
  }
  core::CollectionPtr collection = core::NewCollection(typeData.Type, typeData.Name);
  // The type was decided by the first reading: an unknown one made a base
  // collection, and reading the same "type" again must not undo that.
  const std::string type = collection->Type;
  CollectionBody body(*collection);
  // Broken JSON has already stopped at the first reading. An unknown field type gets past that
  // one, which looks at type and name only, and fails here with a different message.
  if (auto st = e.BindBody(body); !st) return fail(e.BadRequestError(kInvalidData, st.error()));
  // For {"name":"a1","type":"something"} NewCollection made a base collection, so "base" was
  // remembered and is put back here, whatever the second reading wrote.
  collection->Type = type;

  core::CollectionRequestEvent event;
  event.Req = &e;
  event.Collection = std::move(collection);
  return e.App->OnCollectionCreateRequest().Trigger(event, [](core::CollectionRequestEvent& ev) {
    return saveCollection(ev, "Failed to create collection.");
  });
}

// Uses FindCollectionByNameOrId and not the cached lookup, because the body is written straight
// into the object before the hook runs.
Status collectionUpdate(core::RequestEvent& e) {
  auto found = e.App->FindCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!found) return fail(e.NotFoundError(kCollectionNotFound, found.error()));
  // The lookup can succeed with a null pointer, which has to be caught before the dereference
  // below.
  if (!*found) return fail(e.NotFoundError(kCollectionNotFound));
  core::CollectionPtr collection = std::move(*found);
  CollectionBody body(*collection);
  // A failed read returns before any save, so changes it had already made to this object are not
  // stored.
  if (auto st = e.BindBody(body); !st) return fail(e.BadRequestError(kInvalidData, st.error()));

  core::CollectionRequestEvent event;
  event.Req = &e;
  event.Collection = std::move(collection);
  return e.App->OnCollectionUpdateRequest().Trigger(event, [](core::CollectionRequestEvent& ev) {
    return saveCollection(ev, "Failed to update collection.");
  });
}

// "Failed to delete collection", naming the collections whose relation
// fields still point to it.
std::string deleteFailureMessage(core::App& app, const core::Collection& collection) {
  std::string message = "Failed to delete collection";
  auto refs = app.FindCollectionReferences(collection, {collection.Id});
  // The references are only a hint. If looking them up fails, the short message is used and the
  // delete's own error still goes along with it.
  if (!refs || refs->empty()) return message;
  message += " probably due to existing reference in ";
  for (size_t i = 0; i < refs->size(); ++i) {
    if (i > 0) message += ", ";
    message += (*refs)[i].first->Name;
  }
  return message;
}

Status collectionDelete(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto cached, pathCollection(e));
  core::CollectionRequestEvent event;
  event.Req = &e;
  event.Collection = copyOf(cached);
  return e.App->OnCollectionDeleteRequest().Trigger(event, [](core::CollectionRequestEvent& ev) -> Status {
    core::App& app = *ev.Req->App;
    // References are looked up only once the delete has failed, and through the same app, so both
    // calls work in a handler's transaction if there is one.
    if (auto st = app.Delete(ev.Collection); !st) {
      return fail(ev.Req->BadRequestError(deleteFailureMessage(app, *ev.Collection), st.error()));
    }
    return execAfterSuccessTx(true, app, [req = ev.Req]() -> Status { return req->NoContent(204); });
  });
}

Status collectionTruncate(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, pathCollection(e));
  if (collection->IsView()) {
    return fail(e.BadRequestError("View collections cannot be truncated since they don't store their own records."));
  }
  // The cached collection is passed on without a copy, since no event exposes it to handlers. If
  // one record is still needed by a required relation, the call fails and the other records stay
  // as well.
  if (auto st = e.App->TruncateCollection(collection); !st) {
    return fail(e.BadRequestError(
        "Failed to truncate collection (most likely due to required cascade delete record references).", st.error()));
  }
  return e.NoContent(204);
}

Status collectionsImport(core::RequestEvent& e) {
  CollectionsImportForm form;
  if (auto st = e.BindBody(form); !st) return fail(formError(e, kLoadFailedMessage, st.error()));
  if (auto st = form.Validate(); !st) return fail(formError(e, kValidationFailedMessage, st.error()));

  core::CollectionsImportRequestEvent event;
  event.Req = &e;
  event.CollectionsData = std::move(form.Collections);
  event.DeleteMissing = form.DeleteMissing;
  // The flag read from the body decides, whatever a handler sets on the
  // event; the definitions are the event's.
  const bool deleteMissing = form.DeleteMissing;
  return e.App->OnCollectionsImportRequest().Trigger(
      event, [deleteMissing](core::CollectionsImportRequestEvent& ev) -> Status {
        core::App& app = *ev.Req->App;
        if (auto st = app.ImportCollections(ev.CollectionsData, deleteMissing); !st) {
          // Errors that carry fields go out unchanged. Others, such as the one for a collection
          // named "bad name!", are wrapped under "collections" below, so the client finds the
          // reason in data either way.
          if (validation::asErrors(st.error())) {
            return fail(ev.Req->BadRequestError("Failed to import collections.", st.error()));
          }
          validation::Errors data;
          data.set("collections", validation::newError("validation_collections_import_failure",
                                                       "Failed to import the collections configuration. Raw error:\n" +
                                                           st.error().message()));
          return fail(ev.Req->BadRequestError("Failed to import collections.", data.toError()));
        }
        return execAfterSuccessTx(true, app, [req = ev.Req]() -> Status { return req->NoContent(204); });
      });
}

Status collectionScaffolds(core::RequestEvent& e) {
  // One random id for the three, so the defaults derived from it (the auth
  // template's index names) differ between requests; the id itself is
  // then cleared.
  const std::string id = security::RandomStringWithAlphabet(10, kScaffoldIdAlphabet);
  Any::Map scaffolds;
  // Each c is a shared pointer, so clearing the id changes the very object that is encoded. It has
  // to come after construction, when the defaults have been derived from the id.
  for (auto c : {core::NewBaseCollection("", id), core::NewAuthCollection("", id), core::NewViewCollection("", id)}) {
    c->Id.clear();
    scaffolds.emplace(c->Type, collectionAny(c));
  }
  return e.JSON(200, Any(std::move(scaffolds)));
}

Status collectionDryRunView(core::RequestEvent& e) {
  // The group binds the same requirement already; this check keeps the handler closed if it is
  // ever bound outside that group.
  if (!e.HasSuperuserAuth()) return fail(e.ForbiddenError("You are not allowed to perform this request."));

  DryRunViewForm form;
  if (auto st = e.BindBody(form); !st) return fail(formError(e, kLoadFailedMessage, st.error()));
  if (auto st = form.Validate(); !st) return fail(formError(e, kValidationFailedMessage, st.error()));

  auto result = e.App->DryRunView(form.Query, kDryRunSampleSize);
  if (!result) {
    std::string message = "Invalid view query. Raw error: \n";
    message += result.error().message();
    return fail(e.BadRequestError(message));
  }
  // The field list is encoded first and embedded as raw JSON, so it keeps its own format. A
  // failure here answers 500, not 400, because the client's query has already run.
  auto fields = result->Fields.MarshalJSON();
  if (!fields) return fail(e.InternalServerError("", fields.error()));
  Any::List sample;
  sample.reserve(result->Sample.size());
  // Moves the records out of the result, so result->Sample must not be read after this loop.
  for (auto& record : result->Sample) sample.push_back(core::recordToAny(std::move(record)));
  return e.JSON(200, Any(Any::Map{{"fields", types::makeObject(types::JSONRaw(std::move(*fields)))},
                                  {"sample", Any(std::move(sample))}}));
}

}  // namespace collection_api_detail

// The app parameter has no name because the handlers take the app from each request.
void bindCollectionApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  namespace detail = collection_api_detail;
  auto& group = api.Group("/collections");
  // Bound to the group, so it covers the nine routes below; a route added to this group falls
  // under it too.
  group.Bind(RequireSuperuserAuth());
  group.GET("", detail::collectionsList);
  group.POST("", detail::collectionCreate);
  group.GET("/{collection}", detail::collectionView);
  group.PATCH("/{collection}", detail::collectionUpdate);
  group.DELETE("/{collection}", detail::collectionDelete);
  group.DELETE("/{collection}/truncate", detail::collectionTruncate);
  // No PUT route takes "{collection}", so the word "import" cannot be mistaken for a collection's
  // name.
  group.PUT("/import", detail::collectionsImport);
  group.GET("/meta/scaffolds", detail::collectionScaffolds);
  group.POST("/meta/dry-run-view", detail::collectionDryRunView);
}

}  // namespace qs::apis
