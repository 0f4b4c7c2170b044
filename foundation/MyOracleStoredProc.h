#pragma once
// TMyOracleStoredProc: TMyStoredProc for Oracle. Failures of the preparation
// step are swallowed (an undescribable procedure gives an empty list).

#include <memory>
#include <string>

#include "foundation/MyStoredProc.h"
#include "platform/db/StoredProc.h"

// The own operations share a virtual's name on purpose (see TOwnOperation).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
class TMyOracleStoredProc : public TMyStoredProc {
public:
  TMyOracleStoredProc(const std::string& Name, std::shared_ptr<TDbConnection> Connection);
  ~TMyOracleStoredProc() override;

  void retrieveParams() override;
  void executeProc() override;
  void setParams(TParams* Params) override;
  std::string getParamValue(const std::string& Name) override;
  TParams* GetParams() override;
  TDataSet* OpenProc() override;
  TDataSet* OpenProcWidthOutClone() override;
  TDataSet* LoadWithOutPrepare(const std::string& Name,
                               std::shared_ptr<TDbConnection> Connection) override;
  void Close() override;

  // Own, non-virtual.
  void LoadAllParams(TOwnOperation = {});
  void LoadParamsReturn();
  // DataSet itself when it can be modified, else a new in-memory copy that the
  // caller owns.
  TDataSet* Clone(TDataSet* DataSet, TOwnOperation = {});

  std::shared_ptr<TDbConnection> BoundConnection() const override;

protected:
  void Rebind(std::shared_ptr<TDbConnection> Connection) override;

private:
  std::unique_ptr<TDataSet> FProcSlot;
  TStoredProc* oraStoredProc = nullptr;
  std::unique_ptr<TParams> stlParams;
  // What the inner procedure is made from, for a new one after a take-over.
  std::string FName;
  std::shared_ptr<TDbConnection> FConnection;
  // The inner procedure; a new one (described again) when the previous one
  // was taken over by a caller of OpenProc.
  TStoredProc* Inner();
};
#pragma GCC diagnostic pop
