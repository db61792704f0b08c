#pragma once

// Inbound endpoints: the declaration stored in a qs_webhooks row, how it is
// read and the rules that decide whether it may be served.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

// Where an event id or type is read; exactly one member is given.
struct Source {
  std::optional<std::string> Path;  // JSON Pointer; "" is the whole payload
  std::string Header;
  bool BodySHA256 = false;
  std::optional<std::string> Value;
};

struct ValueSpec {
  std::string Field;
  std::optional<std::string> From;
  std::string Value;  // raw JSON; empty when not given
};

struct MatchSpec {
  std::string Field;
  std::string From;
};

struct ActionSpec {
  std::string Type;
  std::string Collection;
  std::string FunctionID;
  std::optional<MatchSpec> Match;
  std::vector<ValueSpec> Values;
};

struct ResponseSpec {
  std::string WhenPath;
  std::string WhenEquals;  // raw JSON
  int64_t Status = 0;
  std::string ContentType;
  std::optional<std::string> BodyFrom;
  std::string BodyValue;  // raw JSON
};

struct EndpointConfig {
  std::vector<std::string> Events;
  ::tavix::appwebhook::Verification Verification;
  std::string BodyMode;
  Source EventID;
  Source EventType;
  std::vector<ActionSpec> Actions;
  std::vector<ResponseSpec> Responses;
};

struct Endpoint {
  std::string RecordID;
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Provider;
  std::string Secret;  // opened; never written back
  std::string SpecHash;
  EndpointConfig Config;
};

// Decodes a configuration; keys that name no member are ignored and keys
// match without regard to letter case.
[[nodiscard]] qs::Result<EndpointConfig> decodeEndpointConfig(std::string_view json);

// The raw JSON text of a row's `config` ("null" when it holds none).
[[nodiscard]] std::string storedConfigJSON(const qs::core::Record& record);

[[nodiscard]] qs::Result<Endpoint> loadEndpoint(qs::core::App& app, std::string_view id);

// The stored inbound endpoints that do not load, each with its error: every
// delivery to one is answered as a temporary failure, so a start reports
// them.
struct UnloadableEndpoint {
  std::string id;
  qs::Error error;
};
[[nodiscard]] qs::Result<std::vector<UnloadableEndpoint>> unloadableEndpoints(qs::core::App& app);
[[nodiscard]] qs::Status validateEndpoint(const Endpoint& e);
[[nodiscard]] qs::Status validateBodyMode(const EndpointConfig& c);
[[nodiscard]] bool bodyModeConfigurable(std::string_view verificationType);
[[nodiscard]] bool validSource(const Source& s, bool bodyHashAdmitted, bool fixedValueAdmitted);
[[nodiscard]] bool allowedCollection(std::string_view name);
[[nodiscard]] bool validPointer(std::string_view pointer);
[[nodiscard]] bool knownProvider(std::string_view provider);

}  // namespace tavix::appwebhook
