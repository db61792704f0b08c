/*
 * Drives model saves and deletes through the fixture's `app` and checks which hooks run, in what
 * order, and what is left in the table and on the model. Handlers bound to the app's hooks write
 * what they see into locals of the test body, which are compared once the call returns. A handler
 * passes control on with `e.Next()`; one that returns without it ends the chain there, which
 * several tests use to block or fail a write. Row counts are absolute, so each test that counts
 * relies on starting with no rows.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"

namespace qs::core {
namespace {

using testing::AppTest;
using testing::DemoModel;
using testing::ExportedModel;

// Records which hooks ran, in order.
struct HookTrace {
  std::vector<std::string> steps;
  void bindAll(App& app) {
    // The handlers keep this trace's address, so it must stay in place and outlive the last save
    // or delete made through the app. Each records before calling Next, so the steps show the
    // order in which handlers are entered, not the order in which they finish.
    auto step = [this](std::string name) {
      return [this, name](ModelEvent& e) {
        steps.push_back(name);
        return e.Next();
      };
    };
    auto errStep = [this](std::string name) {
      return [this, name](ModelErrorEvent& e) {
        // The message goes into the step as well, so one comparison checks both the hook and its
        // error, as in "afterCreateError:pre failed".
        steps.push_back(name + ":" + e.Err.message());
        return e.Next();
      };
    };
    app.OnModelValidate().BindFunc(step("validate"));
    app.OnModelCreate().BindFunc(step("create"));
    app.OnModelCreateExecute().BindFunc(step("createExecute"));
    app.OnModelAfterCreateSuccess().BindFunc(step("afterCreate"));
    app.OnModelAfterCreateError().BindFunc(errStep("afterCreateError"));
    app.OnModelUpdate().BindFunc(step("update"));
    app.OnModelUpdateExecute().BindFunc(step("updateExecute"));
    app.OnModelAfterUpdateSuccess().BindFunc(step("afterUpdate"));
    app.OnModelAfterUpdateError().BindFunc(errStep("afterUpdateError"));
    app.OnModelDelete().BindFunc(step("delete"));
    app.OnModelDeleteExecute().BindFunc(step("deleteExecute"));
    app.OnModelAfterDeleteSuccess().BindFunc(step("afterDelete"));
    app.OnModelAfterDeleteError().BindFunc(errStep("afterDeleteError"));
  }
};

TEST_F(AppTest, CreateUpdateDeleteRunTheirChains) {
  HookTrace trace;
  trace.bindAll(*app);
  auto m = demo("m1", "one");
  ASSERT_TRUE(app->Save(m));
  EXPECT_FALSE(m->IsNew());
  m->title = "two";
  ASSERT_TRUE(app->Save(m));
  ASSERT_TRUE(app->Delete(m));
  // Validation runs inside the create and update chains, hence after "create" and "update", and a
  // delete has none: 4 + 4 + 3 steps.
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"create", "validate", "createExecute", "afterCreate", "update",
                                                   "validate", "updateExecute", "afterUpdate", "delete",
                                                   "deleteExecute", "afterDelete"}));
  EXPECT_EQ(countRows(), 0);
}

TEST_F(AppTest, NoValidateSkipsTheValidateHooks) {
  HookTrace trace;
  trace.bindAll(*app);
  ASSERT_TRUE(app->SaveNoValidate(demo("n1")));
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"create", "createExecute", "afterCreate"}));
}

TEST_F(AppTest, ACreateHandlerThatStopsSkipsTheWrite) {
  int after = 0;
  // Returning ok without Next leaves out the write but is still a success, so Save returns ok and
  // the after-success hook fires. Only IsNew and the row count reveal that nothing was stored.
  app->OnModelCreate().BindFunc([](ModelEvent&) { return ok(); });
  app->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    ++after;
    return e.Next();
  });
  auto m = demo("s1");
  ASSERT_TRUE(app->Save(m));
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(m->IsNew()) << "nothing was written";
  EXPECT_EQ(countRows(), 0);
}

// Fails ahead of the validate hooks but already inside the create chain, so "create" is in the
// trace while "validate" and "createExecute" are not.
struct FailingPreValidate : DemoModel, PreValidator {
  Status PreValidate(const Context&, App&) override { return fail("pre failed"); }
};

TEST_F(AppTest, PreValidateFailureRunsNoHookAndKeepsTheModelNew) {
  HookTrace trace;
  trace.bindAll(*app);
  auto m = std::make_shared<FailingPreValidate>();
  m->Id = "p1";
  Status st = app->Save(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pre failed");
  EXPECT_TRUE(m->IsNew());
  EXPECT_EQ(trace.steps, (std::vector<std::string>{"create", "afterCreateError:pre failed"}));
}

TEST_F(AppTest, ExporterErrors) {
  struct Case {
    const char* name;
    Any::Map exported;
    std::string pk;
    bool markSaved;
    std::string error;
  } cases[] = {
      {"empty id on create", {{"title", Any("x")}}, "", false,
       "empty primary key is not allowed when using the DBExporter interface"},
      {"changed id on update", {{"id", Any("other")}, {"title", Any("x")}}, "e1", true,
       "primary key change is not allowed"},
      {"missing id on update", {{"title", Any("x")}}, "e1", true, "primary key change is not allowed"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<ExportedModel>();
    m->Id = c.pk;
    m->exported = c.exported;
    // Sends Save down the update path although no "e1" row exists. A missing row is no error by
    // itself (see UpdateOfAMissingRowSucceeds), so the failure comes from the id check.
    if (c.markSaved) m->MarkAsNotNew();
    Status st = app->Save(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  // The exported map is what a create stores; a missing id takes the PK.
  auto m = std::make_shared<ExportedModel>();
  m->Id = "e2";
  m->exported = {{"title", Any("exported")}};
  ASSERT_TRUE(app->Save(m));
  // Selecting by 'e2' also proves the id was filled in, since the exported map holds only a title.
  auto title = (*app->DB())->NewQuery("SELECT title FROM demo WHERE id = 'e2'").Scalar();
  EXPECT_EQ(title->toText(), "exported");
}

TEST_F(AppTest, UpdateOfAMissingRowSucceeds) {
  auto m = demo("ghost");
  // With the model marked as saved, Save issues an update that matches no row; that counts as
  // success and inserts nothing.
  m->MarkAsNotNew();
  EXPECT_TRUE(app->Save(m));
  EXPECT_EQ(countRows(), 0);
}

TEST_F(AppTest, DeletingAnUnsavedModelFails) {
  std::string afterError;
  // The after-error hook runs even for a delete refused up front, and sees the same message the
  // caller gets.
  app->OnModelAfterDeleteError().BindFunc([&](ModelErrorEvent& e) {
    afterError = e.Err.message();
    return e.Next();
  });
  Status st = app->Delete(demo("never"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the model can be deleted only if it is existing and has a non-empty primary key");
  EXPECT_EQ(afterError, st.error().message());
}

TEST_F(AppTest, AfterErrorHookFailureIsJoined) {
  app->OnModelCreateExecute().BindFunc([](ModelEvent&) -> Status { return fail("write refused"); });
  app->OnModelAfterCreateError().BindFunc([](ModelErrorEvent&) -> Status { return fail("after failed too"); });
  Status st = app->Save(demo("j1"));
  ASSERT_FALSE(st);
  // The hook's own failure is added on a new line after the first error, so the cause stays in
  // front.
  EXPECT_EQ(st.error().message(), "write refused\nafter failed too");
}

TEST_F(AppTest, AfterHooksWaitForTheTransaction) {
  std::vector<std::string> seen;
  app->OnModelAfterCreateSuccess().BindFunc([&](ModelEvent& e) {
    // Tells whether the deferred hook gets the transaction's app or the outer one; after the
    // commit it must be the outer one.
    seen.push_back(std::string("success:") + (e.App->IsTransactional() ? "tx" : "parent"));
    return e.Next();
  });
  app->OnModelAfterCreateError().BindFunc([&](ModelErrorEvent& e) {
    seen.push_back("error:" + e.Err.message());
    return e.Next();
  });

  auto committed = demo("t1");
  ASSERT_TRUE(app->RunInTransaction([&](App& tx) -> Status {
    // A failed save returns from the callback here, so its error becomes the transaction's result.
    QS_TRY(tx.Save(committed));
    EXPECT_TRUE(seen.empty()) << "nothing runs before the commit";
    return ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"success:parent"}));

  seen.clear();
  auto rolledBack = demo("t2");
  Status st = app->RunInTransaction([&](App& tx) -> Status {
    QS_TRY(tx.Save(rolledBack));
    // The model already counts as saved inside the transaction; the rollback has to undo that.
    EXPECT_FALSE(rolledBack->IsNew());
    return fail("abort");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(rolledBack->IsNew()) << "a create rolled back leaves the model new";
  // The save itself worked, yet its after hook comes out as the error variant, carrying the error
  // that aborted the transaction.
  EXPECT_EQ(seen, (std::vector<std::string>{"error:abort"}));
  // The one row is "t1" from the committed transaction.
  EXPECT_EQ(countRows(), 1);
}

TEST_F(AppTest, EventTagsAndTaggedHooks) {
  // HookTags replaces the default tag instead of adding to it: "g2" reaches the "qsc_1" handler
  // but not the "demo" one.
  struct Tagged : DemoModel, HookTagger {
    std::vector<std::string> HookTags() const override { return {"posts", "qsc_1"}; }
  };
  std::vector<std::string> ran;
  app->OnModelCreate({"demo"}).BindFunc([&](ModelEvent& e) {
    ran.push_back("demo:" + e.Model->PK());
    return e.Next();
  });
  app->OnModelCreate({"qsc_1"}).BindFunc([&](ModelEvent& e) {
    ran.push_back("tagged:" + e.Model->PK());
    return e.Next();
  });
  ASSERT_TRUE(app->Save(demo("g1")));
  auto t = std::make_shared<Tagged>();
  t->Id = "g2";
  ASSERT_TRUE(app->Save(t));
  EXPECT_EQ(ran, (std::vector<std::string>{"demo:g1", "tagged:g2"}));
  int updates = 0;
  // Taken before binding to OnModelUpdate, so a shared handler list would show up as a larger
  // count below.
  const size_t executeHandlers = app->OnModelUpdateExecute().Length();
  app->OnModelUpdate().BindFunc([&](ModelEvent& e) {
    ++updates;
    return e.Next();
  });
  EXPECT_EQ(app->OnModelUpdateExecute().Length(), executeHandlers) << "update and update-execute are distinct hooks";
}

TEST_F(AppTest, UnsafeWithoutHooksRunsOnlyFinalSteps) {
  int ran = 0;
  app->OnModelCreate().BindFunc([&](ModelEvent& e) {
    ++ran;
    return e.Next();
  });
  auto bare = app->UnsafeWithoutHooks();
  // One handler is bound before `bare` is made and one after, so neither a copied nor a shared
  // handler list would go unnoticed.
  app->OnModelCreate().BindFunc([&](ModelEvent& e) {
    ++ran;
    return e.Next();
  });
  ASSERT_TRUE(bare->Save(demo("u1")));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(countRows(), 1);
}

TEST_F(AppTest, ConcurrentSavesAndReads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads start; the rest is
    // captured by reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!app->Save(demo("w" + std::to_string(t) + "_" + std::to_string(i)))) ++failures;
        if (countRows() < 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 25 saves, with ids from "w0_0" to "w7_24" that never collide.
  EXPECT_EQ(countRows(), 200);
}

}  // namespace
}  // namespace qs::core
