#include "mailer/UdtmMailer.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Mail/Class/UCatalogueMails_72.h"
#include "Mail/Class/UClassStandartMail_72.h"
#include "foundation/DBManagerClass.h"
#include "foundation/ExceptionLog.h"
#include "foundation/UTypeCommon_72.h"
#include "foundation/XMLQuorinMsg_72.h"
#include "mailer/MailerServicePipe_72.h"
#include "mailer/UClassMailerInterface_72.h"
#include "mailer/XMLMailer_72.h"
#include "platform/service/EventLog.h"
#include "platform/db/DataSet.h"
#include "platform/text/CodePage.h"
#include "platform/text/StringList.h"

TdtmMailer* dtmMailer = nullptr;

namespace {

constexpr const char* kChannelName = "Quorin.Mailer.Service";
constexpr unsigned kTimerInterval = 90000;
constexpr int kPageSize = 64;
constexpr int32_t kRunNowStatus = 99;

// Leading and trailing blanks and control characters removed.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Characters of a UTF-8 text, not bytes; an invalid sequence counts as the one
// replacement character it becomes.
int CharacterCount(const std::string& text) {
  int n = 0;
  for (const char c : SanitizeCodePage(text)) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The mail being handed to its server, for a stop that has to wait for it.
struct TMailInHand {
  std::mutex Lock;
  std::string What;  // empty: none
  std::chrono::steady_clock::time_point Since;
};

TMailInHand& InHand() {
  static TMailInHand inHand;
  return inHand;
}

// Holds the mail as in hand while it lives.
class TInHandScope {
 public:
  explicit TInHandScope(std::string what) {
    std::lock_guard<std::mutex> lock(InHand().Lock);
    InHand().What = std::move(what);
    InHand().Since = std::chrono::steady_clock::now();
  }
  ~TInHandScope() {
    std::lock_guard<std::mutex> lock(InHand().Lock);
    InHand().What.clear();
  }
  TInHandScope(const TInHandScope&) = delete;
  TInHandScope& operator=(const TInHandScope&) = delete;
};

std::string MailText(int IdMail, const TStandartMail& Mail) {
  return "mail " + std::to_string(IdMail) + " to " + Mail.GetReceiver();
}

}  // namespace

std::string MailInHand() {
  std::lock_guard<std::mutex> lock(InHand().Lock);
  if (InHand().What.empty()) return std::string();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - InHand().Since).count();
  return InHand().What + ", in hand for " + std::to_string(seconds) + " s";
}

TdtmMailer::TdtmMailer(std::atomic<bool>& Running)
    : TimerControl(std::make_unique<TTimer>(EventLoop::Main())),
      FRunning(Running),
      FAlive(std::make_shared<bool>(true)) {
  TimerControl->SetEnabled(false);
  TimerControl->SetInterval(kTimerInterval);
  TimerControl->OnTimer = [this] { TimerControlTimer(); };
  try {
    DataModuleCreate();
  } catch (...) {
    // The module is created all the same; the failure goes to the loop, whose
    // escaping exception the application reports and then ends the program.
    auto error = std::current_exception();
    EventLoop::Main().Post([error] { std::rethrow_exception(error); });
  }
}

TdtmMailer::~TdtmMailer() {
  FAlive.reset();
  try {
    DataModuleDestroy();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

void TdtmMailer::WriteLog(const std::string& Text, int Priority) {
  ::WriteLog(CourivexLog, Settings.GetLogFolder(), Text, Priority);
}

// ---------------------------------------------------------------------------
// Start, stop, timer and client requests

void TdtmMailer::DataModuleCreate() {
  // Settings the library cannot serve refuse the start (the library has said
  // why): the later stages would only show a symptom of it.
  SettingsServe = LoadSetting(Settings) != 0;
  if (!SettingsServe) return;

  try {
    const std::string engine = LoadEngine();
    std::string connection;
    SettingsServe = LoadDirectConnection(connection) != 0;
    if (!SettingsServe) return;
    TDBManager::GetInstance()->Connect(connection, engine);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }

  try {
    ServicePipe = new TMailerServicePipe();
    ServicePipe->SetPipeName(kChannelName);
    ServicePipe->Open();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }

  try {
    TimerControl->SetEnabled(true);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
}

void TdtmMailer::DataModuleDestroy() { TimerControl->SetEnabled(false); }

void TdtmMailer::TimerControlTimer() {
  WriteLog("Timer Disabled", LOG_INFO);
  TimerControl->SetEnabled(false);
  bool held = false;
  try {
    SendCycleStart();
    SendAllMails();
    HoldCycleRequests();
    held = true;
    SendCycleEnd();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_ERR);
  }
  if (!held) HoldCycleRequests();
}

void TdtmMailer::HoldCycleRequests() {
  // Requests that came in while the cycle ran wait in the loop's queue behind
  // it; they are handled as during the cycle: a run-now request among them
  // only sets the status. The flag clears once the loop reaches this task,
  // which queues behind all of them. Done before the cycle-end message goes
  // out, so that a request a client sends in answer to it queues behind the
  // task and starts the next cycle.
  FCycleRequestsPending = true;
  std::weak_ptr<bool> alive = FAlive;
  EventLoop::Main().Post([this, alive] {
    if (alive.lock()) FCycleRequestsPending = false;
  });
}

void TdtmMailer::ProcessClientMessage(const TMultiPipe& Data) {
  const TMultiPipe copy = Data;
  try {
    TXMLQuorinMsg envelope;
    IXMLNode data = envelope.Parse(copy.Data);
    TXMLMailer codec;
    std::unique_ptr<TMailerInterface> rec = codec.DecodeAction(data);
    switch (rec->GetActionID()) {
      case RunNowRequest:
        Status = kRunNowStatus;
        if (!Busy && !FCycleRequestsPending && TimerControl->Enabled()) TimerControlTimer();
        break;
      case StatusMessage:
        SendStatus();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The text may quote what the client sent: one bounded line.
    WriteLog(ClientTextForLog(e.what()), LOG_WARNING);
  }
}

void TdtmMailer::ClientConnected() {
  try {
    SendStatus();
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

// ---------------------------------------------------------------------------
// Channel reports

void TdtmMailer::SendToClients(const std::string& Text) {
  if (ServicePipe == nullptr) return;
  try {
    if (ServicePipe->IsActive()) ServicePipe->Send(Text);
  } catch (const std::exception& e) {
    WriteLog(e.what(), LOG_WARNING);
  }
}

namespace {
// The channel text of one report: Rec encoded by Encode.
std::string EncodeReport(const TMailerInterface& Rec,
                         void (TXMLMailer::*Encode)(const TMailerInterface&, std::string&)) {
  TXMLMailer codec;
  std::string text;
  (codec.*Encode)(Rec, text);
  return text;
}
}  // namespace

void TdtmMailer::SendReport(const std::string& LogPrefix, const TMailerInterface& Rec,
                            void (TXMLMailer::*Encode)(const TMailerInterface&, std::string&)) {
  try {
    SendToClients(EncodeReport(Rec, Encode));
  } catch (const std::exception& e) {
    WriteLog(LogPrefix + e.what(), LOG_WARNING);
  }
}

void TdtmMailer::SendStatus() {
  TMailerInterface rec;
  rec.SetGauge(std::to_string(Status));
  SendToClients(EncodeReport(rec, &TXMLMailer::EncodeStatus));
}

void TdtmMailer::SendRecordCount(int Total) {
  TMailerInterface rec;
  rec.SetRecordCount(std::to_string(Total));
  SendReport("SendRecordCount:", rec, &TXMLMailer::EncodeRecordCount);
}

void TdtmMailer::SendProgressMails(int Sent) {
  TMailerInterface rec;
  rec.SetProgress(std::to_string(Sent));
  SendReport("SendProgressMails:", rec, &TXMLMailer::EncodeProgress);
}

void TdtmMailer::SendMailResult(const std::string& Protocol, const std::string& Receiver,
                                const std::string& Category, const std::string& Result) {
  TMailerInterface rec;
  rec.SetProtocolName(Protocol);
  rec.SetReceiver(Receiver);
  rec.SetCategory(Category);
  rec.SetResultText(Result);
  SendReport("", rec, &TXMLMailer::EncodeMailResult);
}

void TdtmMailer::SendCycleStart() {
  TXMLMailer codec;
  std::string text;
  codec.EncodeCycleStart(text);
  SendToClients(text);
}

void TdtmMailer::SendCycleEnd() {
  TXMLMailer codec;
  std::string text;
  codec.EncodeCycleEnd(text);
  SendToClients(text);
}

// ---------------------------------------------------------------------------
// One row of a batch

bool TdtmMailer::LoadInfoInClass(TStandartMail& Mail, TStringList& Body, TDataSet& Batch, int& BodyLength) {
  bool result = true;
  try {
    Body.SetText(Batch.FieldByName("BODY").AsString());
    BodyLength = CharacterCount(Body.GetText());
    Mail.SetBody(&Body);
    Mail.SetSender(Batch.FieldByName("SENDER").AsString());
    Mail.SetReceiver(Batch.FieldByName("RECEIVER").AsString());
    Mail.SetSubject(Batch.FieldByName("SUBJECT").AsString());
    Mail.SetServer(Trim(Batch.FieldByName("FL_STR_SERVER").AsString()));
    Mail.SetProtocol(Batch.FieldByName("FL_INT_PROTOCOL").AsInteger());
    Mail.SetFormat(Batch.FieldByName("FL_INT_FORMAT").AsInteger());
    Mail.SetPort(Batch.FieldByName("fl_int_port").AsInteger());
    Mail.SetUserAccount(Batch.FieldByName("fl_str_user_account").AsString());
    Mail.SetUserPassword(DecryptDB(Batch.FieldByName("fl_str_user_password").AsString()));
    Mail.SetSSL(Batch.FieldByName("fl_int_ssl").AsInteger());
  } catch (const std::exception& e) {
    result = false;
    WriteLog(std::string("LoadInfoInClass:") + e.what(), LOG_ERR);
  }
  return result;
}

bool TdtmMailer::SendMail(int IdMail, const std::string& Category, TStandartMail& Mail) {
  bool sent;
  {
    const std::string server = Mail.GetProtocol() == 1 ? "the SMTP server " + Mail.GetServer() + ":" +
                                                              std::to_string(Mail.GetPort() > 0 ? Mail.GetPort() : 25)
                                                        : std::string("the local mail system");
    TInHandScope inHand(MailText(IdMail, Mail) + " over " + server);
    sent = MailsCatalogue()->SendMail(Mail);
  }
  SendMailResult(ProtocolText(Mail.GetProtocol()), Mail.GetReceiver(), Category, sent ? "Exitoso" : "Fallido");
  FStatusWriteError.clear();
  UpdateMailStatus(IdMail, sent ? 2 : 3);
  // The row still says pending: the next fetch takes the mail again.
  const std::string key = "status of mail " + std::to_string(IdMail);
  if (!FStatusWriteError.empty())
    JournalFault(key, sent ? "The status of " + MailText(IdMail, Mail) + " could not be written after it was sent (" +
                                 FStatusWriteError + "); the mail may go out again"
                           : "The status of " + MailText(IdMail, Mail) + " could not be written after it failed (" +
                                 FStatusWriteError + "); the mail will be tried again");
  else
    JournalCleared(key, "The status of " + MailText(IdMail, Mail) + " is written again");
  // A text left after a sent mail (its QUIT refused) degrades nothing.
  if (!Mail.GetErrorText().empty()) WriteLog("SendMail:" + Mail.GetErrorText(), sent ? LOG_WARNING : LOG_ERR);
  return sent;
}

void TdtmMailer::UpdateMailStatus(int IdMail, int NewStatus) {
  try {
    // Only the two integers enter the statement.
    const std::string sql = "UPDATE MAIL SET STATUS = " + std::to_string(NewStatus) +
                            " WHERE IDMAIL = " + std::to_string(IdMail);
    std::unique_ptr<TQuery> query = TDBManager::CreateQuery();
    TDBManager::SetSQL(query.get(), sql);
    TDBManager::ExecuteQuery(query.get());
  } catch (const std::exception& e) {
    FStatusWriteFailed = true;
    FStatusWriteError = e.what();
    WriteLog(e.what(), LOG_ERR);
  }
}

std::string TdtmMailer::ProtocolText(int Protocol) {
  switch (Protocol) {
    case 0:
      return "MAPI";
    case 1:
      return "SMTP";
    default:
      return std::string();
  }
}

// ---------------------------------------------------------------------------
// The dispatch cycle

bool TdtmMailer::TestConnection() {
  bool result = true;
  if (IsDatabaseLost()) {
    // Told each time it happens: a cycle that found the database lost sends
    // nothing, which the channel shows like an empty queue.
    JournalFault("database lost", "The dispatch cycle found the database lost; it connects again");
    try {
      const std::string engine = LoadEngine();
      const std::string connection = LoadDirectConnection();
      TDBManager::GetInstance()->Connect(connection, engine);
      JournalCleared("database lost", "The dispatch cycle connected to the database again");
    } catch (const std::exception& e) {
      WriteLog(std::string("TestConnection:") + e.what(), LOG_ERR);
      result = false;
    }
  }
  return result;
}

void TdtmMailer::SendAllMails() {
  Busy = true;
  FStatusWriteFailed = false;
  int sent = 0;
  try {
    try {
      if (TestConnection()) {
        // 64-bit, so that a total near the integer limit cannot wrap the offset.
        int64_t offset = 1;
        const int total = MailsCatalogue()->CountPendingMails();
        while (offset <= total && FRunning.load() && !FStatusWriteFailed) {
          std::unique_ptr<TDataSet> batch = MailsCatalogue()->GetPendingMails();
          SendRecordCount(total);
          if (batch) {
            try {
              SendMailList(*batch, sent);
            } catch (...) {
              try {
                batch->Close();
              } catch (...) {
              }
              batch.reset();
              throw;
            }
            try {
              batch->Close();
              batch.reset();
            } catch (const std::exception& e) {
              WriteLog(std::string("Dataset Destroy:") + e.what(), LOG_WARNING);
            }
          }
          offset += kPageSize;
        }
        MailsCatalogue()->UpdateMails();
      }
    } catch (const std::exception& e) {
      WriteLog(std::string("Body:") + e.what(), LOG_ERR);
    }
  } catch (const std::exception& e) {
    WriteLog(std::string("SendAllMails:") + e.what(), LOG_ERR);
  }

  // The end of every cycle, also when the status message fails.
  auto finish = [this] {
    Busy = false;
    if (FRunning.load()) {
      WriteLog("Timer Enabled", LOG_INFO);
      TimerControl->SetEnabled(true);
    }
  };
  try {
    SendStatus();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TdtmMailer::SendMailList(TDataSet& Batch, int& Sent) {
  Batch.First();
  const int count = Batch.RecordCount();
  for (int i = 0; i < count; ++i) {
    if (!FRunning.load() || FStatusWriteFailed) break;
    if (!Trim(Batch.FieldByName("FL_STR_SERVER").AsString()).empty()) {
      try {
        TStandartMail mail;
        TStringList body;
        int bodyLength = 0;
        if (LoadInfoInClass(mail, body, Batch, bodyLength)) {
          WriteLog(Batch.FieldByName("IDMAIL").AsString() + " - " + Batch.FieldByName("RECEIVER").AsString() +
                   " - " + std::to_string(bodyLength),
                   LOG_INFO);
          if (SendMail(Batch.FieldByName("IDMAIL").AsInteger(), Batch.FieldByName("CATEGORY").AsString(), mail)) {
            ++Sent;
            SendProgressMails(Sent);
          }
        }
      } catch (const std::exception& e) {
        WriteLog(std::string("for:") + e.what(), LOG_ERR);
      }
    }
    Batch.Next();
  }
}
