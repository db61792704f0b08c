/*
 * Handles the move of stored secrets from one encryption key to another. The previous key is read
 * from the environment, and with it the secrets of auth collections are opened and written back
 * sealed under the configured key. A failure to open a sealed text carries
 * ErrSealedWithAnotherKey, which withKeyMoveRemedy later recognises to add the shell command that
 * performs the move. The collections must be in the cache before resealMovedCollectionSecrets
 * runs.
 */
#include "framework/core/sealing_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/collection_json.h"
#include "framework/core/settings.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"

namespace qs::core {

namespace {

// Exactly "1" counts as on; "true", an empty value and an unset variable are all off.
bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

}  // namespace

Error sealedWithAnotherKey(std::string text, const Error& cause) {
  return Error::wrapWithText(std::move(text), *Error::join({cause, Error(ErrSealedWithAnotherKey)}));
}

std::string previousEncryptionKey() {
  if (envIsOne("TAVIX_CLOUD")) return {};
  const char* v = std::getenv(kPreviousKeyEnv);
  return v ? std::string(v) : std::string();
}

std::string shellWord(std::string_view s) {
  constexpr std::string_view kPlain = "_-./=:,@+%";
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    // isalnum is undefined for negative values other than EOF, so a byte above 127 must be cast
    // first where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote can't appear inside single quotes, so the word is closed, an escaped quote
      // added and the word reopened: it's becomes 'it'\''s'. An empty word comes out as ''.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string keyMoveCommand(const std::string& dataDir, const std::string& variable, bool withPrevious) {
  const std::string name = variable.empty() ? std::string("TAVIX_KEY") : variable;
  // With TAVIX_CLOUD=1 inherited from the shell, previousEncryptionKey would return nothing and
  // the start would not reseal.
  std::string command = "env -u TAVIX_CLOUD ";
  if (envIsOne("TAVIX_CONTROL")) command += "TAVIX_CONTROL=1 ";
  if (withPrevious) command += fmt::format("{}=<the key it was served with> ", kPreviousKeyEnv);
  command += fmt::format("{}=<key> tavix-backend --dir={} --encryptionEnv={} migrate up", shellWord(name),
                         shellWord(dataDir), shellWord(name));
  return command;
}

Status resealMovedCollectionSecrets(App& app) {
  const std::string key = settingsEncryptionKey(app.EncryptionEnv());
  if (key.empty() || previousEncryptionKey().empty()) return ok();
  QS_ASSIGN_OR_RETURN(auto collections, app.FindAllCollections());
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  for (const auto& c : collections) {
    if (!c->IsAuth() || c->RawOptions.empty()) continue;
    QS_ASSIGN_OR_RETURN(auto doc, json::parse(c->RawOptions));
    // The stored text is decoded into a separate copy because opening it is what tells which key
    // sealed it; collections already under the configured key are skipped, so a repeated run
    // leaves them alone.
    CollectionAuthOptions stored;
    QS_TRY(decodeAuthOptions(doc, stored));
    bool underPrevious = false;
    QS_TRY(openAuthOptionsSecrets(stored, key, &underPrevious));
    if (!underPrevious) continue;
    CollectionAuthOptions sealed = *c;
    QS_TRY(sealAuthOptionsSecrets(sealed, key));
    QS_ASSIGN_OR_RETURN(auto options, marshalAuthOptionsJSON(sealed));
    // Each row is updated on its own, so a failure stops the loop but an interrupted pass can be
    // run again.
    auto st = writer->Update(std::string(kCollectionsTableName), {{"options", options}}, sqldb::HashExp({{"id", c->Id}})).Execute();
    if (!st) return fail(Error::wrap("seal the secrets of collection " + c->Name + " again", st.error()));
  }
  return ok();
}

Status withKeyMoveRemedy(Status st, const std::string& dataDir, const std::string& encryptionEnv) {
  // Success and unrelated errors pass through unchanged.
  if (st || !is(st.error(), ErrSealedWithAnotherKey)) return st;
  const std::string tried = previousEncryptionKey().empty()
                                ? fmt::format("give the key it was sealed with (the one the app was served with) "
                                              "in {}",
                                              kPreviousKeyEnv)
                                : fmt::format("the key in {} does not open it either; give the one the app was "
                                              "served with",
                                              kPreviousKeyEnv);
  return fail(Error::wrapWithText(
      fmt::format("{}; to seal every stored secret again under the key in {}, {} and start once locally: {}",
                  st.error().message(), encryptionEnv.empty() ? std::string("--encryptionEnv") : encryptionEnv,
                  tried, keyMoveCommand(dataDir, encryptionEnv, true)),
      st.error()));
}

}  // namespace qs::core
