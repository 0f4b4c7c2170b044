#pragma once
// TMyStoredProc: the engine-neutral stored-procedure object.
//
// Made by TDBManager::CreateStoredProc. At construction the server describes
// the procedure and the described parameters are copied into a plain list;
// callers set inputs by name on GetParams() (unset inputs go as null), call
// executeProc or OpenProc, and read outputs from the same list, whose entries
// every execution replaces (look them up afresh by name).
//
// An operation an implementation does not provide raises EAbstractError
// ("Abstract Error") when called through TMyStoredProc.
//
// The result set that OpenProc returns belongs to the object; a caller keeps
// it beyond the object's life by taking it over:
//   std::unique_ptr<TDataSet> ds = proc->OpenProc()->TakeOver();
// after which the object (and its list) can be released on its own.
//
// Threads: an object is used by one thread at a time but may change threads.
// UseOwnConnection re-binds it to a new connection with the settings of the
// one it was made on; the new connection connects at the first execution, in
// the thread that runs it. Vaultren's workers run on such connections, so a
// long execution never blocks the main thread's use of the shared connection.

#include <functional>
#include <memory>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Params.h"

// Tag of the non-virtual operations an implementation has under a virtual's
// name (LoadAllParams, Clone): called on the implementation they run; called
// through TMyStoredProc they raise "Abstract Error".
struct TOwnOperation {};

class TStoredProc;

class TMyStoredProc {
public:
  virtual ~TMyStoredProc();                                  // 2 Destroy
  virtual void retrieveParams();                             // 3
  virtual void executeProc();                                // 4
  virtual void setParams(TParams* Params);                   // 5
  virtual std::string getParamValue(const std::string& Name);  // 6
  virtual void LoadAllParams();                              // 7
  virtual TParams* GetParams();                              // 8
  virtual TDataSet* OpenProc();                              // 9
  virtual TDataSet* OpenProcWidthOutClone();                 // 10
  virtual TDataSet* Clone(TDataSet* DataSet);                // 11
  virtual TDataSet* LoadWithOutPrepare(const std::string& Name,
                                       std::shared_ptr<TDbConnection> Connection);  // 12
  virtual void Close();                                      // 13

  // Re-binds the object to a new connection made from the settings of the one
  // it is bound to (see above). Raises when it is bound to none.
  void UseOwnConnection();
  // The connection the object runs on (empty when unbound).
  virtual std::shared_ptr<TDbConnection> BoundConnection() const;

protected:
  TMyStoredProc() = default;  // 1 Create: the implementations' constructors
  virtual void Rebind(std::shared_ptr<TDbConnection> Connection);

  // The run steps the implementations share: the list's inputs go to the
  // inner procedure (through setParams), it runs, and the outputs come back
  // into the list. Inner gives the current inner procedure (a new one after
  // a take-over). Returns the inner procedure when it was opened.
  enum class TRunKind { Execute, Open, OpenWithoutClone };
  TDataSet* RunProc(TRunKind Kind, TParams* List, const std::function<TStoredProc*()>& Inner);
  // Replaces List with copies of Inner's parameters (type, value, name).
  static void CopyParamsToList(TParams& Inner, TParams& List);
};
