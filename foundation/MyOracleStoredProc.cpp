/*
 * Wraps one inner TStoredProc held in FProcSlot, a slot that a caller of OpenProc can empty by
 * taking the result set over. oraStoredProc remembers the object the slot held, so when the slot
 * no longer holds it, that means a take-over, and Inner() builds and prepares a new procedure from
 * FName and FConnection. Preparation failures are swallowed, so an undescribable procedure leaves
 * an empty list. The run steps go through the shared RunProc, which pushes the list through
 * setParams and copies the outputs back.
 */
#include "foundation/MyOracleStoredProc.h"

#include "platform/db/DbTypes.h"

TMyOracleStoredProc::TMyOracleStoredProc(const std::string& Name, std::shared_ptr<TDbConnection> Connection)
    : FName(Name), FConnection(Connection) {
  // The slot and list are made before the engine check, so a typecast failure releases both
  // through the members' destructors.
  FProcSlot = std::make_unique<TStoredProc>();
  oraStoredProc = static_cast<TStoredProc*>(FProcSlot.get());
  oraStoredProc->SetOwnerSlot(&FProcSlot);
  stlParams = std::make_unique<TParams>();
  if (Connection && Connection->Engine() != TDbEngine::Oracle) throw EInvalidCast("Invalid class typecast");
  oraStoredProc->Connection = Connection;
  oraStoredProc->StoredProcName = Name;
  oraStoredProc->FetchAll = true;
  LoadAllParams();
}

TMyOracleStoredProc::~TMyOracleStoredProc() {
  // Only the procedure still in the slot is unprepared and closed; one that was taken over belongs
  // to its caller.
  if (FProcSlot && FProcSlot.get() == oraStoredProc) {
    try {
      oraStoredProc->UnPrepare();
      oraStoredProc->Close();
    } catch (...) {
    }
  }
  stlParams.reset();
  FProcSlot.reset();
}

TStoredProc* TMyOracleStoredProc::Inner() {
  if (!FProcSlot || FProcSlot.get() != oraStoredProc) {
    // Taken over by a caller: a new inner procedure, described again.
    auto fresh = std::make_unique<TStoredProc>(FConnection);
    fresh->StoredProcName = FName;
    fresh->FetchAll = true;
    try {
      fresh->Prepare();
    } catch (...) {
      // Oracle: a failed preparation leaves the procedure undescribed.
    }
    FProcSlot = std::move(fresh);
    oraStoredProc = static_cast<TStoredProc*>(FProcSlot.get());
    oraStoredProc->SetOwnerSlot(&FProcSlot);
  }
  return oraStoredProc;
}

void TMyOracleStoredProc::LoadAllParams(TOwnOperation) {
  TStoredProc* inner = Inner();
  try {
    inner->Prepare();
  } catch (...) {
    // Swallowed: the list then stays empty.
  }
  LoadParamsReturn();
}

void TMyOracleStoredProc::LoadParamsReturn() { CopyParamsToList(Inner()->Params(), *stlParams); }

void TMyOracleStoredProc::retrieveParams() {
  // Opens with the values the inner parameters already hold.
  Inner()->Open();
}

void TMyOracleStoredProc::setParams(TParams* Params) {
  TStoredProc* inner = Inner();
  try {
    inner->Prepare();
  } catch (...) {
  }
  // A null list still prepares the inner procedure, but sets nothing on it.
  if (!Params) return;
  for (int i = 0; i < Params->Count(); ++i) {
    const TParam& e = Params->Items(i);
    TParam& p = inner->ParamByName(e.Name);
    // A value set as text goes as text, one set as an integer as an integer;
    // a CLOB parameter keeps its type.
    if (p.DataType != ftOraClob) p.DataType = e.DataType;
    if (e.IsNull()) {
      p.Clear();
      continue;
    }
    if (p.DataType == ftOraClob)
      p.SetValue(TVariant::FromString(e.AsString()));  // sent as large text
    else
      p.SetValue(e.Value());
  }
}

void TMyOracleStoredProc::executeProc() { RunProc(TRunKind::Execute, stlParams.get(), [this] { return Inner(); }); }

TDataSet* TMyOracleStoredProc::OpenProc() {
  return RunProc(TRunKind::Open, stlParams.get(), [this] { return Inner(); });
}

TDataSet* TMyOracleStoredProc::OpenProcWidthOutClone() {
  return RunProc(TRunKind::OpenWithoutClone, stlParams.get(), [this] { return Inner(); });
}

void TMyOracleStoredProc::Close() {
  if (FProcSlot && FProcSlot.get() == oraStoredProc) {
    oraStoredProc->Close();
    oraStoredProc->UnPrepare();
  }
}

TDataSet* TMyOracleStoredProc::Clone(TDataSet* DataSet, TOwnOperation) {
  if (!DataSet) return nullptr;
  if (DataSet->CanModify()) return DataSet;
  return DataSet->CloneData().release();
}

TDataSet* TMyOracleStoredProc::LoadWithOutPrepare(const std::string& Name,
                                                  std::shared_ptr<TDbConnection> Connection) {
  // The new inner procedure is complete before the old one goes, so a failure
  // leaves the object as it was.
  if (Connection && Connection->Engine() != TDbEngine::Oracle) throw EInvalidCast("Invalid class typecast");
  // A failing Prepare raises here and destroys the fresh procedure before FProcSlot, FName or
  // FConnection change. stlParams keeps its old entries until LoadParamsReturn rebuilds them.
  auto fresh = std::make_unique<TStoredProc>(Connection);
  fresh->StoredProcName = Name;
  fresh->Prepare();
  FProcSlot = std::move(fresh);
  oraStoredProc = static_cast<TStoredProc*>(FProcSlot.get());
  oraStoredProc->SetOwnerSlot(&FProcSlot);
  FName = Name;
  FConnection = Connection;
  return oraStoredProc;
}

std::string TMyOracleStoredProc::getParamValue(const std::string& Name) {
  // This reads the inner parameter, not the list, so after a take-over it reads a freshly prepared
  // procedure rather than the values of the last run.
  return Inner()->ParamByName(Name).AsString();
}

TParams* TMyOracleStoredProc::GetParams() { return stlParams.get(); }

std::shared_ptr<TDbConnection> TMyOracleStoredProc::BoundConnection() const { return FConnection; }

void TMyOracleStoredProc::Rebind(std::shared_ptr<TDbConnection> Connection) {
  if (Connection && Connection->Engine() != TDbEngine::Oracle) throw EInvalidCast("Invalid class typecast");
  FConnection = Connection;
  // A taken-over procedure keeps its old connection; the next Inner() builds on FConnection
  // instead.
  if (FProcSlot && FProcSlot.get() == oraStoredProc) oraStoredProc->Connection = Connection;
}
