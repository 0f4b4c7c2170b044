#pragma once
// The dispatch module of Courivex. It lives in the main thread's loop from the
// service start to the service stop: its 90-second timer runs one dispatch
// cycle per tick (fetch the pending mails of MAIL in batches of 64, send each,
// write STATUS 2 or 3 back), it reports what it does on the channel
// "Quorin.Mailer.Service" and answers the clients' requests there.
//
// Construction runs the create handler (settings, database, channel, timer);
// destruction runs the destroy handler (timer off). Both happen on the main
// loop's thread, as does everything else here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <syslog.h>

#include "foundation/QuorinMultiPipe_72.h"
#include "foundation/RutinasU.h"
#include "platform/loop/Timer.h"

class TDataSet;
class TMailerInterface;
class TXMLMailer;
class TStandartMail;
class TStringList;

class TdtmMailer {
 public:
  // Running: the owner's running flag (TMailerQuorin::Running), which the
  // cycle reads before each batch, before each row and at its end.
  explicit TdtmMailer(std::atomic<bool>& Running);
  virtual ~TdtmMailer();
  TdtmMailer(const TdtmMailer&) = delete;
  TdtmMailer& operator=(const TdtmMailer&) = delete;

  // The dispatch timer: off until the create handler's last stage, 90 s.
  std::unique_ptr<TTimer> TimerControl;
  // The Gauge of the status message: 0 until the first run-now request, 99 after.
  int32_t Status = 0;
  TSettingsRecord Settings{};
  // True while SendAllMails runs.
  bool Busy = false;
  // False when the settings library could not serve the start (its settings,
  // or a connection password that does not decrypt): the module then has no
  // connection, channel or timer, and the start is refused.
  bool SettingsServe = true;

  // Start, stop, timer and client requests.
  void DataModuleCreate();
  void DataModuleDestroy();
  void TimerControlTimer();
  void ProcessClientMessage(const TMultiPipe& Data);
  void ClientConnected();

  // Channel reports.
  void SendToClients(const std::string& Text);
  void SendStatus();
  void SendRecordCount(int Total);
  void SendProgressMails(int Sent);
  void SendMailResult(const std::string& Protocol, const std::string& Receiver,
                      const std::string& Category, const std::string& Result);
  void SendCycleStart();
  // Virtual: a test stands a client that answers it at once behind it.
  virtual void SendCycleEnd();
  // Sends Rec encoded by Encode; a failure goes to the log after LogPrefix.
  void SendReport(const std::string& LogPrefix, const TMailerInterface& Rec,
                  void (TXMLMailer::*Encode)(const TMailerInterface&, std::string&));

  // One row of a batch.
  bool LoadInfoInClass(TStandartMail& Mail, TStringList& Body, TDataSet& Batch, int& BodyLength);
  bool SendMail(int IdMail, const std::string& Category, TStandartMail& Mail);
  void UpdateMailStatus(int IdMail, int NewStatus);
  std::string ProtocolText(int Protocol);

  // The dispatch cycle.
  void SendAllMails();
  bool TestConnection();
  void SendMailList(TDataSet& Batch, int& Sent);

  // One line in ExceptionCourivex.dny of the settings' log folder, and in the
  // system log at Priority (<syslog.h>), which the file's line does not show.
  // Any thread.
  void WriteLog(const std::string& Text, int Priority);

 private:
  std::atomic<bool>& FRunning;
  // Set when a status could not be written in this cycle: the rest of the
  // cycle sends nothing more, or the mail would go out again with the next
  // fetch, since its row is still pending.
  bool FStatusWriteFailed = false;
  // Why the last status write failed; empty when it worked.
  std::string FStatusWriteError;
  // Set from the end of a cycle until the requests that came in while it ran
  // have been handled: those must not start a further cycle.
  bool FCycleRequestsPending = false;
  void HoldCycleRequests();
  std::shared_ptr<bool> FAlive;
};

// The one dispatch module while it lives; null before its creation returns
// and after the stop freed it.
extern TdtmMailer* dtmMailer;

// The mail being handed to its server ("mail 42 to r@x over the SMTP server
// mail.x:25, in hand for 3 s"), empty when none. Any thread.
std::string MailInHand();
