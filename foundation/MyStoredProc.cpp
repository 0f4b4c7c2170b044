/*
 * Base behaviour shared by the engine wrappers: each virtual shown here raises EAbstractError
 * unless an implementation overrides it. RunProc and CopyParamsToList carry the common run cycle.
 * UseOwnConnection re-binds through the overridable BoundConnection and Rebind.
 */
#include "foundation/MyStoredProc.h"

#include "platform/db/DbTypes.h"
#include "platform/db/StoredProc.h"

TMyStoredProc::~TMyStoredProc() = default;

void TMyStoredProc::retrieveParams() { throw EAbstractError(); }
void TMyStoredProc::executeProc() { throw EAbstractError(); }
void TMyStoredProc::setParams(TParams*) { throw EAbstractError(); }
std::string TMyStoredProc::getParamValue(const std::string&) { throw EAbstractError(); }
void TMyStoredProc::LoadAllParams() { throw EAbstractError(); }
TParams* TMyStoredProc::GetParams() { throw EAbstractError(); }
TDataSet* TMyStoredProc::OpenProc() { throw EAbstractError(); }
TDataSet* TMyStoredProc::OpenProcWidthOutClone() { throw EAbstractError(); }
TDataSet* TMyStoredProc::Clone(TDataSet*) { throw EAbstractError(); }
TDataSet* TMyStoredProc::LoadWithOutPrepare(const std::string&, std::shared_ptr<TDbConnection>) {
  throw EAbstractError();
}
void TMyStoredProc::Close() { throw EAbstractError(); }

// Returning null makes UseOwnConnection raise for a class that does not override this.
std::shared_ptr<TDbConnection> TMyStoredProc::BoundConnection() const { return nullptr; }

void TMyStoredProc::Rebind(std::shared_ptr<TDbConnection>) { throw EAbstractError(); }

void TMyStoredProc::UseOwnConnection() {
  std::shared_ptr<TDbConnection> current = BoundConnection();
  if (!current) throw EDatabaseError("Connection is not defined");
  // Rebind replaces the binding; the implementations shown also set the clone on the inner
  // procedure when they still own it.
  Rebind(current->Clone());
}

void TMyStoredProc::CopyParamsToList(TParams& Inner, TParams& List) {
  List.Clear();
  for (int i = 0; i < Inner.Count(); ++i) {
    const TParam& p = Inner.Items(i);
    TParam& e = List.Add();
    e.DataType = p.DataType;
    e.SetValue(p.Value());
    e.Name = p.Name;
  }
}

TDataSet* TMyStoredProc::RunProc(TRunKind Kind, TParams* List, const std::function<TStoredProc*()>& Inner) {
  // setParams is virtual, so the implementation prepares the inner procedure and pushes the list's
  // values before Inner() is read.
  setParams(List);
  TStoredProc* inner = Inner();
  TDataSet* result = nullptr;
  if (Kind == TRunKind::Execute) {
    inner->ExecProc();
  } else {
    inner->Open();
    // Only Open sets LocalUpdate; OpenWithoutClone leaves it as it was.
    if (Kind == TRunKind::Open) inner->LocalUpdate = true;
    result = inner;
  }
  // Inner() is asked again, and List is cleared and then refilled, so earlier references to its
  // entries no longer hold.
  CopyParamsToList(Inner()->Params(), *List);
  return result;
}
