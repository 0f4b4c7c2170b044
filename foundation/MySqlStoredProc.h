#pragma once
// TMySqlStoredProc: TMyStoredProc for SQL Server.

#include <memory>
#include <string>

#include "foundation/MyStoredProc.h"
#include "platform/db/StoredProc.h"

// The own operations share a virtual's name on purpose (see TOwnOperation).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
class TMySqlStoredProc : public TMyStoredProc {
public:
  // Describes the procedure; a failure passes to the caller (and nothing is
  // left behind). A connection of another engine raises "Invalid class typecast".
  TMySqlStoredProc(const std::string& Name, std::shared_ptr<TDbConnection> Connection);
  ~TMySqlStoredProc() override;

  void retrieveParams() override;
  void executeProc() override;
  void setParams(TParams* Params) override;
  std::string getParamValue(const std::string& Name) override;
  TParams* GetParams() override;
  TDataSet* OpenProc() override;
  TDataSet* OpenProcWidthOutClone() override;
  void Close() override;

  // Own, non-virtual: rebuild the list (with and without the preparation step).
  void LoadAllParams(TOwnOperation = {});
  void LoadParamsReturn();

  std::shared_ptr<TDbConnection> BoundConnection() const override;

protected:
  void Rebind(std::shared_ptr<TDbConnection> Connection) override;

private:
  std::unique_ptr<TDataSet> FProcSlot;  // holds the TStoredProc (taken over by OpenProc callers)
  TStoredProc* msStoredProc = nullptr;
  std::unique_ptr<TParams> stlParams;
  // What the inner procedure is made from, for a new one after a take-over.
  std::string FName;
  std::shared_ptr<TDbConnection> FConnection;
  // The inner procedure; a new one (described again) when the previous one
  // was taken over by a caller of OpenProc.
  TStoredProc* Inner();
};
#pragma GCC diagnostic pop
