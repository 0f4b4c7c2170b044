// The mail queue procedure against the test MariaDB.

#include <gtest/gtest.h>

#include <optional>

#include "Mail/Class/UCatalogueMails_72.h"
#include "foundation/DBManagerClass.h"
#include "tests/support/TestDatabase.h"

namespace {

using Row = std::vector<std::optional<std::string>>;

// Each test gets a fresh test database, and SetUp connects the database manager to it before the
// test body calls the mail catalogue.
class MailQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = TestDatabase::Create();
        TDBManager::Connect(db->ConnectionString(), TestDatabase::Engine());
    }

    void AddMails(int count, int status)
    {
        // Builds one multi-row INSERT: every row gets the given STATUS and the same fixed mail
        // fields, so AddMails(2, 1) appends "(1, 'body', ...), (1, 'body', ...)".
        std::string sql = "INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, FL_STR_SERVER,"
                          " FL_INT_PROTOCOL, FL_INT_FORMAT, fl_int_port, fl_str_user_account,"
                          " fl_str_user_password, fl_int_ssl) VALUES ";
        for (int i = 0; i < count; ++i)
            sql += std::string(i ? ", " : "") + "(" + std::to_string(status)
                   + ", 'body', 's@x.test', 'r@y.test', 'subj', 'localhost', 1, 0, '25', '', '', 0)";
        db->Exec(sql);
    }

    std::unique_ptr<TestDatabase> db;
};

}  // namespace

TEST_F(MailQueue, CountBatchAndClosingCallsSendTheirInputs)
{
    AddMails(70, 1);
    // Three rows at status 2 sit beside the 70 at status 1; the count of 70 shows that only status
    // 1 rows count as pending.
    AddMails(3, 2);
    EXPECT_EQ(MailsCatalogue()->CountPendingMails(), 70);

    std::unique_ptr<TDataSet> batch = MailsCatalogue()->GetPendingMails();
    ASSERT_TRUE(batch);
    // The batch holds 64 of the 70 pending rows, so it is capped below the queue's size.
    EXPECT_EQ(batch->RecordCount(), 64);
    EXPECT_FALSE(batch->Eof());
    EXPECT_EQ(batch->FieldByName("RECEIVER").AsString(), "r@y.test");
    EXPECT_EQ(batch->FieldByName("STATUS").AsInteger(), 1);
    int walked = 0;
    for (batch->First(); !batch->Eof(); batch->Next()) ++walked;
    EXPECT_EQ(walked, 64);

    MailsCatalogue()->UpdateMails();

    // Each recorded call's inputs, in order: "S","A" from the count, "S","B" from the batch,
    // "U","A" from the update; std::nullopt is a NULL third input.
    EXPECT_EQ(db->Calls("PRC_BXF_MAIL"),
              (std::vector<Row>{{"S", "A", "1"}, {"S", "B", "1"}, {"U", "A", std::nullopt}}));
}

TEST_F(MailQueue, EmptyQueueCountsZeroAndGivesAnEmptyBatch)
{
    EXPECT_EQ(MailsCatalogue()->CountPendingMails(), 0);
    auto batch = MailsCatalogue()->GetPendingMails();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->RecordCount(), 0);
    EXPECT_TRUE(batch->Eof());
}

TEST_F(MailQueue, FailuresAreSwallowed)
{
    AddMails(2, 1);
    TestDatabase::ProcedureControl fail;
    fail.FailText = std::string("queue unavailable");
    // FailWhen names the call to fail by its first two inputs, so "SA" hits only the count, which
    // must answer 0.
    fail.FailWhen = "SA";
    db->SetProcedure("PRC_BXF_MAIL", fail);
    EXPECT_EQ(MailsCatalogue()->CountPendingMails(), 0);

    fail.FailWhen = "SB";
    db->SetProcedure("PRC_BXF_MAIL", fail);
    EXPECT_EQ(MailsCatalogue()->GetPendingMails(), nullptr);

    fail.FailWhen = "UA";
    db->SetProcedure("PRC_BXF_MAIL", fail);
    EXPECT_NO_THROW(MailsCatalogue()->UpdateMails());

    // The connection stays usable after each failure.
    db->SetProcedure("PRC_BXF_MAIL", TestDatabase::ProcedureControl());
    // The count of 2 also shows that the failed calls left both rows pending.
    EXPECT_EQ(MailsCatalogue()->CountPendingMails(), 2);
}

TEST_F(MailQueue, LostDatabaseGivesZeroAndNoBatch)
{
    // Without the procedure every call fails, and the results match the injected failures.
    db->Exec("DROP PROCEDURE PRC_BXF_MAIL");
    EXPECT_EQ(MailsCatalogue()->CountPendingMails(), 0);
    EXPECT_EQ(MailsCatalogue()->GetPendingMails(), nullptr);
    EXPECT_NO_THROW(MailsCatalogue()->UpdateMails());
}
