// Shared pieces of the Vaultren tests: a test database with setting 2108 set
// for this machine, a settings library configuration of the test's own, a
// private runtime folder for the channel, reading of the log and decoding of
// channel texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "dbmanager/XMLDBManager_72.h"
#include "tests/support/ChannelClient.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/TestDatabase.h"

namespace vrt {

inline const char* const Channel = "Quorin.VRT.Service";

inline std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// A received channel text, decoded.
struct Msg {
  int32_t Id = -1, Application = 0, Time = 0, RecordCount = 0, Status = 0, Elapsed = 0, Code = 0;
  std::string Error, MSG, Text;
};

inline Msg Decode(const std::string& text) {
  Msg m;
  m.Text = text;
  TXMLQuorinMsg reader;
  IXMLNode data = reader.Parse(text);
  auto v = TXMLDBManager::DecodeAction(data);
  m.Id = v->GetActionID();
  m.Application = v->GetApplication();
  m.Time = v->GetTime();
  m.RecordCount = v->GetRecordCount();
  m.Status = v->GetStatus();
  m.Elapsed = v->GetElapsed();
  m.Code = v->GetCode();
  m.Error = v->GetError();
  m.MSG = v->GetMSG();
  return m;
}

inline std::string Request(int32_t id, int32_t app, std::optional<int32_t> time = std::nullopt) {
  std::string s = "<Message><Header><Source>1000</Source><Destination>1200</Destination></Header>"
                  "<Data><Action ID=\"" + std::to_string(id) + "\"><Application>" +
                  std::to_string(app) + "</Application>";
  if (time) s += "<Time>" + std::to_string(*time) + "</Time>";
  return s + "</Action></Data></Message>";
}

// Waits for the next message matching pred, decoding each text.
inline std::optional<Msg> WaitMsg(ChannelClient& c, const std::function<bool(const Msg&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) {
  auto text = c.WaitFor([&](const std::string& t) { return pred(Decode(t)); }, timeout);
  if (!text) return std::nullopt;
  return Decode(*text);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The texts of the log's lines (time stamp and CR LF removed).
inline std::vector<std::string> LogLines(const std::string& folder) {
  std::vector<std::string> lines;
  std::istringstream in(Slurp(folder + "/ExceptionVaultren.dny"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto pos = line.find("]  -   ");
    lines.push_back(pos == std::string::npos ? line : line.substr(pos + 7));
  }
  return lines;
}

// Waits until some log line satisfies pred (the log is a file: polled).
inline std::optional<std::string> WaitLogLine(const std::string& folder,
                                              const std::function<bool(const std::string&)>& pred,
                                              std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& l : LogLines(folder))
      if (pred(l)) return l;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Settings, database and runtime folder of one test.
class Environment {
 public:
  explicit Environment(std::unique_ptr<TestDatabase> database = nullptr) {
    db = database ? std::move(database) : TestDatabase::Create();
    kestrow.SetEngine(TestDatabase::Engine());
    kestrow.SetConnectionString(db->ConnectionString());
    runtime = kestrow.Dir() + "/run";
    ::setenv("QUORIN_RUNTIME_DIR", runtime.c_str(), 1);
    SetHost("0", HostName());
  }
  void SetHost(const std::string& kind, const std::string& value) {
    db->Exec("UPDATE CONFIGURACION SET SETVALUE = '" + value + "', AUX = '" + kind +
             "' WHERE SETID = 2108");
  }
  // Writes the periods file with the given lines under [VRTX].
  void SetPeriods(const std::string& lines) {
    Spit(PeriodsFile(), "[Other]\nTimerKVTR=9\n[VRTX]\n" + lines);
  }
  std::string PeriodsFile() const { return kestrow.SettingsFolder() + "/rhusettings.ini"; }
  std::string LogFolder() const { return kestrow.LogFolder(); }

  std::unique_ptr<TestDatabase> db;
  KestrowFixture kestrow;
  std::string runtime;
};

}  // namespace vrt
