// Parameter lists, in-memory datasets and the abstract procedure object.

#include <gtest/gtest.h>

#include "foundation/DBManagerClass.h"
#include "foundation/MyOracleStoredProc.h"
#include "foundation/MyStoredProc.h"
#include "platform/db/DataSet.h"
#include "platform/db/Params.h"
#include "tests/support/ErrorOf.h"

namespace {

// ParamByName ignores case and returns the first match. "I_operation" therefore finds the entry at
// index 0, not the duplicate added after it.
TEST(Params, LookupConversionsAndNull) {
  TParams params;
  params.CreateParam(ftUnknown, "i_Operation");
  params.CreateParam(ftUnknown, "I_OPERATION");  // the first match wins
  params.CreateParam(ftUnknown, "i_status");
  TParam& op = params.ParamByName("I_operation");
  EXPECT_EQ(&op, &params.Items(0));
  // A new parameter is null, and it reads as "" and as 0.
  EXPECT_TRUE(op.IsNull());
  EXPECT_EQ(op.AsString(), "");
  EXPECT_EQ(op.AsInteger(), 0);
  // SetAsString also sets DataType to ftString. Reading "S" as an integer throws, and the message
  // quotes the whole text.
  op.SetAsString("S");
  EXPECT_EQ(op.DataType, ftString);
  EXPECT_EQ(ErrorOf([&] { (void)op.AsInteger(); }), "'S' is not a valid integer value");
  TParam& st = params.ParamByName("i_status");
  st.SetAsInteger(-12);
  EXPECT_EQ(st.DataType, ftInteger);
  EXPECT_EQ(st.AsString(), "-12");
  // A leading space is accepted. "99999999999" is beyond the int range, so it is reported as an
  // error instead of wrapping.
  st.SetAsString(" 42");
  EXPECT_EQ(st.AsInteger(), 42);
  st.SetAsString("99999999999");
  EXPECT_EQ(ErrorOf([&] { (void)st.AsInteger(); }), "'99999999999' is not a valid integer value");
  st.Clear();
  EXPECT_TRUE(st.IsNull());
  EXPECT_EQ(ErrorOf([&] { params.ParamByName("i_missing"); }), "Parameter 'i_missing' not found");
  EXPECT_EQ(ErrorOf([&] { params.Items(3); }), "List index out of bounds (3)");
}

TEST(Params, FractionalNumberReadsAsTheNearestIntegerTiesToEven) {
  const struct {
    const char* Text;
    int Read;
  } texts[] = {{"3.25", 3}, {"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"-3.5", -4}, {"0.5", 0},
               {"2.51", 3}, {"2.5000", 2}, {"2.50001", 3}, {" 7.49", 7}, {".5", 0}, {"-.75", -1},
               {"17.0", 17}, {"2147483647.4", 2147483647}};
  TParam p;
  for (const auto& c : texts) {
    p.SetAsString(c.Text);
    EXPECT_EQ(p.AsInteger(), c.Read) << c.Text;
  }
  const struct {
    double Value;
    int Read;
  } floats[] = {{3.25, 3}, {2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {1.5, 2}};
  for (const auto& c : floats) {
    // Values set as floats follow the same rounding rule as text.
    p.SetValue(TVariant::FromFloat(c.Value));
    EXPECT_EQ(p.AsInteger(), c.Read) << c.Value;
  }
  // What is no number stays an error with the whole text.
  for (const char* bad : {"3.", "3.2.5", "3,5", "x.5", "3.5x", "2147483647.5", "1e3"}) {
    p.SetAsString(bad);
    EXPECT_EQ(ErrorOf([&] { (void)p.AsInteger(); }), std::string("'") + bad + "' is not a valid integer value");
  }
  // A field reads the same way.
  TDataSet ds;
  // A field of type ftBCD holding "2.5" also reads as 2.
  ds.AddField("O_ELAPSED_TIME", ftBCD);
  ds.AppendRow({TVariant::FromString("2.5")});
  ds.Open();
  EXPECT_EQ(ds.FieldByName("O_ELAPSED_TIME").AsInteger(), 2);
}

TEST(DataSet, CursorFieldsAndTakeOver) {
  std::unique_ptr<TDataSet> owner = std::make_unique<TDataSet>();
  TDataSet* ds = owner.get();
  // SetOwnerSlot records which unique_ptr owns the dataset. TakeOver then moves ownership out of
  // that slot, leaving owner null and returning the same object.
  ds->SetOwnerSlot(&owner);
  ds->AddField("IDMAIL", ftInteger);
  ds->AddField("Body", ftMemo);
  ds->AppendRow({TVariant::FromInteger(1), TVariant::FromString("a")});
  ds->AppendRow({TVariant::FromInteger(2), TVariant()});
  ds->Open();
  EXPECT_EQ(ds->RecordCount(), 2);
  EXPECT_EQ(ds->FieldByName("idmail").AsInteger(), 1);
  EXPECT_EQ(ds->FieldByName("BODY").AsString(), "a");
  ds->Next();
  EXPECT_TRUE(ds->FieldByName("body").IsNull());
  EXPECT_EQ(ds->FieldByName("body").AsString(), "");
  ds->Next();
  EXPECT_TRUE(ds->Eof());
  // Past the last row Eof is true, and every field reads as null.
  EXPECT_TRUE(ds->FieldByName("IDMAIL").IsNull());
  EXPECT_EQ(ErrorOf([&] { ds->FieldByName("countmails"); }), "Field 'countmails' not found");

  std::unique_ptr<TDataSet> taken = ds->TakeOver();
  EXPECT_EQ(taken.get(), ds);
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(taken->IsOwned());
  // Once taken over the dataset has no owner slot, so a second TakeOver throws.
  EXPECT_THROW(taken->TakeOver(), EDatabaseError);
  taken->First();
  EXPECT_EQ(taken->FieldByName("IDMAIL").AsInteger(), 1);
}

TEST(MyStoredProc, OracleWithoutServerAndAbstractOperations) {
  // Oracle swallows a failed preparation: no connection gives an empty list.
  std::unique_ptr<TMyStoredProc> proc = std::make_unique<TMyOracleStoredProc>("KVTR_VRT", nullptr);
  ASSERT_NE(proc->GetParams(), nullptr);
  EXPECT_EQ(proc->GetParams()->Count(), 0);
  EXPECT_EQ(ErrorOf([&] { proc->GetParams()->ParamByName("i_type"); }), "Parameter 'i_type' not found");
  // Called through the base pointer, LoadAllParams and Clone throw "Abstract Error", and
  // executeProc reports the missing connection.
  EXPECT_EQ(ErrorOf([&] { proc->LoadAllParams(); }), "Abstract Error");
  EXPECT_EQ(ErrorOf([&] { proc->Clone(nullptr); }), "Abstract Error");
  EXPECT_EQ(ErrorOf([&] { proc->executeProc(); }), "Connection is not defined");
  // The implementation's own operations run when called on it.
  auto* ora = static_cast<TMyOracleStoredProc*>(proc.get());
  ora->LoadAllParams();
  TDataSet memory;
  memory.AddField("A", ftString);
  memory.AppendRow({TVariant::FromString("x")});
  memory.Open();
  // Clone copies a dataset that is not LocalUpdate; copy and source are separate objects with the
  // same rows.
  std::unique_ptr<TDataSet> copy(ora->Clone(&memory));
  ASSERT_NE(copy.get(), &memory);
  EXPECT_EQ(copy->FieldByName("a").AsString(), "x");
  memory.LocalUpdate = true;
  // With LocalUpdate set, Clone returns the source pointer itself.
  EXPECT_EQ(ora->Clone(&memory), &memory);
}

TEST(MyStoredProc, FactoryPicksTheImplementationByExactEngineName) {
  TDBManager::FreeInstance();
  // Only the exact name "SQL" picks the SQL Server object. Any other name, including "" and
  // lowercase "sql", gives the Oracle one.
  for (const char* engine : {"ORACLE", "", "sql"}) {
    TDBManager::GetInstance()->Engine = engine;
    auto proc = TDBManager::CreateStoredProc("KVTR_VRT");
    EXPECT_NE(dynamic_cast<TMyOracleStoredProc*>(proc.get()), nullptr) << engine;
  }
  // "SQL" gives the SQL Server object, whose construction fails without a connection.
  TDBManager::GetInstance()->Engine = "SQL";
  EXPECT_EQ(ErrorOf([] { TDBManager::CreateStoredProc("KVTR_VRT"); }), "Connection is not defined");
  // Freed so that the engine name set here does not carry over to later tests.
  TDBManager::FreeInstance();
}

}  // namespace
