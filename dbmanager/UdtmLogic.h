// The scheduling module of the maintenance service: five product rows, each
// with a one-second timer that counts towards the row's period; when a row is
// due its maintenance procedure is prepared in the main thread and run by a
// worker thread of its own. Also the module's start, its channel messages,
// the client requests and the designated-host check.
//
// Threads: the module lives in the main loop's thread (EventLoop::Main()),
// where it is made, ticks, answers clients and is freed. A worker executes
// its procedure on a database connection of its own and hands everything
// that touches the module (the result message, the stop request, re-arming
// its row) to the main thread in order; once the module is freed those
// hand-overs find it gone and are dropped. The main thread never waits for a
// worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <syslog.h>

#include "foundation/QuorinMultiPipe_72.h"
#include "foundation/RutinasU.h"
#include "platform/loop/Timer.h"

class TMyStoredProc;

class TdtmDBManager {
 public:
  static constexpr int RowCount = 5;

  // Makes the five timers (off), then runs the create handler. A failure of
  // the settings load (its first stage) is kept in CreateError; the module
  // exists all the same, with Authorized false, no channel and no timers.
  TdtmDBManager();
  // Frees the timers and clears dtmDBManager when it points here. Workers
  // still running never reach the module afterwards.
  ~TdtmDBManager();
  TdtmDBManager(const TdtmDBManager&) = delete;
  TdtmDBManager& operator=(const TdtmDBManager&) = delete;

  // The rows' timers, in row order (13, 21, 5, 1, 16).
  TTimer tmrCronoKVTR;
  TTimer tmrCronoZOLN;
  TTimer tmrCronoQY;
  TTimer tmrCronoRHU;
  TTimer tmrCronoPWE;

  // Per row, in row order: the period in seconds and the ticks counted.
  int32_t Period[RowCount] = {};
  int32_t Elapsed[RowCount] = {};
  TSettingsRecord Settings;
  bool Authorized = false;
  // The host check ran and found that this is not the designated host (as
  // opposed to a check that could not run).
  bool NotDesignatedHost = false;
  // False when the settings library could not serve the start (its settings,
  // or a connection password that does not decrypt): no host check, channel
  // or timers follow, and the start is refused for good.
  bool SettingsServe = true;
  bool StopRequested = false;
  // The failure that left the create handler, if any.
  std::exception_ptr CreateError;

  // Start and client requests.
  void DataModuleCreate();
  void ProcessClientMessage(const TMultiPipe& Msg);

  // Rows and the periods file.
  void StartTimers();
  int32_t ReadTimerPeriod(int32_t App);
  void WriteTimerPeriod(int32_t App, int32_t Seconds);
  int32_t GetTimerElapsed(int32_t App);
  void SetServerKind(const std::string& Value) { ServerKind = Value; }
  void SetServerValue(const std::string& Value) { ServerValue = Value; }
  std::string GetServerKind() const { return ServerKind; }
  std::string GetServerValue() const { return ServerValue; }
  // <settings folder>/rhusettings.ini
  static std::string PeriodsFileName();

  // Status reports on the channel.
  void SendTimerStatus(int32_t Application, int32_t Period, int32_t Elapsed);
  void SendAllTimerStatus();
  void SendTimerPeriod(int32_t Application, int32_t Period);
  void SendPaintLogData(int32_t Application, int32_t Status, int32_t Elapsed, int32_t Code,
                        const std::string& Error, const std::string& MSG);
  void SendToClients(const std::string& Text);

  // Ticks and runs.
  void tmrCronoKVTRTimer(void* Sender);
  void tmrCronoZOLNTimer(void* Sender);
  void tmrCronoQYTimer(void* Sender);
  void tmrCronoRHUTimer(void* Sender);
  void tmrCronoPWETimer(void* Sender);
  void RunSummaryProcedure(const std::string& ProcName, int32_t App);
  void ResumeTimer(int32_t App);

  // Designated-host check (setting 2108).
  std::string GetHostIdentity(const std::string& Kind);
  void LoadServerSetting();
  bool CheckServerAuthorization();

  // One line in "ExceptionVaultren.dny" of the settings' log folder, and in
  // the system log at Priority (<syslog.h>), which the file's line does not show.
  void WriteLog(const std::string& Text, int Priority) noexcept;

  // Expires when the module is freed; workers hold it weakly.
  std::weak_ptr<void> LifeToken() const { return Life; }

 private:
  void Tick(int Row);
  TTimer& RowTimer(int Row);

  std::string ServerKind;
  std::string ServerValue;
  std::shared_ptr<int> Life = std::make_shared<int>(0);
};

// The one module: set by the service class once the module has been made,
// cleared when it is freed.
extern TdtmDBManager* dtmDBManager;

// One product row: its application id, its period's key in the periods file
// (section PeriodsSection), the period when the file has none, its
// maintenance procedure and its timer's debug text.
struct TProductRow {
  int32_t Application;
  const char* Key;
  int32_t DefaultPeriod;
  const char* ProcName;
  const char* DebugText;
};
// In row order, the order of every pass over all rows.
extern const TProductRow ProductRows[TdtmDBManager::RowCount];
extern const char* const PeriodsSection;

// The worker of one procedure run. It owns the prepared procedure object,
// executes it on a connection of its own, reads its five outputs, hands the
// result, the stop request and the re-arming of its row to the main thread,
// destroys the procedure object and frees itself. Nothing waits for it.
class TThreadExecuteProcedure {
 public:
  // Takes over Proc (left empty) and starts the worker. When the thread
  // cannot start, raises and frees Proc.
  static void Create(std::unique_ptr<TMyStoredProc>& Proc, const std::string& ProcName,
                     int32_t App, TdtmDBManager* Module);

  // Workers alive in the process (for tests and orderly test ends).
  static int Running();
  // Waits until no worker runs; false when the timeout passed first.
  static bool WaitAll(std::chrono::milliseconds Timeout);

  ~TThreadExecuteProcedure();

 private:
  TThreadExecuteProcedure(std::unique_ptr<TMyStoredProc> Proc, const std::string& ProcName,
                          int32_t App, TdtmDBManager* Module);
  void Execute();
  void Log(const std::string& Text, int Priority) noexcept;
  // Tells the system log of outputs that report a failure (O_STATUS 0, or an
  // O_ORA_CODE other than 0), and once when the procedure runs clean again.
  void ReportOutcome(int32_t Status, int32_t Code, const std::string& ComponentError, const std::string& Message);

  std::string ProcName;
  int32_t ApplicationId;
  std::unique_ptr<TMyStoredProc> Proc;
  TdtmDBManager* Module;
  std::weak_ptr<void> ModuleLife;
  std::string LogFolder;
};
