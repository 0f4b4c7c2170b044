#pragma once
// Helpers shared by the Courivex tests: reading channel messages back with the
// service's own codec, the log file's texts, and queued mails in the test
// database.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XMLQuorinMsg_72.h"
#include "mailer/XMLMailer_72.h"
#include "tests/support/ChannelClient.h"
#include "tests/support/TestDatabase.h"

namespace mailertest {

// One received message, decoded.
struct Msg {
  int id = 0;
  TMailerInterface v;
};

inline Msg Decode(const std::string& text) {
  TXMLQuorinMsg envelope;
  IXMLNode data = envelope.Parse(text);
  TXMLMailer codec;
  Msg m;
  m.v = *codec.DecodeAction(data);
  m.id = m.v.GetActionID();
  return m;
}

inline std::vector<Msg> DecodeAll(const std::vector<std::string>& texts) {
  std::vector<Msg> out;
  for (const auto& t : texts) out.push_back(Decode(t));
  return out;
}

inline std::vector<int> Ids(const std::vector<Msg>& msgs) {
  std::vector<int> out;
  for (const auto& m : msgs) out.push_back(m.id);
  return out;
}

// Texts until (and with) the first message of that action; fails the test
// when it does not come within the timeout.
inline std::vector<Msg> ReadUntil(ChannelClient& client, int id,
                                  ChannelClient::Ms timeout = ChannelClient::Ms(20000)) {
  std::vector<Msg> out;
  for (;;) {
    auto text = client.WaitText(timeout);
    if (!text) {
      ADD_FAILURE() << "no message " << id << " came; got " << out.size() << " before";
      return out;
    }
    out.push_back(Decode(*text));
    if (out.back().id == id) return out;
  }
}

// The status request and the run-now request as a client writes them.
inline std::string Request(int id) {
  return "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data><Action ID=\"" +
         std::to_string(id) + "\"/></Data></Message>";
}

// The texts of the log lines (what follows "]  -   "); a line without that
// mark is kept whole.
inline std::vector<std::string> LogTexts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto mark = line.find("]  -   ");
    out.push_back(mark == std::string::npos ? line : line.substr(mark + 7));
  }
  return out;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l == text) return true;
  return false;
}

inline bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A queued mail; the values go into MAIL as given (port as text).
struct MailRow {
  std::string Server = "127.0.0.1";
  int Protocol = 1;
  std::string Port = "0";
  std::string Receiver = "r@example.test";
  std::string Category = "Factura";
  std::string Body = "abc";
  int Ssl = 0;
  std::string Sender = "s@example.test";
  std::string Subject = "Aviso";
  std::string UserAccount;
  std::string UserPassword;  // as stored: encrypted by the settings library
};

inline std::string InsertSql(const MailRow& m) {
  return "INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER, "
         "FL_INT_PROTOCOL, FL_INT_FORMAT, fl_int_port, fl_str_user_account, fl_str_user_password, fl_int_ssl) "
         "VALUES (1, " +
         Quote(m.Body) + ", " + Quote(m.Sender) + ", " + Quote(m.Receiver) + ", " + Quote(m.Subject) + ", " +
         Quote(m.Category) + ", " + Quote(m.Server) + ", " + std::to_string(m.Protocol) + ", 0, " + Quote(m.Port) +
         ", " + Quote(m.UserAccount) + ", " + Quote(m.UserPassword) + ", " + std::to_string(m.Ssl) + ");\n";
}

inline void AddMails(TestDatabase& db, const std::vector<MailRow>& rows) {
  std::string sql;
  for (const auto& r : rows) sql += InsertSql(r);
  db.Exec(sql);
}

inline std::string Statuses(TestDatabase& db) {
  std::string out;
  for (const auto& row : db.Query("SELECT STATUS FROM MAIL ORDER BY IDMAIL")) out += row[0].value_or("?");
  return out;
}

// Calls of PRC_BXF_MAIL with that operation and option.
inline int ProcCalls(TestDatabase& db, const std::string& operation, const std::string& option) {
  int n = 0;
  for (const auto& c : db.Calls("PRC_BXF_MAIL"))
    if (c.size() >= 2 && c[0] == operation && c[1] == option) ++n;
  return n;
}

// A local mail program that holds each mail until the test opens the gate:
// it writes <gate>/sendmail, which marks <gate>/started, waits for <gate>/go
// and then runs the relay's program; QUORIN_SENDMAIL points at it. The
// folder gate must exist.
inline void UseGatedSendmail(const std::string& gate, const std::string& relayProgram) {
  const std::string program = gate + "/sendmail";
  {
    std::ofstream w(program);
    w << "#!/bin/sh\n: > " << gate << "/started\n"
      << "while [ ! -e " << gate << "/go ]; do sleep 0.01; done\n"
      << "exec " << relayProgram << " \"$@\"\n";
  }
  ::chmod(program.c_str(), 0700);
  ::setenv("QUORIN_SENDMAIL", program.c_str(), 1);
}

// Waits (ten seconds at the most) until a mail has reached the gated program.
inline void WaitGateStarted(const std::string& gate) {
  for (int i = 0; i < 2000 && !std::ifstream(gate + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Lets the held mails go on.
inline void OpenGate(const std::string& gate) { std::ofstream(gate + "/go").put('\n'); }

}  // namespace mailertest
