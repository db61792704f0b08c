#pragma once

// Keeping several processes on one data directory in step. After a process
// saves the settings or changes a collection it creates and at once deletes
// an empty marker file in <data dir>/.notify, named "settings" or
// "collections" followed by its own instance suffix ("@" and 10 letters or
// digits). Every other process watches that directory and, 50 ms after the
// last marker of a kind, reloads what the marker names. Markers ending with
// the watching app's own suffix are ignored.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

struct NotifyWatcherOptions {
  // The app's instance suffix, which marks its own markers. Empty draws a
  // fresh one; two apps over one directory must not share a suffix (tests
  // that run two apps in one process pass fixed ones).
  std::string instanceSuffix;
};

// Binds the watcher's system handlers on `app` under one id, so a second
// call replaces the first (with new options):
// - bootstrap (-998): after the rest of the bootstrap, closes the previous
//   watcher and starts a new one; a failure is logged and the bootstrap
//   still succeeds, leaving the app without a watcher;
// - terminate (-998): closes the watcher, removes the app's own markers,
//   then continues;
// - after a successful create or update of the "_params" row "settings"
//   (999): touches the settings marker.
// The collections layer adds its after-success hooks of collection create,
// update and delete (999, after Next) calling touchCollectionsMarker.
void registerNotifyWatcherHooks(App& app, NotifyWatcherOptions options = {});

// Touches the collections marker of `app` (or of the app it is a copy of)
// when a watcher runs; nothing otherwise. Meant for the collections layer's
// after-success handlers of a collection create, update or delete. A write
// failure is logged, never returned: the change it follows is committed.
void touchCollectionsMarker(App& app);

// The function that reloads the cached collections when another process's
// collections marker arrives. Empty until the collections layer sets it;
// while empty, collections markers cause nothing. It runs on the watcher
// thread; its failure is logged and the previous cache is kept.
using CollectionsReloadFunc = std::function<Status(App&)>;
void setCollectionsReloadHook(App& app, CollectionsReloadFunc reload);

// The instance suffix of `app`; empty before registerNotifyWatcherHooks.
[[nodiscard]] std::string notifyInstanceSuffix(App& app);
// Whether a watcher of `app` is running (between a bootstrap that created
// one and the next terminate).
[[nodiscard]] bool hasNotifyWatcher(App& app);

namespace detail {

enum class MarkerKind { Settings = 0, Collections = 1 };

// The kind of a marker by its file name, none for any other file.
[[nodiscard]] std::optional<MarkerKind> markerKind(std::string_view fileName);

// One pending timer per marker kind: a marker re-arms only the timer of its
// own kind, so a settings marker followed closely by a collections marker
// still leads to both reloads.
class MarkerDebounce {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MarkerDebounce(Clock::duration delay) : delay_(delay) {}

  // (Re)arms the timer of `kind` to fire `delay` after `now`.
  void arm(MarkerKind kind, Clock::time_point now);
  // The earliest pending deadline.
  [[nodiscard]] std::optional<Clock::time_point> nextDeadline() const;
  // Disarms and returns the kinds due at `now`, earliest deadline first.
  [[nodiscard]] std::vector<MarkerKind> takeDue(Clock::time_point now);

 private:
  Clock::duration delay_;
  std::array<std::optional<Clock::time_point>, 2> deadlines_;
};

}  // namespace detail

}  // namespace qs::core
