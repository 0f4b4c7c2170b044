/*
 * SQL Server counterpart of the Oracle wrapper, with the same slot and take-over scheme. After a
 * caller takes OpenProc's result, Inner() rebuilds the procedure from FName and FConnection. Every
 * preparation failure here passes to the caller, and parameters keep the types the server
 * described.
 */
#include "foundation/MySqlStoredProc.h"

#include "platform/db/DbTypes.h"

TMySqlStoredProc::TMySqlStoredProc(const std::string& Name, std::shared_ptr<TDbConnection> Connection)
    : FName(Name), FConnection(Connection) {
  FProcSlot = std::make_unique<TStoredProc>();
  msStoredProc = static_cast<TStoredProc*>(FProcSlot.get());
  msStoredProc->SetOwnerSlot(&FProcSlot);
  stlParams = std::make_unique<TParams>();
  // A throw here, or from LoadAllParams below, releases the slot and list already made, through
  // the members' destructors.
  if (Connection && Connection->Engine() != TDbEngine::SqlServer) throw EInvalidCast("Invalid class typecast");
  msStoredProc->Connection = Connection;
  msStoredProc->StoredProcName = Name;
  msStoredProc->FetchAll = true;
  LoadAllParams();
}

TMySqlStoredProc::~TMySqlStoredProc() {
  stlParams.reset();
  // Unlike Close(), this does not compare the slot with msStoredProc; it closes whatever the slot
  // holds and swallows a failure.
  if (FProcSlot) {
    try {
      FProcSlot->Close();
    } catch (...) {
    }
  }
  FProcSlot.reset();
}

TStoredProc* TMySqlStoredProc::Inner() {
  if (!FProcSlot || FProcSlot.get() != msStoredProc) {
    // Taken over by a caller: a new inner procedure, described again.
    auto fresh = std::make_unique<TStoredProc>(FConnection);
    fresh->StoredProcName = FName;
    fresh->FetchAll = true;
    // A failing Prepare raises before the slot is replaced, so the slot stays as it was and the
    // next call tries again.
    fresh->Prepare();
    FProcSlot = std::move(fresh);
    msStoredProc = static_cast<TStoredProc*>(FProcSlot.get());
    msStoredProc->SetOwnerSlot(&FProcSlot);
  }
  return msStoredProc;
}

void TMySqlStoredProc::LoadAllParams(TOwnOperation) {
  Inner()->Prepare();
  LoadParamsReturn();
}

void TMySqlStoredProc::LoadParamsReturn() { CopyParamsToList(Inner()->Params(), *stlParams); }

// Does nothing: executeProc and OpenProc open or run the procedure themselves.
void TMySqlStoredProc::retrieveParams() {}

void TMySqlStoredProc::setParams(TParams* Params) {
  TStoredProc* inner = Inner();
  // Prepare runs on every call, even when Params is null.
  inner->Prepare();
  if (!Params) return;
  for (int i = 0; i < Params->Count(); ++i) {
    const TParam& e = Params->Items(i);
    TParam& p = inner->ParamByName(e.Name);
    // The described type stays; the driver converts the value.
    if (e.IsNull())
      p.Clear();
    else
      p.SetValue(e.Value());
  }
}

void TMySqlStoredProc::executeProc() { RunProc(TRunKind::Execute, stlParams.get(), [this] { return Inner(); }); }

TDataSet* TMySqlStoredProc::OpenProc() {
  return RunProc(TRunKind::Open, stlParams.get(), [this] { return Inner(); });
}

TDataSet* TMySqlStoredProc::OpenProcWidthOutClone() {
  return RunProc(TRunKind::OpenWithoutClone, stlParams.get(), [this] { return Inner(); });
}

void TMySqlStoredProc::Close() {
  // A result set taken over by a caller is left open for it.
  if (FProcSlot && FProcSlot.get() == msStoredProc) msStoredProc->Close();
}

std::string TMySqlStoredProc::getParamValue(const std::string& Name) {
  // The inner parameters carry the plain name: the description drops SQL
  // Server's leading at-sign.
  return Inner()->ParamByName(Name).AsString();
}

TParams* TMySqlStoredProc::GetParams() { return stlParams.get(); }

std::shared_ptr<TDbConnection> TMySqlStoredProc::BoundConnection() const { return FConnection; }

void TMySqlStoredProc::Rebind(std::shared_ptr<TDbConnection> Connection) {
  if (Connection && Connection->Engine() != TDbEngine::SqlServer) throw EInvalidCast("Invalid class typecast");
  FConnection = Connection;
  if (FProcSlot && FProcSlot.get() == msStoredProc) msStoredProc->Connection = Connection;
}
