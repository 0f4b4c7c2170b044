/*
 * Schedules five summary procedures, one per product row, and reports on them over the maintenance
 * channel. The constructor wires each timer to Tick with its row index. It then runs the staged
 * start: settings, then connection and designated-host check, then channel, then timers; a start
 * failure is kept in CreateError. Each tick counts its row toward the period. At the period the
 * row's timer stops and a detached worker runs the procedure on its own connection, posting its
 * result and the timer's resumption back to the main event loop. Client messages read or change a
 * row's period in the periods file.
 */
#include "dbmanager/UdtmLogic.h"

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dbmanager/DBManagerServicePipe_72.h"
#include "dbmanager/DesignatedHost.h"
#include "dbmanager/XMLDBManager_72.h"
#include "foundation/DBManagerClass.h"
#include "foundation/ExceptionLog.h"
#include "foundation/MyStoredProc.h"
#include "foundation/UTypeCommon_72.h"
#include "foundation/XMLQuorinMsg_72.h"
#include "platform/db/DbTypes.h"
#include "platform/loop/EventLoop.h"
#include "platform/service/EventLog.h"
#include "platform/service/NtService.h"
#include "platform/text/DebugOutput.h"
#include "platform/text/IniFile.h"
#include "platform/text/IntegerText.h"

TdtmDBManager* dtmDBManager = nullptr;

// The position in this table is the row index everywhere. It must agree with the timer and handler
// order in the constructor, with RowTimer's cases and with the number each tmrCrono handler passes
// to Tick.
const TProductRow ProductRows[TdtmDBManager::RowCount] = {
    {13, "TimerKVTR", 30, "KVTR_VRT", "tmrCronoKVTR"},
    {21, "TimerZOLN", 43200, "ZOL_VRT", "tmrCronoZOLN"},
    {5, "TimerQY", 86400, "TIV_VRT", "tmrCronoQY"},
    {1, "TimerRHU", 21600, "RHU_VRT", "tmrCronoRHU"},
    {16, "TimerPWE", 30, "PWE_VRT", "tmrCronoPWE"},
};

const char* const PeriodsSection = "VRTX";

namespace {

const char* const ChannelName = "Quorin.VRT.Service";

// Linear search over the five rows. An id that is not in the table gives -1, and every caller
// checks for that before indexing.
int RowOf(int32_t App) {
  for (int i = 0; i < TdtmDBManager::RowCount; ++i)
    if (ProductRows[i].Application == App) return i;
  return -1;
}

// Connects the shared connection with the settings library's engine name,
// asked first, and its connection string.
void ConnectDatabase() {
  const std::string engine = LoadEngine();
  const std::string connection = LoadDirectConnection();
  TDBManager::Connect(connection, engine);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, start and client requests

TdtmDBManager::TdtmDBManager() {
  TTimer* timers[RowCount] = {&tmrCronoKVTR, &tmrCronoZOLN, &tmrCronoQY, &tmrCronoRHU,
                              &tmrCronoPWE};
  void (TdtmDBManager::*handlers[RowCount])(void*) = {
      &TdtmDBManager::tmrCronoKVTRTimer, &TdtmDBManager::tmrCronoZOLNTimer,
      &TdtmDBManager::tmrCronoQYTimer, &TdtmDBManager::tmrCronoRHUTimer,
      &TdtmDBManager::tmrCronoPWETimer};
  for (int i = 0; i < RowCount; ++i) {
    // Timers stay off until StartTimers runs. Each tick adds one to its row's Elapsed.
    timers[i]->SetEnabled(false);
    timers[i]->SetInterval(1000);
    auto handler = handlers[i];
    timers[i]->OnTimer = [this, handler] { (this->*handler)(nullptr); };
  }
  try {
    DataModuleCreate();
  } catch (...) {
    // The failure is stored rather than thrown, so the object still exists; the service sets
    // dtmDBManager first and then hands the error to the application's handler.
    CreateError = std::current_exception();
  }
}

TdtmDBManager::~TdtmDBManager() {
  // The global is cleared only when it still names this module, so freeing another instance leaves
  // the live one reachable.
  if (dtmDBManager == this) dtmDBManager = nullptr;
}

void TdtmDBManager::DataModuleCreate() {
  // Stage 1: no handler of its own. Settings the library cannot serve refuse
  // the start (the library has said why).
  SettingsServe = LoadSetting(Settings) != 0;
  if (!SettingsServe) return;

  // Stage 2: connection and designated-host check.
  try {
    const std::string engine = LoadEngine();
    std::string connection;
    SettingsServe = LoadDirectConnection(connection) != 0;
    if (!SettingsServe) return;
    TDBManager::Connect(connection, engine);
    LoadServerSetting();
    // A refusal returns before the channel and timers exist, so a host that is not the designated
    // one never opens the channel.
    if (!CheckServerAuthorization()) return;
  } catch (const std::exception& e) {
    // A std::exception in this stage is only logged, and the channel and timers below are still
    // set up. In that case this call never reached the assignments of Authorized.
    WriteLog(e.what(), LOG_ERR);
  }

  // Stage 3: the channel.
  try {
    // The global is assigned before Open, so a failed open leaves it set but inactive, a case
    // SendToClients checks.
    ServicePipe = new TDBManagerServicePipe();
    ServicePipe->SetPipeName(ChannelName);
    ServicePipe->Open();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }

  // Stage 4: the timers.
  try {
    StartTimers();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

void TdtmDBManager::ProcessClientMessage(const TMultiPipe& Msg) {
  TMultiPipe copy = Msg;
  try {
    TXMLQuorinMsg reader;
    IXMLNode data = reader.Parse(copy.Data);
    TXMLDBManager codec;
    std::unique_ptr<TDBManagerInterface> v = codec.DecodeAction(data);
    const int32_t app = v->GetApplication();
    switch (v->GetActionID()) {
      case ActStatusRequest: {
        int32_t elapsed = GetTimerElapsed(app);
        int32_t period = ReadTimerPeriod(app);
        SendTimerStatus(app, period, elapsed);
        break;
      }
      case ActPeriodMessage:
        SendTimerPeriod(app, ReadTimerPeriod(app));
        break;
      case ActSetPeriodRequest: {
        // The reply reads the period back after the write, so it shows what the file holds. For an
        // unknown id nothing is written, and the reply carries 0 for both period and elapsed.
        WriteTimerPeriod(app, v->GetTime());
        int32_t elapsed = GetTimerElapsed(app);
        int32_t period = ReadTimerPeriod(app);
        SendTimerStatus(app, period, elapsed);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The text may carry what the client sent: one bounded line.
    WriteLog(ClientTextForLog(e.what()), LOG_WARNING);
  }
}

// ---------------------------------------------------------------------------
// Rows and the periods file

std::string TdtmDBManager::PeriodsFileName() {
  return GetWindowsDirectoryT() + "/rhusettings.ini";
}

TTimer& TdtmDBManager::RowTimer(int Row) {
  switch (Row) {
    case 0: return tmrCronoKVTR;
    case 1: return tmrCronoZOLN;
    case 2: return tmrCronoQY;
    case 3: return tmrCronoRHU;
    default: return tmrCronoPWE;
  }
}

void TdtmDBManager::StartTimers() {
  try {
    // Periods are read before any timer is enabled, so the first tick already compares against the
    // file's values. A failure leaves the remaining Period entries unchanged.
    for (int i = 0; i < RowCount; ++i) Period[i] = ReadTimerPeriod(ProductRows[i].Application);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
  try {
    for (int i = 0; i < RowCount; ++i) RowTimer(i).SetEnabled(true);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

int32_t TdtmDBManager::ReadTimerPeriod(int32_t App) {
  const int row = RowOf(App);
  // An id that is none of the five reads as period 0.
  int32_t result = row >= 0 ? ProductRows[row].DefaultPeriod : 0;
  try {
    TIniFile ini(PeriodsFileName());
    if (row >= 0) result = ini.ReadInteger(PeriodsSection, ProductRows[row].Key, ProductRows[row].DefaultPeriod);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
  return result;
}

void TdtmDBManager::WriteTimerPeriod(int32_t App, int32_t Seconds) {
  try {
    TIniFile ini(PeriodsFileName());
    // The file is opened before the id is checked. An unknown id returns without writing or
    // touching a timer.
    const int row = RowOf(App);
    if (row < 0) return;
    ini.WriteInteger(PeriodsSection, ProductRows[row].Key, Seconds);
    // Switching the timer off and on and zeroing Elapsed restart the row's count. Period itself
    // changes only when the caller's status report sets it.
    RowTimer(row).SetEnabled(false);
    RowTimer(row).SetEnabled(true);
    Elapsed[row] = 0;
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

int32_t TdtmDBManager::GetTimerElapsed(int32_t App) {
  const int row = RowOf(App);
  return row >= 0 ? Elapsed[row] : 0;
}

// ---------------------------------------------------------------------------
// Status reports

namespace {
// The channel text of one report: Rec encoded by Encode.
std::string EncodeReport(const TDBManagerInterface& Rec,
                         void (TXMLDBManager::*Encode)(const TDBManagerInterface&, std::string&)) {
  TXMLDBManager codec;
  std::string text;
  (codec.*Encode)(Rec, text);
  return text;
}
}  // namespace

void TdtmDBManager::SendTimerStatus(int32_t Application, int32_t APeriod, int32_t AElapsed) {
  try {
    const int row = RowOf(Application);
    // The status report is also where the running Period takes a value read from the file, so a
    // changed period applies from the next tick.
    if (row >= 0) Period[row] = APeriod;
    TDBManagerInterface v;
    v.SetApplication(Application);
    v.SetTime(AElapsed);
    v.SetRecordCount(APeriod);
    SendToClients(EncodeReport(v, &TXMLDBManager::EncodeTimerStatus));
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

void TdtmDBManager::SendAllTimerStatus() {
  try {
    for (int i = 0; i < RowCount; ++i) {
      const int32_t app = ProductRows[i].Application;
      int32_t elapsed = GetTimerElapsed(app);
      int32_t period = ReadTimerPeriod(app);
      SendTimerStatus(app, period, elapsed);
    }
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

void TdtmDBManager::SendTimerPeriod(int32_t Application, int32_t APeriod) {
  try {
    const int row = RowOf(Application);
    if (row >= 0) Period[row] = APeriod;
    TDBManagerInterface v;
    v.SetApplication(Application);
    v.SetTime(APeriod);
    SendToClients(EncodeReport(v, &TXMLDBManager::EncodeTimerPeriod));
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

void TdtmDBManager::SendPaintLogData(int32_t Application, int32_t Status, int32_t AElapsed,
                                     int32_t Code, const std::string& Error,
                                     const std::string& MSG) {
  try {
    TDBManagerInterface v;
    v.SetApplication(Application);
    v.SetStatus(Status);
    v.SetElapsed(AElapsed);
    v.SetCode(Code);
    v.SetError(Error);
    v.SetMSG(MSG);
    SendToClients(EncodeReport(v, &TXMLDBManager::EncodeProcedureResult));
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

void TdtmDBManager::SendToClients(const std::string& Text) {
  try {
    // Reports are dropped silently before the channel exists or while it is inactive, for example
    // after its Open failed at start.
    if (ServicePipe == nullptr) return;
    if (!ServicePipe->IsActive()) return;
    ServicePipe->Send(Text);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

// ---------------------------------------------------------------------------
// Ticks and runs

void TdtmDBManager::tmrCronoKVTRTimer(void*) { Tick(0); }
void TdtmDBManager::tmrCronoZOLNTimer(void*) { Tick(1); }
void TdtmDBManager::tmrCronoQYTimer(void*) { Tick(2); }
void TdtmDBManager::tmrCronoRHUTimer(void*) { Tick(3); }
void TdtmDBManager::tmrCronoPWETimer(void*) { Tick(4); }

void TdtmDBManager::Tick(int Row) {
  try {
    OutputDebugStringA(ProductRows[Row].DebugText);
    // The run is due when this tick would bring the count to the period. With period 30, the count
    // goes from 0 to 29, and the 30th tick runs the procedure and resets the count to 0. The
    // 64-bit sum cannot overflow at INT32_MAX, and a period of 0 or less is never met.
    if (static_cast<int64_t>(Elapsed[Row]) + 1 == Period[Row]) {
      // The timer stays off while the run is out. ResumeTimer turns it back on when the worker
      // reports back or the run could not start.
      RowTimer(Row).SetEnabled(false);
      Elapsed[Row] = 0;
      // A worker whose procedure returned code 5 sets StopRequested. Termination is then requested
      // at the next due tick of any row.
      if (StopRequested) TNtServiceApplication::Instance().Terminate();
      RunSummaryProcedure(ProductRows[Row].ProcName, ProductRows[Row].Application);
      return;
    }
    // A row whose period is never reached keeps counting; the count stops
    // at the largest value instead of overflowing.
    if (Elapsed[Row] < INT32_MAX) ++Elapsed[Row];
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

void TdtmDBManager::RunSummaryProcedure(const std::string& ProcName, int32_t App) {
  if (IsDatabaseLost()) {
    JournalFault("database lost", "The run of " + ProcName + " found the database lost; it connects again");
    try {
      ConnectDatabase();
      JournalCleared("database lost", "The run of " + ProcName + " connected to the database again");
    } catch (const std::exception& e) {
      WriteLog(e.what(), LOG_ERR);
      // A failed reconnection skips the run and resumes the row, so the row tries again a full
      // period later.
      ResumeTimer(App);
      return;
    }
  }
  try {
    std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc(ProcName);
    TParams* params = proc->GetParams();
    params->ParamByName("i_type").SetAsString(GetServerKind());
    params->ParamByName("i_value").SetAsString(GetServerValue());
    // The execution runs on a connection of its own, so that it never shares
    // the main thread's connection and nothing here waits for it.
    proc->UseOwnConnection();
    // Create takes the procedure out of proc. A thread that cannot start is caught below, and the
    // row is resumed.
    TThreadExecuteProcedure::Create(proc, ProcName, App, this);
  } catch (const std::exception& e) {
    // The run could not be prepared: try again a period later.
    WriteLog(e.what(), LOG_ERR);
    ResumeTimer(App);
  }
}

void TdtmDBManager::ResumeTimer(int32_t App) {
  try {
    const int row = RowOf(App);
    if (row >= 0) RowTimer(row).SetEnabled(true);
    int32_t elapsed = GetTimerElapsed(App);
    int32_t period = ReadTimerPeriod(App);
    SendTimerStatus(App, period, elapsed);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

// ---------------------------------------------------------------------------
// Designated-host check

std::string TdtmDBManager::GetHostIdentity(const std::string& Kind) { return HostIdentity(Kind); }

void TdtmDBManager::LoadServerSetting() {
  const TDesignatedHost host = ReadDesignatedHost();
  // When there is no row for setting 2108, ServerValue and ServerKind keep whatever they held, and
  // HostRefusal checks those.
  if (host.Found) {
    SetServerValue(host.Value);
    SetServerKind(host.Kind);
  }
}

bool TdtmDBManager::CheckServerAuthorization() {
  const std::string message = HostRefusal(ServerValue, ServerKind);
  if (!message.empty()) {
    WriteLog(message, LOG_ERR);
    Authorized = false;
    // This flag lets the service tell this refusal apart from an unconfirmed host when it chooses
    // its exit code.
    NotDesignatedHost = true;
  } else {
    Authorized = true;
  }
  return Authorized;
}

void TdtmDBManager::WriteLog(const std::string& Text, int Priority) noexcept {
  ::WriteLog(VaultrenLog, Settings.GetLogFolder(), Text, Priority);
}

// ---------------------------------------------------------------------------
// The worker

namespace {

// The count covers each worker from just before its thread starts until just after its object is
// deleted, so a WaitAll that returns true means every worker object is gone.
std::mutex workersMutex;
std::condition_variable workersDone;
int workersRunning = 0;

}  // namespace

// The life token and the copied log folder let the worker log and detect a freed module without
// dereferencing Module.
TThreadExecuteProcedure::TThreadExecuteProcedure(std::unique_ptr<TMyStoredProc> AProc,
                                                 const std::string& AProcName, int32_t App,
                                                 TdtmDBManager* AModule)
    : ProcName(AProcName),
      ApplicationId(App),
      Proc(std::move(AProc)),
      Module(AModule),
      ModuleLife(AModule->LifeToken()),
      LogFolder(AModule->Settings.GetLogFolder()) {}

TThreadExecuteProcedure::~TThreadExecuteProcedure() = default;

void TThreadExecuteProcedure::Create(std::unique_ptr<TMyStoredProc>& AProc,
                                     const std::string& AProcName, int32_t App,
                                     TdtmDBManager* AModule) {
  std::unique_ptr<TThreadExecuteProcedure> worker(
      new TThreadExecuteProcedure(std::move(AProc), AProcName, App, AModule));
  {
    std::lock_guard<std::mutex> lock(workersMutex);
    // The worker is counted before its thread exists, so a WaitAll started in between cannot see
    // zero too early.
    ++workersRunning;
  }
  try {
    TThreadExecuteProcedure* self = worker.get();
    std::thread([self] {
      self->Execute();
      delete self;
      std::lock_guard<std::mutex> lock(workersMutex);
      if (--workersRunning == 0) workersDone.notify_all();
    }).detach();
    worker.release();  // the thread frees it
  } catch (...) {
    // If the thread cannot be created, worker still owns the object and frees it with the
    // procedure. The count is undone, and the error goes on to RunSummaryProcedure.
    std::lock_guard<std::mutex> lock(workersMutex);
    --workersRunning;
    throw;
  }
}

int TThreadExecuteProcedure::Running() {
  std::lock_guard<std::mutex> lock(workersMutex);
  return workersRunning;
}

bool TThreadExecuteProcedure::WaitAll(std::chrono::milliseconds Timeout) {
  std::unique_lock<std::mutex> lock(workersMutex);
  return workersDone.wait_for(lock, Timeout, [] { return workersRunning == 0; });
}

void TThreadExecuteProcedure::Log(const std::string& Text, int Priority) noexcept {
  ::WriteLog(VaultrenLog, LogFolder, Text, Priority);
}

void TThreadExecuteProcedure::ReportOutcome(int32_t Status, int32_t Code, const std::string& ComponentError,
                                            const std::string& Message) {
  // Outputs that report a failure reach only the channel otherwise.
  const std::string what = "Product " + std::to_string(ApplicationId) + ", procedure " + ProcName;
  const std::string key = "outputs of " + ProcName;
  // A nonzero O_STATUS together with O_ORA_CODE 0 is the only success. Status 1 with code 0 clears
  // the journal entry, while status 0 with code 0 is journaled as a failure.
  if (Status != 0 && Code == 0) {
    JournalCleared(key, what + ": runs without a failure again");
    return;
  }
  std::string text = what + ", reported a failure: O_STATUS " + std::to_string(Status) + ", O_ORA_CODE " +
                     std::to_string(Code) + ": " + Message;
  if (!ComponentError.empty()) text += " (O_COMPONENT_ERR: " + ComponentError + ")";
  JournalFault(key, text);
}

void TThreadExecuteProcedure::Execute() {
  // Outputs default to zero and empty. When the execution or a read throws, the report still goes
  // out with the values read before the failure and zero for the rest.
  int32_t status = 0, elapsed = 0, code = 0;
  std::string errorText, messageText, context;
  bool stop = false;

  try {
    context = "DB StoredPro " + ProcName + " Execute: ";
    Proc->executeProc();
    context = "DB StoredPro " + ProcName + " Values: ";
    TParams* params = Proc->GetParams();
    status = params->ParamByName("O_STATUS").AsInteger();
    elapsed = params->ParamByName("O_ELAPSED_TIME").AsInteger();
    errorText = params->ParamByName("O_COMPONENT_ERR").AsString();
    code = params->ParamByName("O_ORA_CODE").AsInteger();
    messageText = params->ParamByName("O_ORA_MSG").AsString();
    // Code 5 is logged and becomes StopRequested on the module, which asks the application to
    // terminate at the next due tick.
    if (code == 5) {
      Log(messageText, LOG_WARNING);
      stop = true;
    }
    ReportOutcome(status, code, errorText, messageText);
  } catch (const std::exception& e) {
    Log(context + e.what(), LOG_ERR);
  }

  // Everything that touches the module runs in the main thread, in this
  // order; a module freed meanwhile is never reached.
  EventLoop& loop = EventLoop::Main();
  // These are copied because this object is deleted right after Execute returns, while the posted
  // callbacks run later in the main thread.
  TdtmDBManager* module = Module;
  std::weak_ptr<void> life = ModuleLife;
  const int32_t app = ApplicationId;

  try {
    context = "SendPaintLogData " + ProcName;
    loop.Post([module, life, app, stop, status, elapsed, code, errorText, messageText] {
      if (life.expired()) return;
      if (stop) module->StopRequested = true;
      module->SendPaintLogData(app, status, elapsed, code, errorText, messageText);
    });
  } catch (const std::exception& e) {
    Log(context + e.what(), LOG_WARNING);
  }
  try {
    context = "Sp Destroy " + ProcName;
    // The procedure is released in the worker, after the report is posted and before the timer's
    // resumption is posted.
    Proc.reset();
  } catch (const std::exception& e) {
    Log(context + e.what(), LOG_WARNING);
  }
  try {
    loop.Post([module, life, app] {
      if (life.expired()) return;
      module->ResumeTimer(app);
    });
  } catch (const std::exception& e) {
    Log(e.what(), LOG_ERR);
  }
}
