// Worker threads running procedures on connections of their own while the
// main thread goes on with the shared connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/DBManagerClass.h"
#include "foundation/MyStoredProc.h"
#include "foundation/UTypeCommon_72.h"
#include "tests/support/TestDatabase.h"

namespace {

class DBThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    db = TestDatabase::Create();
    TDBManager::FreeInstance();
    TDBManager::Connect(db->ConnectionString(), "SQL");
  }
  void TearDown() override { TDBManager::FreeInstance(); }
  std::unique_ptr<TestDatabase> db;
};

TEST_F(DBThreadsTest, WorkersOnConnectionsOfTheirOwnRunBesideTheMainThread) {
  TestDatabase::ProcedureControl slow;
  slow.DelaySeconds = 3;
  slow.Status = 1;
  slow.ElapsedTime = 3;
  db->SetProcedure("KVTR_VRT", slow);
  slow.Status = 2;
  db->SetProcedure("ZOL_VRT", slow);

  std::atomic<int> finished{0};
  std::string errors[2];
  int status[2] = {0, 0};
  auto startWorker = [&](const char* name, int slot) {
    // Prepared in the main thread, as a maintenance run is.
    std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc(name);
    proc->GetParams()->ParamByName("i_type").SetAsString("0");
    proc->GetParams()->ParamByName("i_value").SetAsString(name);
    proc->UseOwnConnection();
    return std::thread([&, slot, p = std::move(proc)]() mutable {
      try {
        p->executeProc();
        status[slot] = p->GetParams()->ParamByName("O_STATUS").AsInteger();
        p.reset();
      } catch (const std::exception& e) {
        errors[slot] = e.what();
      }
      ++finished;
    });
  };
  std::thread a = startWorker("KVTR_VRT", 0);
  std::thread b = startWorker("ZOL_VRT", 1);

  // Both calls are inside the server at once...
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db->Scalar("SELECT COUNT(*) FROM CALL_LOG WHERE PROC_NAME LIKE '%_VRT'") != "2" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // ...while the main thread goes on with the shared connection.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(IsDatabaseLost());
    auto q = TDBManager::CreateQuery();
    TDBManager::SetSQL(q.get(), "SELECT COUNT(*) AS n FROM CALL_LOG");
    TDBManager::ExecuteQuery(q.get());
    EXPECT_EQ(q->FieldByName("n").AsInteger(), 2);
  }
  EXPECT_EQ(finished.load(), 0);
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 2);
}

}  // namespace
