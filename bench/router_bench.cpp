// One request through the router: the mux lookup among 200 routes, the
// per-request wrappers and event, a three-middleware chain and a JSON
// answer, against the lookup alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "framework/tools/router/mux.h"
#include "framework/tools/router/router.h"

namespace {

using qs::router::Event;

// Sends in-memory requests through a built mux and times the whole handling, without sockets. The
// router carries three pass-through middlewares and an /api group with four routes for each of 50
// prefixes, plus one parameterised record route that answers JSON. Both benchmarks build the mux
// once, then make a fresh request and recording writer per pass; they differ in the route hit and
// so in the answer's cost.
std::unique_ptr<qs::router::Router<Event>> newRouter() {
  auto r = qs::router::NewRouter<Event>([](qs::router::ResponseWriter& w, qs::router::Request& req) {
    return qs::router::EventWithCleanup<Event>{std::make_unique<Event>(&w, &req), nullptr};
  });
  for (int i = 0; i < 3; ++i) r->BindFunc([](Event& e) { return e.Next(); });
  auto& api = r->Group("/api");
  for (int i = 0; i < 50; ++i) {
    const std::string base = "/c" + std::to_string(i);
    api.GET(base + "/records", [](Event& e) { return e.NoContent(204); });
    api.GET(base + "/records/{id}", [](Event& e) { return e.NoContent(204); });
    api.POST(base + "/records", [](Event& e) { return e.NoContent(204); });
    api.GET(base + "/files/{path...}", [](Event& e) { return e.NoContent(204); });
  }
  api.GET("/collections/{collection}/records/{id}", [](Event& e) {
    return e.JSON(200, qs::Any(qs::Any::Map{{"id", qs::Any(e.Request->PathValue("id"))}}));
  });
  return r;
}

void BM_RecordViewRequest(benchmark::State& state) {
  auto r = newRouter();
  auto mux = r->BuildMux();
  for (auto _ : state) {
    qs::router::RecordingResponseWriter w;
    qs::router::Request req;
    req.Method = "GET";
    // Hits the last route added, whose handler echoes abc123 from the path in its JSON.
    req.Path = "/api/collections/posts/records/abc123";
    req.RequestURI = req.Path;
    (*mux)(w, req);
    benchmark::DoNotOptimize(w.BodyText());
  }
}
BENCHMARK(BM_RecordViewRequest);

void BM_NoContentAmongManyRoutes(benchmark::State& state) {
  auto r = newRouter();
  auto mux = r->BuildMux();
  for (auto _ : state) {
    qs::router::RecordingResponseWriter w;
    qs::router::Request req;
    req.Method = "GET";
    // Matches the {id} route of prefix c37, which answers 204: compared with the record view,
    // building JSON falls away.
    req.Path = "/api/c37/records/xyz";
    req.RequestURI = req.Path;
    (*mux)(w, req);
    benchmark::DoNotOptimize(w.Code());
  }
}
BENCHMARK(BM_NoContentAmongManyRoutes);

}  // namespace
