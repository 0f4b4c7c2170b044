// The call text and the parameter bindings a stored procedure builds from its
// description, checked without a server (Oracle's driver cannot run here).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/ProcCall.h"
#include "platform/db/StoredProc.h"

namespace {

std::vector<std::string> Names(TStoredProc& proc) {
  std::vector<std::string> names;
  for (int i = 0; i < proc.ParamCount(); ++i) names.push_back(proc.Params().Items(i).Name);
  return names;
}

// A package procedure as Oracle's driver describes it: a REF CURSOR argument
// between plain ones, PL/SQL texts and numbers without a size.
std::vector<TDescribedParam> OracleDescription() {
  return {
      {"I_OPERATION", ptInput, SQL_VARCHAR, "VARCHAR2", 0, 0, 1},
      {"O_ROWS", ptOutput, SQL_VARCHAR, "REF CURSOR", 0, 0, 2},
      {"O_ELAPSED_TIME", ptOutput, SQL_DECIMAL, "NUMBER", 0, 0, 3},
      {"O_ORA_MSG", ptOutput, SQL_VARCHAR, "VARCHAR2", 0, 0, 4},
      {"IO_AMOUNT", ptInputOutput, SQL_DECIMAL, "NUMBER", 64, 70, 5},
      {"O_CODE", ptOutput, SQL_VARCHAR, "VARCHAR2", 4000, 0, 6},
  };
}

TEST(ProcCall, OracleRefCursorArgumentsAreLeftOutOfTheCallAndItsBindings) {
  TStoredProc proc;
  proc.StoredProcName = "PKG_SUMMARY.GET_SETTING";
  proc.SetDescription(OracleDescription(), TDbEngine::Oracle);
  proc.Prepare();
  EXPECT_EQ(proc.CallText(), "{call PKG_SUMMARY.GET_SETTING(?,?,?,?,?)}");
  EXPECT_EQ(Names(proc), (std::vector<std::string>{"I_OPERATION", "O_ELAPSED_TIME", "O_ORA_MSG", "IO_AMOUNT", "O_CODE"}));
  const std::vector<TParamBinding> plan = proc.Bindings();
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].IoType, SQL_PARAM_INPUT);
  EXPECT_EQ(plan[1].IoType, SQL_PARAM_OUTPUT);
  EXPECT_EQ(plan[3].IoType, SQL_PARAM_INPUT_OUTPUT);

  // Elsewhere a parameter of that type name is an ordinary one.
  TStoredProc other;
  other.StoredProcName = "P";
  other.SetDescription(OracleDescription(), TDbEngine::SqlServer);
  other.Prepare();
  EXPECT_EQ(other.CallText(), "{call P(?,?,?,?,?,?)}");
  EXPECT_EQ(other.Bindings().size(), 6u);
}

TEST(ProcCall, OutputBuffersFollowTheDescribedSizeAndDecimalsStayWithin38Digits) {
  TStoredProc proc;
  proc.StoredProcName = "P";
  proc.SetDescription(OracleDescription(), TDbEngine::Oracle);
  const std::vector<TParamBinding> plan = proc.Bindings();
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_EQ(plan[0].OutputChars, 0u);  // an input brings nothing back
  // No described size: room for Oracle's PL/SQL limit.
  EXPECT_EQ(plan[1].OutputChars, 32767u);
  EXPECT_EQ(plan[2].OutputChars, 32767u);
  EXPECT_EQ(plan[2].ColumnSize, 32767u);
  // A described size is used, never below what a number's text needs.
  EXPECT_EQ(plan[4].OutputChars, 4000u);
  // Decimals: a precision the engines accept, scale within it.
  EXPECT_EQ(plan[1].SqlType, SQL_DECIMAL);
  EXPECT_EQ(plan[1].ColumnSize, 38u);
  EXPECT_EQ(plan[3].ColumnSize, 38u);
  EXPECT_EQ(plan[3].Digits, 38);

  TStoredProc sized;
  sized.StoredProcName = "P";
  sized.SetDescription({{"O_STATUS", ptOutput, SQL_INTEGER, "int", 10, 0, 1},
                        {"O_RATE", ptOutput, SQL_NUMERIC, "decimal", 12, 3, 2},
                        {"@RETURN_VALUE", ptResult, SQL_INTEGER, "int", 10, 0, 0}},
                       TDbEngine::SqlServer);
  sized.Prepare();
  EXPECT_EQ(sized.CallText(), "{? = call P(?,?)}");
  const std::vector<TParamBinding> p = sized.Bindings();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].IoType, SQL_PARAM_OUTPUT);
  EXPECT_EQ(p[1].OutputChars, 64u);
  EXPECT_EQ(p[1].ColumnSize, 0u);
  EXPECT_EQ(p[2].ColumnSize, 12u);
  EXPECT_EQ(p[2].Digits, 3);
}

}  // namespace
