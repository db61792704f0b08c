#include "framework/core/notify_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "framework/core/app.h"
#include "framework/core/model.h"
#include "framework/core/settings.h"
#include "framework/tools/color/color.h"
#include "framework/tools/security/random.h"
#include "framework/tools/store/store.h"

namespace qs::core {

namespace detail {

std::optional<MarkerKind> markerKind(std::string_view fileName) {
  if (fileName.starts_with("settings@")) return MarkerKind::Settings;
  if (fileName.starts_with("collections@")) return MarkerKind::Collections;
  return std::nullopt;
}

void MarkerDebounce::arm(MarkerKind kind, Clock::time_point now) {
  deadlines_[static_cast<size_t>(kind)] = now + delay_;
}

std::optional<MarkerDebounce::Clock::time_point> MarkerDebounce::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& d : deadlines_) {
    if (d && (!next || *d < *next)) next = d;
  }
  return next;
}

std::vector<MarkerKind> MarkerDebounce::takeDue(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, MarkerKind>> due;
  for (size_t i = 0; i < deadlines_.size(); ++i) {
    if (deadlines_[i] && *deadlines_[i] <= now) {
      due.emplace_back(*deadlines_[i], static_cast<MarkerKind>(i));
      deadlines_[i].reset();
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MarkerKind> kinds;
  kinds.reserve(due.size());
  for (const auto& d : due) kinds.push_back(d.second);
  return kinds;
}

}  // namespace detail

namespace {

using detail::MarkerKind;

constexpr const char* kHookId = "__qsNotifyWatcherSystemHook__";
constexpr const char* kStoreKey = "__qsNotifyWatcher__";
constexpr size_t kSuffixLength = 10;
constexpr std::chrono::milliseconds kDebounce{50};
// Everything but open/close/access: files appearing, written, renamed,
// removed or re-moded in the directory, and the directory itself going.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

Error errnoError(std::string_view op, const std::string& target, int err) {
  std::string text(op);
  if (!target.empty()) text += " " + target;
  // The reason in lower case, as it reads inside a longer message.
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(text + ": " + reason);
}

// The reload function the collections layer fills; shared with the watcher
// thread, which must not own the rest of the state (that would keep the
// watcher alive through its own thread).
class CollectionsReload {
 public:
  void set(CollectionsReloadFunc fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  [[nodiscard]] CollectionsReloadFunc get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  CollectionsReloadFunc fn_;  // guarded by mu_
};

// The inotify instance and the eventfd that wakes the loop on stop. Owned by
// the watcher and by its thread, so a thread left to finish on its own (see
// NotifyDirWatcher::close) still has them.
struct WatchFds {
  int inotify = -1;
  int wake = -1;
  WatchFds() = default;
  WatchFds(const WatchFds&) = delete;
  WatchFds& operator=(const WatchFds&) = delete;
  ~WatchFds() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }
};

// What the watcher thread works with; none of it owns the app.
struct LoopContext {
  std::weak_ptr<App> app;
  std::string suffix;
  std::shared_ptr<CollectionsReload> collectionsReload;
};

void reportWatchError(const LoopContext& ctx, const Error& err) {
  auto app = ctx.app.lock();
  if (!app || !app->IsDev()) return;
  const std::string line = color::red("Notify dir watch error: " + err.message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void runReload(const LoopContext& ctx, MarkerKind kind) {
  auto app = ctx.app.lock();
  if (!app || !app->IsBootstrapped()) return;
  const logger::Logger log = app->Logger();
  CollectionsReloadFunc reloadCollections;
  if (kind == MarkerKind::Collections) {
    reloadCollections = ctx.collectionsReload->get();
    if (!reloadCollections) return;
  }
  const char* failure = kind == MarkerKind::Settings ? "Failed to reload app settings after notify"
                                                     : "Failed to reload cached collections after notify";
  // A reload runs other parts' hooks; whatever they throw stays here, so the
  // watcher goes on.
  try {
    Status st;
    if (kind == MarkerKind::Settings) {
      log.Debug("Reloading settings after notify event");
      st = app->ReloadSettings();
    } else {
      log.Debug("Reloading cached collections after notify event");
      st = reloadCollections(*app);
    }
    if (!st) log.Warn(failure, {{"error", st.error()}});
  } catch (const std::exception& ex) {
    log.Warn(failure, {{"error", Error(ex.what())}});
  } catch (...) {
    log.Warn(failure, {{"error", Error("unknown exception")}});
  }
}

// Arms the timer of the marker an event names, unless the event is a
// removal, the marker is the app's own, or the app is not bootstrapped.
void handleEvent(const LoopContext& ctx, const inotify_event& ev, detail::MarkerDebounce& debounce) {
  if (ev.mask & IN_Q_OVERFLOW) {
    reportWatchError(ctx, Error("notify event queue overflow"));
    return;
  }
  if (ev.len == 0) return;  // the directory itself
  const std::string_view name(ev.name);
  if (name.ends_with(ctx.suffix)) return;
  if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) return;
  {
    auto app = ctx.app.lock();
    if (!app || !app->IsBootstrapped()) return;
  }
  if (auto kind = detail::markerKind(name)) debounce.arm(*kind, detail::MarkerDebounce::Clock::now());
}

void watchLoop(std::stop_token stop, std::shared_ptr<WatchFds> fds, LoopContext ctx) {
  ::pthread_setname_np(::pthread_self(), "qs-notify");
  std::stop_callback wakeOnStop(stop, [&fds] {
    const uint64_t one = 1;
    if (::write(fds->wake, &one, sizeof one) < 0) {
      // The counter can only overflow after 2^64 stops; nothing to do.
    }
  });
  detail::MarkerDebounce debounce(kDebounce);
  alignas(inotify_event) char buf[4096];
  while (!stop.stop_requested()) {
    int timeout = -1;
    if (auto deadline = debounce.nextDeadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - detail::MarkerDebounce::Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd pfds[2] = {{fds->inotify, POLLIN, 0}, {fds->wake, POLLIN, 0}};
    if (::poll(pfds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      reportWatchError(ctx, errnoError("poll", "", errno));
      return;
    }
    if (stop.stop_requested()) return;
    if (pfds[0].revents & POLLIN) {
      const ssize_t len = ::read(fds->inotify, buf, sizeof buf);
      if (len < 0 && errno != EINTR && errno != EAGAIN) {
        reportWatchError(ctx, errnoError("read", "", errno));
        return;
      }
      for (ssize_t off = 0; len > 0 && off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handleEvent(ctx, *ev, debounce);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    for (MarkerKind kind : debounce.takeDue(detail::MarkerDebounce::Clock::now())) {
      if (stop.stop_requested()) return;
      runReload(ctx, kind);
    }
  }
}

// A running watch of the notify directory and its thread.
class NotifyDirWatcher {
 public:
  NotifyDirWatcher(std::shared_ptr<WatchFds> fds, LoopContext ctx)
      : fds_(fds), thread_(watchLoop, std::move(fds), std::move(ctx)) {}
  NotifyDirWatcher(const NotifyDirWatcher&) = delete;
  NotifyDirWatcher& operator=(const NotifyDirWatcher&) = delete;
  ~NotifyDirWatcher() { close(); }

  // Stops the thread and waits for it; a pending timer is dropped and a
  // running reload finishes first. Called from the watcher thread itself (a
  // reload that let go of the last app reference), it only asks the thread
  // to stop: the thread ends after the current step.
  void close() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<WatchFds> fds_;
  std::jthread thread_;
};

// Creates the directory and its missing parents, never wider than 0755.
Status makeNotifyDir(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty()) continue;
    if (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoError("mkdir", current, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir", dir, ENOTDIR));
  return ok();
}

Result<std::shared_ptr<NotifyDirWatcher>> createNotifyDirWatcher(const std::shared_ptr<App>& app,
                                                                 const std::string& suffix,
                                                                 const std::string& notifyDir,
                                                                 std::shared_ptr<CollectionsReload> reload) {
  if (Status st = makeNotifyDir(notifyDir); !st) return fail(Error::wrap("failed to create a notify dir", st.error()));
  auto fds = std::make_shared<WatchFds>();
  fds->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fds->inotify < 0) {
    return fail(Error::wrap("failed to init notify dir watcher", errnoError("inotify_init1", "", errno)));
  }
  fds->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fds->wake < 0) return fail(Error::wrap("failed to init notify dir watcher", errnoError("eventfd", "", errno)));
  if (::inotify_add_watch(fds->inotify, notifyDir.c_str(), kWatchMask) < 0) {
    return fail(Error::wrap("unable to watch notify dir", errnoError("inotify_add_watch", notifyDir, errno)));
  }
  return std::make_shared<NotifyDirWatcher>(std::move(fds), LoopContext{app, suffix, std::move(reload)});
}

// Per app: fixed at registration but for the current watcher.
class NotifyState {
 public:
  NotifyState(std::string suffix, const std::string& dataDir)
      : suffix(std::move(suffix)),
        notifyDir((std::filesystem::path(dataDir) / ".notify").string()),
        settingsMarker((std::filesystem::path(notifyDir) / ("settings" + this->suffix)).string()),
        collectionsMarker((std::filesystem::path(notifyDir) / ("collections" + this->suffix)).string()),
        collectionsReload(std::make_shared<CollectionsReload>()) {}

  const std::string suffix;
  const std::string notifyDir;
  const std::string settingsMarker;
  const std::string collectionsMarker;
  const std::shared_ptr<CollectionsReload> collectionsReload;

  // Installs `next` and closes the previous watcher, outside the lock: its
  // thread may be inside a reload whose save touches a marker, which takes
  // the lock.
  void replaceWatcher(std::shared_ptr<NotifyDirWatcher> next) {
    std::shared_ptr<NotifyDirWatcher> previous;
    {
      std::lock_guard lock(mu_);
      previous = std::exchange(watcher_, std::move(next));
    }
    if (previous) previous->close();
  }

  [[nodiscard]] bool hasWatcher() const {
    std::lock_guard lock(mu_);
    return watcher_ != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<NotifyDirWatcher> watcher_;  // guarded by mu_
};

// The state in the app's store, so copies of the app reach it too.
class NotifyStateHandle final : public AnyObject {
 public:
  explicit NotifyStateHandle(std::shared_ptr<NotifyState> state) : state(std::move(state)) {}
  [[nodiscard]] std::string_view typeName() const override { return "notifyWatcher"; }
  [[nodiscard]] Any toAny() const override { return Any(); }
  [[nodiscard]] std::string toString() const override { return state->suffix; }

  const std::shared_ptr<NotifyState> state;
};

std::shared_ptr<NotifyState> stateOf(App& app) {
  const Any value = app.Store().Get(kStoreKey);
  const auto* handle = value.ifObject<NotifyStateHandle>();
  return handle ? handle->state : nullptr;
}

// Writes the empty marker and deletes it again; the write failure is only
// logged.
void touchMarker(App& app, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    app.Logger().Warn("Failed to write watcher file", {{"error", errnoError("open", path, errno)}, {"file", path}});
  } else {
    ::close(fd);
  }
  ::unlink(path.c_str());
}

Status touchSettingsAfterSave(const std::shared_ptr<NotifyState>& state, ModelEvent& e) {
  QS_TRY(e.Next());
  if (e.Model && e.Model->PK() == kSettingsParamId && state->hasWatcher()) touchMarker(*e.App, state->settingsMarker);
  return ok();
}

}  // namespace

void registerNotifyWatcherHooks(App& app, NotifyWatcherOptions options) {
  std::string suffix = std::move(options.instanceSuffix);
  if (suffix.empty()) {
    const std::string random = security::PseudorandomStringWithAlphabet(kSuffixLength, security::kDefaultAlphabet);
    suffix.reserve(random.size() + 1);
    suffix.push_back('@');
    suffix.append(random);
  }
  auto state = std::make_shared<NotifyState>(std::move(suffix), app.DataDir());
  app.Store().Set(kStoreKey, Any(Any::Object(std::make_shared<const NotifyStateHandle>(state))));

  app.OnBootstrap().Bind(hook::Handler<BootstrapEvent>{
      [state](BootstrapEvent& e) -> Status {
        QS_TRY(e.Next());
        state->replaceWatcher(nullptr);
        auto watcher = createNotifyDirWatcher(e.App, state->suffix, state->notifyDir, state->collectionsReload);
        if (!watcher) {
          e.App->Logger().Warn("Notify dir watcher failure.", {{"error", watcher.error()}});
          return ok();
        }
        state->replaceWatcher(std::move(*watcher));
        return ok();
      },
      kHookId, -998});

  app.OnTerminate().Bind(hook::Handler<TerminateEvent>{
      [state](TerminateEvent& e) -> Status {
        state->replaceWatcher(nullptr);
        ::unlink(state->settingsMarker.c_str());
        ::unlink(state->collectionsMarker.c_str());
        return e.Next();
      },
      kHookId, -998});

  auto touchSettings = [state](ModelEvent& e) { return touchSettingsAfterSave(state, e); };
  app.OnModelAfterCreateSuccess({"_params"}).Bind(hook::Handler<ModelEvent>{touchSettings, kHookId, 999});
  app.OnModelAfterUpdateSuccess({"_params"}).Bind(hook::Handler<ModelEvent>{touchSettings, kHookId, 999});
}

void touchCollectionsMarker(App& app) {
  auto state = stateOf(app);
  if (state && state->hasWatcher()) touchMarker(app, state->collectionsMarker);
}

void setCollectionsReloadHook(App& app, CollectionsReloadFunc reload) {
  if (auto state = stateOf(app)) state->collectionsReload->set(std::move(reload));
}

std::string notifyInstanceSuffix(App& app) {
  auto state = stateOf(app);
  return state ? state->suffix : std::string();
}

bool hasNotifyWatcher(App& app) {
  auto state = stateOf(app);
  return state && state->hasWatcher();
}

}  // namespace qs::core
